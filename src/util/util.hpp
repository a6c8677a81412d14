// Small helpers shared by every module: text, hex, ids, time stamps, guarded state.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "util/utf8.hpp"

namespace tess {

// Number of Unicode scalar values in UTF-8 text. Invalid bytes count as one character each.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text` (the whole text when it is shorter). Never cuts a
// multi-byte character in half.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Lowercase hexadecimal, two characters per byte, high nibble first, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Inverse of hex_encode; accepts upper and lower case. Fails on odd length or a non-hex character.
std::expected<std::string, std::string> hex_decode(std::string_view hex);

// A random version-4 UUID in its canonical lowercase 36-character text form.
std::string uuid_v4();

// UTC time stamp "%Y-%m-%d %H:%M:%S" of now, or of the given seconds since the epoch.
std::string utc_timestamp();
std::string utc_timestamp(std::int64_t unix_seconds);

// Cryptographically secure random bytes.
void random_bytes(std::span<std::uint8_t> out);

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A value behind a mutex. When a holder leaves its guard by an exception, the mutex stays
// marked and every later lock() answers kPoisonedLock instead of handing out the value, so no
// caller works on state that another caller left half-changed.
template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the mutex as failed explicitly (a holder that detects it cannot finish its change).
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return Guard(this, std::move(lock));
  }

  bool poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// Reads a whole file; an error text on failure.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Reads a whole file; the system's error on failure, for callers that show its own text. A pipe
// is read as far as it holds data now, never waited on.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);
// Reads from an open descriptor to its end, or until `max_bytes` bytes are read.
std::expected<std::string, std::error_code> read_fd_bytes(int fd, std::size_t max_bytes);
// Writes `bytes` as the whole content of the file, creating it or replacing what it held.
std::expected<void, std::error_code> write_file_bytes(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Creates the folder (and any missing parents) and gives the folder itself mode 0700 whatever
// the umask, also when it already existed with a wider mode: it holds clinical data.
std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& path);

// Creates a folder the application needs (and any missing parents). On failure, the sentence a
// user is shown: the system's reason and what can be done, without the folder's path.
std::expected<void, std::string> create_data_folder(const std::filesystem::path& path);

// The extension after the last dot of the file name, without the dot, ASCII letters
// lower-cased; empty when the name has none.
std::string lowercase_extension(const std::filesystem::path& path);

// Removes a UTF-8 byte-order mark from the start of the text, when it has one.
void strip_utf8_bom(std::string& text);


}  // namespace tess
