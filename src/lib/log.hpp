// The process-wide logger: one file, `tessarine.log`, warn level and above, copied to standard
// output. Until a logger is installed (and for the whole process when diagnostics are off)
// every record is dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace tess::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

inline constexpr std::uint64_t kMaxFileBytes = 40000;
inline constexpr std::string_view kFileName = "tessarine.log";

// One line of the file: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", time in UTC.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_seconds);

// Appends lines to one file, keeping it under the size limit by deleting it and starting afresh
// (no older copy is kept). A single line longer than the limit is written whole into an empty file.
// The log names the user's activity: its folder is made 0700 and the file 0600, also when an
// earlier version left them open to others, and the file is never inherited by a child.
class FileSink {
 public:
  static std::expected<std::unique_ptr<FileSink>, std::string> open(
      const std::filesystem::path& folder, std::uint64_t max_bytes = kMaxFileBytes,
      bool copy_to_stdout = true);

  void write_line(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(std::filesystem::path path, std::uint64_t max_bytes, bool copy_to_stdout);
  bool reopen_empty();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  bool copy_to_stdout_;
  UniqueFd file_;
  std::uint64_t size_ = 0;
};

// Installs the process-wide logger writing to `folder`/tessarine.log (folder created with its
// parents). Level threshold is warn.
std::expected<void, std::string> install(const std::filesystem::path& folder,
                                         bool copy_to_stdout = true);
// Removes the installed logger; later records are dropped. Used by tests and at exit.
void uninstall();

// Whether a record of this level would reach an output now.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tess::log
