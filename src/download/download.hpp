// Verified, resumable downloads of models, server builds and updates: one transfer loop with
// progress and one retry, the check of the complete file (a pinned SHA-256 or the caller's own)
// while it lies under its `.part` name, and its move to the final name only once it passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "download/archive.hpp"
#include "lib/app.hpp"

namespace tess {

// The payload of a download's progress events: bytes present so far (counting those already on
// disk when the transfer resumed) and the expected size of the whole file.
struct SetupProgress {
  std::string step;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  Json to_json() const;
  bool operator==(const SetupProgress&) const = default;
};

// A pin is 64 lowercase hexadecimal characters and not all zeros.
bool valid_pin(std::string_view pin);

// The lowercase hexadecimal SHA-256 of a file, read in 64 KiB blocks.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Nothing when the file's digest equals the pin; otherwise why not (an invalid pin is refused
// before the file is opened).
std::expected<void, std::string> verify_sha256(const std::filesystem::path& path,
                                               std::string_view pinned);

// What the user is told about a download that failed its digest check, after `component`
// ("Transcription model", "Notes engine", …) and the file's removal. The check's own text names
// the file's path and both digests, which mean nothing to the user: it goes to the log instead.
std::string integrity_failure(std::string_view component, std::string_view verification);
// The same failure with the check's own text after it (for a mismatch, the three lines with
// both digests), for the model downloads whose screens show the check.
std::string integrity_failure_with_check(std::string_view component,
                                         std::string_view verification);

// The access token of the maker's download host. It is sent only over https and only to the
// host (and port) of `host_base`, never logged.
struct DownloadToken {
  std::string host_base;
  std::string value;
};

// Whether a request for `url` may carry the token of `host_base`.
bool token_applies(std::string_view url, std::string_view host_base);

struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::string event;  // the progress event's name; none is sent when empty
  std::string stage;  // the `step` of its payload
  std::optional<DownloadToken> token;
  // Builds the progress payload from (downloaded, total) instead of SetupProgress.
  std::function<Json(std::uint64_t, std::uint64_t)> payload;
  // A stop requested here ends the transfer at once, keeping what arrived, and skips the retry.
  std::stop_token stop{};
  // Test rigs only: trust this PEM file instead of the system's certificates.
  std::string ca_file{};
  // A body longer than this fails the transfer (TooLarge); zero means no limit.
  std::uint64_t max_bytes = 0;
  // The permission bits of a destination the transfer creates.
  unsigned mode = 0644;
};

inline constexpr std::string_view kDownloadStopped = "The download was stopped.";

// The download host of the model server's build and of the notes, speech and speaker models: the
// settings that replace its base address and hold the token its requests carry, and the base
// address the build gives it.
inline constexpr std::string_view kDownloadBaseKey = "llama_download_base";
inline constexpr std::string_view kDownloadTokenKey = "download_access_token";
std::string default_download_base();

struct DownloadTuning {
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds connect_timeout{30000};
  // A body that delivers nothing for this long fails the attempt.
  std::chrono::seconds idle_timeout{60};
  std::chrono::milliseconds progress_interval{100};
  std::uint64_t progress_bytes = 4u * 1024u * 1024u;
};

// Why a transfer failed, for callers that word the failure themselves.
struct DownloadFailure {
  enum class Kind { NoAnswer, HttpStatus, Open, Write, Stream, Flush, TooLarge, Stopped };
  Kind kind;
  std::string detail;  // the client's or the system's text
  long status = 0;     // for HttpStatus
};

// The bytes so far (counting those already on disk when the transfer resumed) and the expected
// size of the whole file (0 when the answer states none).
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Progress sent as the request's event (SetupProgress, or the request's own payload); nothing
// when the request names no event.
DownloadProgress progress_events(AppHandle& app, const DownloadRequest& request);

// The sentence for a failed transfer of `url`: "HTTP 404 Not Found downloading …" and the like.
std::string download_failure_text(const DownloadFailure& failure, std::string_view url);

// Moves one file into `destination`, resuming after the bytes already there, emitting progress
// and retrying once from the current offset. The destination keeps what arrived when it fails.
std::expected<void, std::string> download_file(AppHandle& app, const DownloadRequest& request,
                                               const DownloadTuning& tuning = {});

// The name a download lies under until its content has passed its check.
std::filesystem::path partial_path(const std::filesystem::path& destination);

// What a verified download does with a `.part` file left by an earlier call.
enum class PartialFile {
  Resume,   // the transfer asks only for the bytes after it
  Restart,  // it is removed first and the file fetched whole
};

struct VerifiedDownload {
  // `request.destination` is the final name; the bytes arrive under partial_path() of it.
  DownloadRequest request;
  DownloadProgress progress{};
  // The complete file must have this SHA-256 ...
  std::string pin{};
  // ... or, when set, pass this check instead (its text is the failure's detail).
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> verify{};
  PartialFile partial = PartialFile::Resume;
  // A second attempt from the current offset after a failed transfer.
  bool retry = true;
  // A failed or stopped transfer leaves its bytes for the next call to resume; otherwise they go.
  bool keep_partial = true;
};

struct VerifiedDownloadError {
  enum class Step {
    Transfer,  // `transfer` says why
    Verify,    // the file failed its check and was removed; `detail` is the check's text
    Place,     // the verified file could not take its final name; `detail` is the system's text
  };
  Step step;
  DownloadFailure transfer{DownloadFailure::Kind::NoAnswer, {}};
  std::string detail{};
};

// Transfers into the `.part` file, checks it, and only then renames it to the destination, so
// nothing under the final name was ever unverified. The stop token of the request ends every
// wait (the transfer and the pause before the retry).
std::expected<void, VerifiedDownloadError> download_verified(const VerifiedDownload& download,
                                                             const DownloadTuning& tuning = {});

}  // namespace tess
