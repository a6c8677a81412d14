#include "lib/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace tess::log {
namespace {

// The installed sink. Replaced only at install/uninstall; records take a shared copy.
std::mutex g_install_mutex;
std::shared_ptr<FileSink> g_sink;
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
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

FileSink::FileSink(std::filesystem::path path, std::uint64_t max_bytes, bool copy_to_stdout)
    : path_(std::move(path)), max_bytes_(max_bytes), copy_to_stdout_(copy_to_stdout) {}

std::expected<std::unique_ptr<FileSink>, std::string> FileSink::open(
    const std::filesystem::path& folder, std::uint64_t max_bytes, bool copy_to_stdout) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create log folder: {}", ec.message()));
  std::unique_ptr<FileSink> sink(new FileSink(folder / kFileName, max_bytes, copy_to_stdout));
  sink->file_.open(sink->path_, std::ios::binary | std::ios::app);
  if (!sink->file_) return std::unexpected("cannot open the log file");
  auto size = std::filesystem::file_size(sink->path_, ec);
  sink->size_ = ec ? 0 : size;
  if (sink->size_ >= max_bytes && !sink->reopen_empty()) {
    return std::unexpected("cannot restart the log file");
  }
  return sink;
}

bool FileSink::reopen_empty() {
  file_.close();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  file_.open(path_, std::ios::binary | std::ios::trunc);
  size_ = 0;
  return static_cast<bool>(file_);
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size_ > 0 && size_ + line.size() > max_bytes_ && !reopen_empty()) {
    std::fputs("tessarine: log rotation failed\n", stderr);
    return;
  }
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  if (!file_) {
    std::fputs("tessarine: log write failed\n", stderr);
    file_.clear();
    return;
  }
  size_ += line.size();
  if (copy_to_stdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

std::expected<void, std::string> install(const std::filesystem::path& folder, bool copy_to_stdout) {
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
  return g_active.load(std::memory_order_relaxed) && static_cast<int>(level) <= static_cast<int>(kThreshold);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto sink = current_sink();
  if (!sink) return;
  sink->write_line(format_line(level, target, message, static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace tess::log
