// The application handle: folders, shared state, the task runtime and the shell's services
// (event delivery, window operations) that the core reaches through small interfaces.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/jobs.hpp"

namespace tess {

using Json = nlohmann::ordered_json;

struct Submenu;

inline constexpr std::string_view kAppIdentifier = "com.tessarine.notes";
#ifndef TESSARINE_VERSION
#define TESSARINE_VERSION "1.4.0"
#endif
inline constexpr std::string_view kAppVersion = TESSARINE_VERSION;

// Where the shell delivers events: every window of the application.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& name, const std::string& payload_json) = 0;
};

// Window operations the core asks of the shell. The default does nothing (no window).
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool has_main_window() { return false; }
  virtual void focus_main() {}
  virtual void maximize_main() {}
  // Installs the application's menu bar, replacing any earlier one.
  virtual std::expected<void, std::string> install_menu(const std::vector<Submenu>& menu) {
    (void)menu;
    return {};
  }
  // Opens a web address in the default browser; an error text on failure.
  virtual std::expected<void, std::string> open_url(const std::string& url) {
    (void)url;
    return std::unexpected("no desktop services are available");
  }
  // Shows a folder in the desktop's file manager; an error text on failure.
  virtual std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) {
    (void)folder;
    return std::unexpected("no desktop services are available");
  }
  // Asks the user for their login password in a dialog of the app, showing `message`. Nothing
  // when the user cancels or no window can ask. May be called from any thread; it returns when
  // the dialog closes. The caller wipes the answer after use and never keeps or logs it.
  virtual std::optional<std::string> prompt_password(const std::string& message) {
    (void)message;
    return std::nullopt;
  }
  // Prints the main window's page as a PDF (US Letter, portrait, the page's print margins) and
  // hands its bytes, or an error text, to `done`, once, on any thread. Fails at once when no
  // page can be printed.
  virtual std::expected<void, std::string> print_page_to_pdf(
      std::function<void(std::expected<std::string, std::string>)> done) {
    (void)done;
    return std::unexpected("Web view handle: no window is open");
  }
  // Opens the platform's print dialog for the main window's page without waiting for it.
  virtual std::expected<void, std::string> open_print_dialog() {
    return std::unexpected("no window is open to print");
  }
  // Starts a new copy of the application and ends this one; returns only when it cannot.
  virtual std::expected<void, std::string> relaunch_app() {
    return std::unexpected("the application cannot be restarted without its window");
  }
};

// Folders of the user: app data (XDG data home), logs (XDG state home), and the config folder
// that holds what must survive a database reset. An absent value means it cannot be resolved.
struct Folders {
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> config_dir;
};

// Resolves the folders from HOME and the XDG variables of the environment.
Folders resolve_folders();

inline constexpr std::string_view kAppDataUnavailable = "app data directory is not available";
inline constexpr std::string_view kLogDirUnavailable = "app log directory is not available";

// Shared state looked up by type. The first registration of a type wins; later ones are dropped.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }
  template <typename T>
  T* get() {
    return shared<T>().get();
  }
  // The registered object with shared ownership, for a worker that may outlive the registry's
  // other entries while it stops.
  template <typename T>
  std::shared_ptr<T> shared() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// A small pool of worker threads for long commands and background tasks. Tasks that are still
// queued when the runtime stops are dropped; running ones are waited for.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void stop();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// Whether an event name keeps to letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class AppHandle {
 public:
  AppHandle(Folders folders, std::shared_ptr<EventSink> events, std::shared_ptr<WindowOps> window,
            std::size_t task_threads = 4);
  // Quits: see shutdown().
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  const Folders& folders() const { return folders_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> log_dir() const;
  std::expected<std::filesystem::path, std::string> config_dir() const;

  StateRegistry& state() { return state_; }
  TaskRuntime& tasks() { return *tasks_; }
  // The one thread that runs the window's calls on shared state, in the order they arrived.
  TaskRuntime& lane() { return *lane_; }
  // The one thread of the recording controls, so they never wait behind another call.
  TaskRuntime& recording_lane() { return *recording_lane_; }
  // Every background job of the back end: downloads, transcriptions, note runs, long commands.
  JobRuntime& jobs() { return *jobs_; }
  // Stops the lane, then the task pool (a call on the lane may still start a task).
  void stop_tasks();
  // The quit: asks every job to stop, stops the lanes and the pool, then waits up to `bound`
  // for the jobs (naming in the log those that overran) and for the rest of them. The shared
  // state, the database among it, goes only after this. Safe to call more than once.
  std::vector<std::string> shutdown(std::chrono::milliseconds bound = JobRuntime::kQuitBound);
  WindowOps& window() { return *window_; }

  // Delivers an event to every window. Fails only for a bad name; nobody listening is no error.
  std::expected<void, std::string> emit(std::string_view name, const Json& payload);

 private:
  Folders folders_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<WindowOps> window_;
  StateRegistry state_;
  std::unique_ptr<JobRuntime> jobs_;
  std::unique_ptr<TaskRuntime> tasks_;
  std::unique_ptr<TaskRuntime> lane_;  // after tasks_: it is stopped first
  std::unique_ptr<TaskRuntime> recording_lane_;
};

}  // namespace tess
