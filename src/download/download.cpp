/*
 * Fetches a file over HTTP or from a file address, continuing from the bytes already on disk, and
 * can verify it before putting it in place. transfer runs download_attempt once or twice. In each
 * attempt the http_stream callbacks fill one Attempt: open_destination judges the status and opens
 * the file, take_piece limits and buffers the body, and finish_attempt then flushes and settles
 * the outcome. The next attempt learns how far the last one came from the file's length alone.
 * download_verified works on a ".part" file and renames it only once the check has passed.
 */
#include "download/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <thread>
#include <vector>

#include "lib/log.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"
#include "util/util.hpp"

#ifndef TESSARINE_LLAMA_DOWNLOAD_BASE
#define TESSARINE_LLAMA_DOWNLOAD_BASE "https://downloads.tessarine.app"
#endif

namespace tess {
namespace {

constexpr std::string_view kTarget = "app_lib::llama_sidecar";
constexpr std::size_t kWriteBuffer = 1048576;
constexpr std::size_t kHashBlock = 65536;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an address, lowercased; nothing when it does not read as one.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's own port, so an https address without one equals the
  // same address with ":443" written out.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// The local path of a file:// address.
std::optional<std::filesystem::path> local_path_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* value = nullptr;
  // Decoding turns "%20" back into a space, since the path goes to the file system and not into an
  // address.
  if (curl_url_get(handle.get(), CURLUPART_PATH, &value, CURLU_URLDECODE) != CURLUE_OK)
    return std::nullopt;
  std::filesystem::path out(value);
  curl_free(value);
  return out;
}

// The body's bytes on their way into the destination, through a 1 MiB buffer.
class BufferedFile {
 public:
  // Takes over the descriptor. Destruction does not write the buffer out, so flush() must come
  // before close() or the last bytes are lost.
  explicit BufferedFile(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kWriteBuffer); }
  // 0 or the errno of a failed write.
  int write(std::string_view piece) {
    // Writing out what is held first keeps the bytes in order when a large piece skips the buffer.
    // With 1,000,000 bytes held, a piece of 100,000 would make 1,100,000, over 1,048,576: the
    // buffer is written and the piece becomes its new content.
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (int err = flush()) return err;
    }
    if (piece.size() >= kWriteBuffer) {
      return write_all(fd_.get(),
                       {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    }
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    return 0;
  }
  int flush() {
    int err = write_all(fd_.get(),
                        {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()});
    buffer_.clear();
    return err;
  }
  int close() { return fd_.close(); }

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
};

// Decides when a progress report is due: on the first piece, then once per interval or per
// so many bytes, whichever comes first.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(const DownloadTuning& tuning) : tuning_(tuning) {}
  // Bytes add up over the pieces that are not due and restart from 0 at each report. The last
  // piece may well not be due, which is why finish_attempt reports the final count without asking
  // here.
  bool due(std::size_t piece) {
    bytes_ += piece;
    const auto now = std::chrono::steady_clock::now();
    if (!first_ && now - last_ < tuning_.progress_interval && bytes_ < tuning_.progress_bytes) {
      return false;
    }
    first_ = false;
    last_ = now;
    bytes_ = 0;
    return true;
  }

 private:
  const DownloadTuning& tuning_;
  bool first_ = true;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::uint64_t bytes_ = 0;
};

// One attempt: what is on disk before it, what the answer brought, and why it failed.
struct Attempt {
  // These three refer to the caller's objects, which must outlive the attempt; `throttle` is
  // declared after `tuning` because it is built from it.
  const DownloadRequest& request;
  const DownloadProgress& progress;
  const DownloadTuning& tuning;
  bool is_file = false;
  std::uint64_t offset = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<BufferedFile> out{};
  std::optional<DownloadFailure> failure{};
  bool complete_already = false;
  ProgressThrottle throttle{tuning};

  void report() const {
    if (progress) progress(downloaded, total);
  }
};

// A missing or unreadable file counts as 0 bytes, so the attempt asks for the whole file.
std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A local source answers no 416: a destination as long as the source is complete already.
bool local_source_complete(std::string_view url, std::uint64_t offset) {
  auto source = local_path_of(url);
  if (!source) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*source, ec);
  return !ec && offset >= size;
}

// The request of one attempt: the token where it applies, and a Range after the bytes on disk
// (a local source honours no Range header: curl reads it from the offset instead).
HttpRequest attempt_request(const Attempt& at) {
  HttpRequest http;
  http.url = at.request.url;
  http.ca_file = at.request.ca_file;
  // For an address of another origin the request is still made, just without the token.
  if (at.request.token && token_applies(at.request.url, at.request.token->host_base)) {
    http.headers.emplace_back("X-Tessarine-Token", at.request.token->value);
  }
  if (at.offset > 0) {
    log::info(kTarget, "download_file: resuming {} from byte {}", at.request.url, at.offset);
    // With 400 bytes on disk this asks for "bytes=400-": positions count from 0, so byte 400 is
    // the first one lacking.
    if (!at.is_file) http.headers.emplace_back("Range", fmt::format("bytes={}-", at.offset));
  }
  return http;
}

HttpStreamOptions attempt_options(const Attempt& at) {
  HttpStreamOptions options;
  options.connect_timeout = at.tuning.connect_timeout;
  options.idle_timeout = at.tuning.idle_timeout;
  options.allow_file = at.is_file;
  options.stop = at.request.stop;
  if (at.is_file) options.resume_from = at.offset;
  return options;
}

// The answer's head: any 2xx carries the body; 200 is the whole file again, any other success
// after a Range request continues the bytes on disk; 416 says those are the whole file already.
// What arrived is checked against its pin before it is used. Opens the destination for the body.
bool open_destination(Attempt& at, long status, std::int64_t length) {
  // A file transfer has no HTTP status, so 0 becomes what a server would have answered. Without
  // this the range check below would turn a local source away as an HttpStatus failure.
  if (at.is_file && status == 0) status = at.offset > 0 ? 206 : 200;
  // With nothing on disk no Range was sent, so a 416 then falls through to the HttpStatus failure.
  // Otherwise false ends the transfer with no failure set, and finish_attempt takes the flag as
  // success.
  if (status == 416 && at.offset > 0) {
    at.complete_already = true;
    return false;
  }
  if (status < 200 || status > 299) {
    at.failure = DownloadFailure{DownloadFailure::Kind::HttpStatus, {}, status};
    return false;
  }
  if (status == 200) at.offset = 0;  // the whole file comes again
  at.downloaded = at.offset;
  // The length of a partial answer counts only the bytes still to come: 400 on disk and a length
  // of 600 give a total of 1000. Without a known length the total is the offset alone, 0 for a
  // fresh start.
  at.total = (length > 0 ? static_cast<std::uint64_t>(length) : 0) + at.offset;
  // A fresh start cuts off what an earlier try left, a resumed one appends to it. O_NOFOLLOW makes
  // the open fail when the destination itself is a symbolic link.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (at.offset == 0 ? O_TRUNC : O_APPEND);
  UniqueFd fd(::open(at.request.destination.c_str(), flags, static_cast<mode_t>(at.request.mode)));
  if (!fd) {
    at.failure = DownloadFailure{DownloadFailure::Kind::Open, errno_text(errno)};
    return false;
  }
  at.out.emplace(std::move(fd));
  return true;
}

bool take_piece(Attempt& at, std::string_view piece) {
  at.downloaded += piece.size();
  // The limit covers the resumed bytes too, and is tested before the write. With a limit of 1000
  // and an offset of 900, a piece of 80 passes at 980; the next, of 40, makes 1020 and is refused
  // unwritten. A limit of 0 means none.
  if (at.request.max_bytes != 0 && at.downloaded > at.request.max_bytes) {
    at.failure = DownloadFailure{DownloadFailure::Kind::TooLarge, {}};
    return false;
  }
  if (int err = at.out->write(piece)) {
    at.failure = DownloadFailure{DownloadFailure::Kind::Write, errno_text(err)};
    return false;
  }
  if (at.throttle.due(piece.size())) at.report();
  return true;
}

// What the attempt came to once the transfer ended. Whatever arrived stays in the file, so the
// retry asks only for the bytes after it.
std::expected<void, DownloadFailure> finish_attempt(Attempt& at,
                                                    const std::expected<long, HttpError>& sent) {
  using Kind = DownloadFailure::Kind;
  // A resume error from a local source stands for the 416 a server would send: the file counts as
  // complete.
  if (!sent && at.is_file && sent.error().kind == HttpError::Kind::Resume) {
    at.complete_already = true;
  }
  // Both run before the outcome is looked at, failures included. The retry takes its offset from
  // the file's size, so bytes left in the buffer would have to be fetched again.
  const int flush_err = at.out ? at.out->flush() : 0;
  const int close_err = at.out ? at.out->close() : 0;
  if (at.complete_already) return {};
  // A handler's own reason goes before the transport's error, which would only say that the
  // transfer was cut short.
  if (at.failure) return std::unexpected(*at.failure);
  if (!sent) {
    return std::unexpected(
        DownloadFailure{at.out ? Kind::Stream : Kind::NoAnswer, sent.error().text});
  }
  // An empty body still leaves an empty file at offset 0 (curl announced it at the end).
  if (!at.out) return std::unexpected(DownloadFailure{Kind::NoAnswer, "no answer"});
  if (flush_err != 0 || close_err != 0) {
    return std::unexpected(
        DownloadFailure{Kind::Flush, errno_text(flush_err ? flush_err : close_err)});
  }
  at.report();
  return {};
}

std::expected<void, DownloadFailure> download_attempt(const DownloadRequest& request,
                                                      const DownloadProgress& progress,
                                                      const DownloadTuning& tuning) {
  Attempt at{request, progress, tuning};
  at.is_file = request.url.starts_with("file:");
  at.offset = bytes_on_disk(request.destination);
  if (at.is_file && at.offset > 0 && local_source_complete(request.url, at.offset)) return {};
  HttpStreamHandlers handlers;
  handlers.on_response = [&at](long status, std::int64_t length) {
    return open_destination(at, status, length);
  };
  handlers.on_data = [&at](std::string_view piece) { return take_piece(at, piece); };
  const auto sent = http_stream(attempt_request(at), attempt_options(at), handlers);
  return finish_attempt(at, sent);
}

// The one transfer loop: an attempt, and when it fails (and was not stopped) a pause and one
// more from the bytes received.
std::expected<void, DownloadFailure> transfer(const DownloadRequest& request,
                                              const DownloadProgress& progress,
                                              const DownloadTuning& tuning, bool retry) {
  const DownloadFailure stopped{DownloadFailure::Kind::Stopped, std::string(kDownloadStopped)};
  auto first = download_attempt(request, progress, tuning);
  if (first) return {};
  // A stopped attempt fails with some other kind, so the stop is tested before the failure is
  // returned or retried, and the caller sees Stopped.
  if (request.stop.stop_requested()) return std::unexpected(stopped);
  if (!retry) return first;
  log::warn(kTarget,
            "download_file: transient error on attempt {}: {} — retrying once from current offset",
            0, download_failure_text(first.error(), request.url));
  if (!sleep_for(request.stop, tuning.retry_pause)) return std::unexpected(stopped);
  auto second = download_attempt(request, progress, tuning);
  if (!second && request.stop.stop_requested()) return std::unexpected(stopped);
  return second;
}

// Drops the error: a missing file is fine here, and a failed removal must not replace the error
// the caller is about to return.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

Json SetupProgress::to_json() const {
  Json j = Json::object();
  j["step"] = step;
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

// Only lowercase passes, because verify_sha256 compares the two spellings byte by byte; 64 hex
// characters are the 32 bytes of a SHA-256.
bool valid_pin(std::string_view pin) {
  if (pin.size() != 64) return false;
  bool nonzero = false;
  for (char c : pin) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file. A read interrupted by a
// signal is made again.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("cannot start a SHA-256 digest"));
  }
  std::vector<unsigned char> block(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path,
                                               std::string_view pinned) {
  // A malformed pin is refused before the file is read, so a wrong constant is not taken for a
  // damaged download.
  if (!valid_pin(pinned)) {
    return std::unexpected(fmt::format(
        "Refusing to verify {} against an invalid pinned hash {} (must be 64 lowercase hex chars "
        "and not all zeros). Populate a real SHA256 before shipping.",
        path.string(), pinned));
  }
  auto actual = sha256_file(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual == pinned) return {};
  return std::unexpected(fmt::format("Checksum mismatch for {}:\n  expected: {}\n  actual:   {}",
                                     path.string(), pinned, *actual));
}

// Logs the check's text and leaves it out of the message; integrity_failure_with_check puts it in
// the message and logs nothing. Both say the file is gone, so they belong after its removal, which
// download_verified does when a check fails.
std::string integrity_failure(std::string_view component, std::string_view verification) {
  log::warn(kTarget, "{} failed its integrity check: {}", component, verification);
  return fmt::format(
      "{} failed integrity check; the file has been removed. Check the internet connection, then "
      "try the download again.",
      component);
}

std::string integrity_failure_with_check(std::string_view component,
                                         std::string_view verification) {
  return fmt::format("{} failed integrity check; the file has been removed. {}", component,
                     verification);
}

bool token_applies(std::string_view url, std::string_view host_base) {
  auto target = origin_of(url);
  auto host = origin_of(host_base);
  // Two equal http addresses still give false, since the token would travel unencrypted.
  return target && host && target->scheme == "https" && *target == *host;
}

// The callback holds `app` by reference, so `app` must outlive it. An empty event name gives an
// empty function, which Attempt::report skips.
DownloadProgress progress_events(AppHandle& app, const DownloadRequest& request) {
  if (request.event.empty()) return {};
  return [&app, event = request.event, stage = request.stage, payload = request.payload](
             std::uint64_t downloaded, std::uint64_t total) {
    (void)app.emit(event, payload ? payload(downloaded, total)
                                  : SetupProgress{stage, downloaded, total}.to_json());
  };
}

std::string download_failure_text(const DownloadFailure& failure, std::string_view url) {
  using Kind = DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::NoAnswer:
      return fmt::format("Download failed ({}): {}", url, failure.detail);
    case Kind::HttpStatus:
      return fmt::format("HTTP {} {} downloading {}", failure.status,
                         http_reason_phrase(failure.status), url);
    case Kind::Open:
      return fmt::format("Cannot open download destination: {}", failure.detail);
    case Kind::Write:
      return fmt::format("Write error: {}", failure.detail);
    case Kind::Stream:
      return fmt::format("Download interrupted: {}", failure.detail);
    case Kind::Flush:
      return fmt::format("Flush error: {}", failure.detail);
    case Kind::TooLarge:
      return fmt::format("The file at {} is larger than expected.", url);
    case Kind::Stopped:
      return std::string(kDownloadStopped);
  }
  return failure.detail;
}

std::expected<void, std::string> download_file(AppHandle& app, const DownloadRequest& request,
                                               const DownloadTuning& tuning) {
  // Writes to the destination itself and checks no hash: bytes already there are taken as the
  // start of this file and continued. The temporary progress callback lives until the statement
  // ends, as long as transfer needs it.
  auto sent = transfer(request, progress_events(app, request), tuning, true);
  if (!sent) return std::unexpected(download_failure_text(sent.error(), request.url));
  return {};
}

// Adds to the whole name, extension included: "model.bin" becomes "model.bin.part" in the same
// folder.
std::filesystem::path partial_path(const std::filesystem::path& destination) {
  auto partial = destination;
  partial += ".part";
  return partial;
}

std::expected<void, VerifiedDownloadError> download_verified(const VerifiedDownload& download,
                                                             const DownloadTuning& tuning) {
  using Step = VerifiedDownloadError::Step;
  const auto partial = partial_path(download.request.destination);
  if (download.partial == PartialFile::Restart) remove_quietly(partial);
  // Only this copy points at the partial file; the caller's request keeps the final path, which
  // the rename needs.
  DownloadRequest request = download.request;
  request.destination = partial;
  if (auto sent = transfer(request, download.progress, tuning, download.retry); !sent) {
    if (!download.keep_partial) remove_quietly(partial);
    return std::unexpected(VerifiedDownloadError{Step::Transfer, sent.error()});
  }
  auto checked = download.verify ? download.verify(partial) : verify_sha256(partial, download.pin);
  if (!checked) {
    // Removed even with `keep_partial`: the next call would otherwise resume from bytes that have
    // already failed the check.
    remove_quietly(partial);
    return std::unexpected(VerifiedDownloadError{Step::Verify, {}, checked.error()});
  }
  std::error_code ec;
  // Both names lie in one folder, so the rename replaces an older destination in one step, and a
  // reader finds the old file or the new one, never half of it.
  std::filesystem::rename(partial, download.request.destination, ec);
  if (ec) {
    if (!download.keep_partial) remove_quietly(partial);
    return std::unexpected(VerifiedDownloadError{Step::Place, {}, ec.message()});
  }
  return {};
}

std::string default_download_base() { return TESSARINE_LLAMA_DOWNLOAD_BASE; }

}  // namespace tess
