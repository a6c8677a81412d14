// A real application handle over a temporary home, with a recording event sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/user_files.hpp"

namespace tess::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingEvents : public EventSink {
 public:
  void deliver(const std::string& name, const std::string& payload_json) override {
    Json payload = Json::parse(payload_json);
    std::function<void(const RecordedEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    // On the emitting thread and before the event is recorded: a test acts at that exact point
    // of a running command.
    if (hook) hook({name, payload});
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({name, std::move(payload)});
    cv_.notify_all();
  }
  void set_hook(std::function<void(const RecordedEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until an event of that name arrived; its payload, or nothing after the time-out.
  std::optional<Json> wait_for(const std::string& name,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name) {
          found = e.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> hook_;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tess-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Answer {
  bool ok = false;
  Json value;
};

class TestApp {
 public:
  explicit TestApp(std::shared_ptr<WindowOps> window = nullptr)
      : events_(std::make_shared<RecordingEvents>()),
        app_(Folders{home_.path() / "data" / std::string(kAppIdentifier),
                     home_.path() / "state" / std::string(kAppIdentifier) / "logs",
                     home_.path() / "config" / std::string(kAppIdentifier)},
             events_, std::move(window)) {
    // As the set-up hook does, so a file command finds the paths a test grants.
    app_.state().manage(grants_);
  }

  AppHandle& app() { return app_; }
  RecordingEvents& events() { return *events_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // Records `path` as an answer of the open or save dialog, as the shell does for the user.
  void grant(DialogKind kind, const std::filesystem::path& path) {
    grants_->record(kind, path.string());
  }
  std::filesystem::path data_dir() const { return *app_.folders().app_data; }

  // Calls a command through the application's table and waits for its one answer.
  Answer call(const std::string& name, Json args = Json::object()) {
    return call_payload(name, Payload(std::move(args)));
  }
  Answer call_payload(const std::string& name, Payload payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<int>(0);
    app_dispatcher().call(app_, name, std::move(payload), [promise, count](bool ok, Json value) {
      if ((*count)++ == 0) promise->set_value({ok, std::move(value)});
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name;
      return {};
    }
    return future.get();
  }

 private:
  TempDir home_;
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<DialogGrants> grants_ = std::make_shared<DialogGrants>();
  AppHandle app_;
};

}  // namespace tess::testing
