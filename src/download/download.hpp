// Verified, resumable downloads of models and server builds: one transfer loop with progress
// events and one retry, the SHA-256 check against a pinned digest, and the flat extraction of
// the archives some of them arrive in.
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

#include "lib/app.hpp"

// libarchive's reader, for the helper that writes one entry.
struct archive;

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
  std::string event;  // the progress event's name
  std::string stage;  // the `step` of its payload
  std::optional<DownloadToken> token;
  // Builds the progress payload from (downloaded, total) instead of SetupProgress.
  std::function<Json(std::uint64_t, std::uint64_t)> payload;
  // A stop requested here ends the transfer at once, keeping what arrived, and skips the retry.
  std::stop_token stop{};
};

inline constexpr std::string_view kDownloadStopped = "The download was stopped.";

struct DownloadTuning {
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds connect_timeout{30000};
  // A body that delivers nothing for this long fails the attempt.
  std::chrono::seconds idle_timeout{60};
  std::chrono::milliseconds progress_interval{100};
  std::uint64_t progress_bytes = 4u * 1024u * 1024u;
};

// Why one transfer failed, for callers that word the failure themselves.
struct DownloadFailure {
  enum class Kind { NoAnswer, HttpStatus, Open, Write, Stream, Flush };
  Kind kind;
  std::string detail;  // the client's or the system's text
  long status = 0;     // for HttpStatus
};

// One transfer into `destination`, resuming after the bytes already there, without a retry.
std::expected<void, DownloadFailure> download_once(AppHandle& app, const DownloadRequest& request,
                                                   const DownloadTuning& tuning = {});

// Moves one file into `destination`, resuming after the bytes already there, emitting progress
// and retrying once from the current offset. The destination keeps what arrived when it fails.
std::expected<void, std::string> download_file(AppHandle& app, const DownloadRequest& request,
                                               const DownloadTuning& tuning = {});

// Extracts every regular file of a ZIP or tar archive directly into `folder` under its base
// name, whatever inner folders it lies in; the later of two equal names wins. Links, devices,
// folders and names that are empty, "." or ".." are passed over, so nothing lands outside
// `folder`. File modes keep their permission bits only.
std::expected<void, std::string> extract_archive_flat(const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder);

// Writes the data of the archive entry that `reader` (a libarchive reader) stands at into the
// new file `target`, which must not exist yet (a link there is never followed), with the
// entry's permission bits `perm` (0644 when none). The system's or the archive's text on failure.
std::expected<void, std::string> write_archive_entry(::archive* reader,
                                                     const std::filesystem::path& target,
                                                     unsigned perm);

}  // namespace tess
