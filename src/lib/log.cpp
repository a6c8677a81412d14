/*
 * Drops records below the threshold, turns the rest into UTC-stamped lines and appends them to a
 * size-limited file, with an optional echo to standard output. install opens a sink before
 * publishing it under g_install_mutex; write takes a shared copy under that mutex and then writes
 * under the sink's own one. The two locks are not held together, so a slow disk write does not
 * hold up install or uninstall.
 */
#include "lib/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace tess::log {
namespace {

// The installed sink. Replaced only at install/uninstall; records take a shared copy.
std::mutex g_install_mutex;
// Shared ownership keeps the sink alive for a write already under way when uninstall or another
// install drops it here.
std::shared_ptr<FileSink> g_sink;
// Lets enabled answer without taking the mutex.
std::atomic<bool> g_active{false};
constexpr Level kThreshold = Level::Warn;

std::shared_ptr<FileSink> current_sink() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  return g_sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  // gmtime_r fills this local, so threads formatting at the same time share no static buffer.
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, hence the additions: 0 seconds gives
  // [1970-01-01][00:00:00].
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

FileSink::FileSink(std::filesystem::path path, std::uint64_t max_bytes, bool copy_to_stdout)
    : path_(std::move(path)), max_bytes_(max_bytes), copy_to_stdout_(copy_to_stdout) {}

namespace {

// The folder and any parent that is missing, each created private to the user; the folder itself
// is made private also when it already was there.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  // Grows by one component per turn: /a/b is tried as /, /a, then /a/b. EEXIST counts as done.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("cannot create log folder: {}", std::generic_category().message(errno)));
    }
  }
  struct stat st {};
  // EEXIST is also reported for a plain file or a link, so the last component must prove to be a
  // real directory; lstat does not follow a link there.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("cannot create log folder: not a folder"));
  }
  // 077 covers the group and other bits: 0755 leaves 055 and is narrowed, while 0700 leaves 0 and
  // needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("cannot create log folder: {}", std::generic_category().message(errno)));
  }
  return {};
}

UniqueFd open_log_file(const std::filesystem::path& path, int mode_flag) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The 0600 applies
  // only to a file created here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode_flag, 0600));
  // A file an earlier version made readable by others is narrowed too.
  if (fd && ::fchmod(fd.get(), 0600) != 0) return UniqueFd();
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<FileSink>, std::string> FileSink::open(
    const std::filesystem::path& folder, std::uint64_t max_bytes, bool copy_to_stdout) {
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  std::unique_ptr<FileSink> sink(new FileSink(folder / kFileName, max_bytes, copy_to_stdout));
  sink->file_ = open_log_file(sink->path_, O_APPEND);
  if (!sink->file_) return std::unexpected("cannot open the log file");
  struct stat st {};
  // Bytes left by an earlier run count towards the limit, so a file already at max_bytes is
  // restarted before the first line.
  sink->size_ = ::fstat(sink->file_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (sink->size_ >= max_bytes && !sink->reopen_empty()) {
    return std::unexpected("cannot restart the log file");
  }
  return sink;
}

// Runs with mutex_ held, or from open while no other thread can reach the sink. A failed removal
// is ignored because O_TRUNC empties whatever file is still there.
bool FileSink::reopen_empty() {
  (void)file_.close();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  file_ = open_log_file(path_, O_APPEND | O_TRUNC);
  size_ = 0;
  return static_cast<bool>(file_);
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a limit of 40000 and 39950 bytes used, a 50-byte line still fits, and a 60-byte one
  // restarts the file first. The size_ > 0 test spares an empty file a pointless restart when one
  // line exceeds the limit.
  if (size_ > 0 && size_ + line.size() > max_bytes_ && !reopen_empty()) {
    std::fputs("tessarine: log rotation failed\n", stderr);
    return;
  }
  if (!file_ || write_all(file_.get(), {reinterpret_cast<const std::uint8_t*>(line.data()),
                                        line.size()}) != 0) {
    std::fputs("tessarine: log write failed\n", stderr);
    return;
  }
  size_ += line.size();
  if (copy_to_stdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

std::expected<void, std::string> install(const std::filesystem::path& folder, bool copy_to_stdout) {
  // Opened before anything is replaced, so a failed install leaves the current sink working.
  auto sink = FileSink::open(folder, kMaxFileBytes, copy_to_stdout);
  if (!sink) return std::unexpected(sink.error());
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_sink = std::move(*sink);
  g_active = true;
  return {};
}

void uninstall() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_active = false;
  g_sink.reset();
}

bool enabled(Level level) {
  // Lower values are more severe: Error (0) and Warn (1) pass the threshold of 1, Info (2) does
  // not.
  return g_active.load(std::memory_order_relaxed) && static_cast<int>(level) <= static_cast<int>(kThreshold);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto sink = current_sink();
  // uninstall may have run since the enabled check, so the pointer can be null here.
  if (!sink) return;
  sink->write_line(format_line(level, target, message, static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace tess::log
