/*
 * Resolves the user's folders, runs queued tasks on worker threads and ties both to the
 * application handle. Work enters a TaskRuntime through spawn(), waits in a queue guarded by one
 * mutex and is taken by a worker in work(). The handle owns a pool and two single-thread lanes,
 * and its shutdown signals the jobs before it joins those threads and waits for the jobs last.
 */
#include "lib/app.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/panic.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

// Only an absolute path counts. With XDG_DATA_HOME set to "data" and HOME to "/home/me", the
// result is "/home/me/.local/share"; without an absolute HOME there is none.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Folders resolve_folders() {
  Folders f;
  if (auto data = xdg_folder("XDG_DATA_HOME", ".local/share")) f.app_data = *data / kAppIdentifier;
  if (auto state = xdg_folder("XDG_STATE_HOME", ".local/state")) {
    f.log_dir = *state / kAppIdentifier / "logs";
  }
  if (auto config = xdg_folder("XDG_CONFIG_HOME", ".config")) f.config_dir = *config / kAppIdentifier;
  return f;
}

TaskRuntime::TaskRuntime(std::size_t threads) {
  // A runtime without workers would queue tasks that nobody takes.
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A task handed over after the stop is dropped, and the caller is not told.
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// Joins with the mutex released, since workers need it to wake and leave. Call it from outside the
// runtime's own tasks: a worker cannot join itself.
void TaskRuntime::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

void TaskRuntime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so a stop wins over waiting tasks.
      if (stopping_) return;
      // Moved out under the lock but run after its release, so a task may itself call spawn() and
      // other workers keep going.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    (void)run_catching("A background task", task);
  }
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppHandle::AppHandle(Folders folders, std::shared_ptr<EventSink> events,
                     std::shared_ptr<WindowOps> window, std::size_t task_threads)
    : folders_(std::move(folders)),
      events_(std::move(events)),
      window_(window ? std::move(window) : std::make_shared<WindowOps>()),
      jobs_(std::make_unique<JobRuntime>()),
      tasks_(std::make_unique<TaskRuntime>(task_threads)),
      lane_(std::make_unique<TaskRuntime>(1)),
      recording_lane_(std::make_unique<TaskRuntime>(1)) {}

// The body runs before any member is destroyed, so tasks still finishing find the shared state
// alive.
AppHandle::~AppHandle() { (void)shutdown(); }

void AppHandle::stop_tasks() {
  lane_->stop();
  recording_lane_->stop();
  tasks_->stop();
}

std::vector<std::string> AppHandle::shutdown(std::chrono::milliseconds bound) {
  // First the stop, so a call on a lane or the pool that waits on a job's work ends too.
  jobs_->request_quit();
  stop_tasks();
  // The lanes and the pool are joined by now, so none of their tasks can start another job during
  // this wait.
  return jobs_->quit(bound);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (!folders_.app_data) return std::unexpected(std::string(kAppDataUnavailable));
  return *folders_.app_data;
}

std::expected<std::filesystem::path, std::string> AppHandle::log_dir() const {
  if (!folders_.log_dir) return std::unexpected(std::string(kLogDirUnavailable));
  return *folders_.log_dir;
}

std::expected<std::filesystem::path, std::string> AppHandle::config_dir() const {
  if (!folders_.config_dir) return std::unexpected("app config directory is not available");
  return *folders_.config_dir;
}

std::expected<void, std::string> AppHandle::emit(std::string_view name, const Json& payload) {
  if (!valid_event_name(name)) return std::unexpected("invalid event name `" + std::string(name) + "`");
  std::string body;
  try {
    body = dump_json(payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("event payload cannot be serialised: ") + e.what());
  }
  // Without a sink the delivery is skipped and the call succeeds.
  if (events_ && !run_catching(fmt::format("Event {}", name),
                                [&] { events_->deliver(std::string(name), body); })) {
    return std::unexpected(fmt::format("event {} could not be delivered", name));
  }
  return {};
}

}  // namespace tess
