#include "download/download.hpp"

#include <archive.h>
#include <archive_entry.h>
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

namespace tess {
namespace {

constexpr std::string_view kTarget = "app_lib::llama_sidecar";
constexpr std::size_t kWriteBuffer = 1048576;
constexpr std::size_t kHashBlock = 65536;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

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
  if (curl_url_get(handle.get(), CURLUPART_PATH, &value, CURLU_URLDECODE) != CURLUE_OK)
    return std::nullopt;
  std::filesystem::path out(value);
  curl_free(value);
  return out;
}

// The body's bytes on their way into the destination, through a 1 MiB buffer.
class BufferedFile {
 public:
  explicit BufferedFile(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kWriteBuffer); }
  // 0 or the errno of a failed write.
  int write(std::string_view piece) {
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

std::expected<void, DownloadFailure> download_attempt(AppHandle& app,
                                                      const DownloadRequest& request,
                                                      const DownloadTuning& tuning) {
  std::error_code ec;
  std::uint64_t offset = 0;
  if (auto size = std::filesystem::file_size(request.destination, ec); !ec) offset = size;

  HttpRequest http;
  http.url = request.url;
  if (request.token && token_applies(request.url, request.token->host_base)) {
    http.headers.emplace_back("X-Tessarine-Token", request.token->value);
  }
  if (offset > 0) {
    log::info(kTarget, "download_file: resuming {} from byte {}", request.url, offset);
    http.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  }
  const bool is_file = request.url.starts_with("file:");
  if (is_file && offset > 0) {
    // A local source answers no 416: a destination as long as the source is complete already.
    if (auto source = local_path_of(request.url)) {
      std::error_code size_ec;
      auto size = std::filesystem::file_size(*source, size_ec);
      if (!size_ec && offset >= size) return {};
    }
  }

  std::optional<BufferedFile> out;
  std::optional<DownloadFailure> failure;
  SetupProgress progress{request.stage, offset, 0};
  bool complete_already = false;
  bool first_piece = true;
  auto last_event = std::chrono::steady_clock::now();
  std::uint64_t bytes_since_event = 0;
  auto emit = [&] {
    (void)app.emit(request.event, request.payload
                                      ? request.payload(progress.downloaded, progress.total)
                                      : progress.to_json());
  };

  HttpStreamHandlers handlers;
  handlers.on_response = [&](long status, std::int64_t length) {
    if (is_file && status == 0) status = offset > 0 ? 206 : 200;
    if (status == 416) {
      complete_already = true;
      return false;
    }
    if (status < 200 || status > 299) {
      failure = DownloadFailure{DownloadFailure::Kind::HttpStatus, {}, status};
      return false;
    }
    if (status == 200) offset = 0;  // the whole file comes again
    progress.downloaded = offset;
    progress.total = (length > 0 ? static_cast<std::uint64_t>(length) : 0) + offset;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : O_APPEND);
    UniqueFd fd(::open(request.destination.c_str(), flags, 0644));
    if (!fd) {
      failure = DownloadFailure{DownloadFailure::Kind::Open, errno_text(errno)};
      return false;
    }
    out.emplace(std::move(fd));
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (int err = out->write(piece)) {
      failure = DownloadFailure{DownloadFailure::Kind::Write, errno_text(err)};
      return false;
    }
    progress.downloaded += piece.size();
    bytes_since_event += piece.size();
    auto now = std::chrono::steady_clock::now();
    if (first_piece || now - last_event >= tuning.progress_interval ||
        bytes_since_event >= tuning.progress_bytes) {
      first_piece = false;
      last_event = now;
      bytes_since_event = 0;
      emit();
    }
    return true;
  };

  HttpStreamOptions options;
  options.connect_timeout = tuning.connect_timeout;
  options.idle_timeout = tuning.idle_timeout;
  options.allow_file = is_file;
  options.stop = request.stop;
  if (is_file && offset > 0) {
    // A local source honours no Range header; curl reads it from the offset instead.
    http.headers.pop_back();
    options.resume_from = offset;
  }
  auto sent = http_stream(http, options, handlers);
  if (!sent && is_file && sent.error().kind == HttpError::Kind::Resume) complete_already = true;
  // Whatever arrived stays in the file, so the retry asks only for the bytes after it.
  int flush_err = out ? out->flush() : 0;
  int close_err = out ? out->close() : 0;
  if (complete_already) return {};
  if (failure) return std::unexpected(*failure);
  using Kind = DownloadFailure::Kind;
  if (!sent) {
    if (!out) return std::unexpected(DownloadFailure{Kind::NoAnswer, sent.error().text});
    return std::unexpected(DownloadFailure{Kind::Stream, sent.error().text});
  }
  if (!out) {
    // An empty body still leaves an empty file at offset 0 (curl announced it at the end).
    return std::unexpected(DownloadFailure{Kind::NoAnswer, "no answer"});
  }
  if (flush_err != 0 || close_err != 0) {
    return std::unexpected(
        DownloadFailure{Kind::Flush, errno_text(flush_err ? flush_err : close_err)});
  }
  emit();
  return {};
}

}  // namespace

Json SetupProgress::to_json() const {
  Json j = Json::object();
  j["step"] = step;
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

bool valid_pin(std::string_view pin) {
  if (pin.size() != 64) return false;
  bool nonzero = false;
  for (char c : pin) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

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

std::string integrity_failure(std::string_view component, std::string_view verification) {
  log::warn(kTarget, "{} failed its integrity check: {}", component, verification);
  return fmt::format(
      "{} failed integrity check; the file has been removed. Check the internet connection, then "
      "try the download again.",
      component);
}

bool token_applies(std::string_view url, std::string_view host_base) {
  auto target = origin_of(url);
  auto host = origin_of(host_base);
  return target && host && target->scheme == "https" && *target == *host;
}

std::expected<void, DownloadFailure> download_once(AppHandle& app, const DownloadRequest& request,
                                                   const DownloadTuning& tuning) {
  return download_attempt(app, request, tuning);
}

std::expected<void, std::string> download_file(AppHandle& app, const DownloadRequest& request,
                                               const DownloadTuning& tuning) {
  auto text = [&](const DownloadFailure& f) -> std::string {
    using Kind = DownloadFailure::Kind;
    switch (f.kind) {
      case Kind::NoAnswer:
        return fmt::format("Download failed ({}): {}", request.url, f.detail);
      case Kind::HttpStatus:
        return fmt::format("HTTP {} {} downloading {}", f.status, http_reason_phrase(f.status),
                           request.url);
      case Kind::Open:
        return fmt::format("Cannot open download destination: {}", f.detail);
      case Kind::Write:
        return fmt::format("Write error: {}", f.detail);
      case Kind::Stream:
        return fmt::format("Download interrupted: {}", f.detail);
      case Kind::Flush:
        return fmt::format("Flush error: {}", f.detail);
    }
    return f.detail;
  };
  auto first = download_attempt(app, request, tuning);
  if (first) return {};
  if (request.stop.stop_requested()) return std::unexpected(std::string(kDownloadStopped));
  log::warn(kTarget,
            "download_file: transient error on attempt {}: {} — retrying once from current offset",
            0, text(first.error()));
  if (!sleep_for(request.stop, tuning.retry_pause)) {
    return std::unexpected(std::string(kDownloadStopped));
  }
  auto second = download_attempt(app, request, tuning);
  if (!second && request.stop.stop_requested()) {
    return std::unexpected(std::string(kDownloadStopped));
  }
  if (!second) return std::unexpected(text(second.error()));
  return {};
}

std::expected<void, std::string> extract_archive_flat(const std::filesystem::path& archive_path,
                                                      const std::filesystem::path& folder) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("cannot create an archive reader"));
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(reader.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(reader.get())));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;  // folders, links, devices
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    std::ranges::replace(name, '\\', '/');
    std::string base =
        name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    if (base.empty() || base == "." || base == "..") continue;
    const auto target = folder / base;
    std::error_code ec;
    std::filesystem::remove(target, ec);  // replaces a file, and never writes through a link
    if (auto written = write_archive_entry(reader.get(), target, archive_entry_perm(entry) & 0755);
        !written) {
      return std::unexpected(written.error());
    }
  }
  return {};
}

std::expected<void, std::string> write_archive_entry(::archive* reader,
                                                     const std::filesystem::path& target,
                                                     unsigned perm) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     perm != 0 ? static_cast<mode_t>(perm) : 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t at = 0;
  for (;;) {
    int rc = archive_read_data_block(reader, &block, &size, &at);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(reader)));
    if (::lseek(fd.get(), at, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
    if (int err = write_all(fd.get(), {static_cast<const std::uint8_t*>(block), size})) {
      return std::unexpected(errno_text(err));
    }
  }
  if (int err = fd.close()) return std::unexpected(errno_text(err));
  return {};
}

}  // namespace tess
