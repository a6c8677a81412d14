// The note queue with its real worker, the real recording manager and a real database, and a
// scripted note run in place of the model: each run waits until the test lets it end or the
// queue stops it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/case_overview.hpp"
#include "notes/note_queue.hpp"
#include "notes/plan_suggestion.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "support/records_app.hpp"

namespace tess::testing {

// A run that holds until finish() or the queue's stop; a finished run emits notes-done.
class ScriptedRun {
 public:
  NoteRunFn fn() {
    return [this](AppHandle& app, const NoteGenJob& job, std::stop_token stop) {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.push_back(job);
      cv_.notify_all();
      std::condition_variable_any& cv = cv_;
      const bool released = cv.wait(lock, stop, [&] { return releases_ > 0; });
      if (!released) {
        stopped_.push_back(job.session_id);
        cv_.notify_all();
        return;
      }
      --releases_;
      lock.unlock();
      Json payload = Json::object();
      payload["session_id"] = job.session_id;
      (void)app.emit("notes-done", payload);
    };
  }
  // Lets the oldest waiting run end normally.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    cv_.notify_all();
  }
  // Waits until `n` runs have begun; their jobs in order.
  std::vector<NoteGenJob> wait_started(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= n; }))
        << "runs started: " << started_.size() << ", expected " << n;
    return {started_.begin(), started_.end()};
  }
  std::vector<std::string> wait_stopped(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_.size() >= n; }));
    return stopped_;
  }
  std::size_t started_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<NoteGenJob> started_;
  std::vector<std::string> stopped_;
  int releases_ = 0;
};

class NoteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LlamaTuning tuning;
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    tuning.wait_attempts = 4;
    tuning.wait_pause = std::chrono::milliseconds(50);
    tuning.download.retry_pause = std::chrono::milliseconds(10);
    app().state().manage(std::make_shared<LlamaProcess>(default_llama_catalog(), tuning));
    // Nothing is fetched from outside: an engine that must be installed fails at once.
    ASSERT_TRUE(set_config_value(records_.db(), kDownloadBaseKey, "http://127.0.0.1:9").has_value());
    app().state().manage(recording_);
    app().state().manage(std::make_shared<CaseOverviewRunner>());
    // As the assembly registers it: a recording start cancels the regeneration in flight.
    app().state().manage(std::make_shared<RecordingStartHook>(
        RecordingStartHook{cancel_case_overview_for_recording, {}}));
    app().state().manage(queue_);
    app().state().manage(std::make_shared<PlanSuggestions>());
    exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  }

  void start_worker() { start_note_queue_worker(app(), run.fn()); }
  void use_tier(std::string_view tier) {
    ASSERT_TRUE(set_config_value(records_.db(), "notes_model_override", tier).has_value());
  }

  // A recording as the manager holds it, without a capture behind it.
  void start_recording() {
    {
      auto slot = recording_->active.lock();
      ASSERT_TRUE(slot.has_value());
      **slot = std::make_unique<ActiveRecording>();
    }
    recording_->recording_changed.notify();
  }
  void stop_recording() { ASSERT_TRUE(abandon_recording(*recording_).has_value()); }

  bool enqueue(const std::string& session_id, std::optional<std::string> field = std::nullopt) {
    return enqueue_note_job(*queue_, NoteGenJob{session_id, std::nullopt, field, false, false},
                            app());
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    records_.exec(sql, args...);
  }
  void add_session(const std::string& id, const std::string& status,
                   std::optional<std::string> transcript, const std::string& recorded_at,
                   const std::string& patient = "p1") {
    exec("INSERT INTO sessions (id, patient_id, status, transcript, recorded_at) VALUES (?1, ?2, "
         "?3, ?4, ?5);",
         id, patient, status, transcript, recorded_at);
  }

  // The queue's events as "name session ahead" lines ("name" alone for the pause events).
  std::vector<std::string> queue_events() {
    std::vector<std::string> out;
    for (const auto& e : records_.test().events().events()) {
      if (!e.name.starts_with("notes-")) continue;
      std::string line = e.name;
      if (e.payload.contains("session_id")) line += " " + e.payload["session_id"].get<std::string>();
      if (e.payload.contains("ahead")) line += " " + std::to_string(e.payload["ahead"].get<int>());
      out.push_back(line);
    }
    return out;
  }
  // Waits until the queue's events number `n`.
  std::vector<std::string> wait_events(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue_events().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return queue_events();
  }
  // Waits until nothing runs or waits.
  bool wait_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto snapshot = queue_->snapshot();
      if (!snapshot.running && snapshot.waiting.empty()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Lets the worker act on anything it could still do; for checks that nothing happens.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  AppHandle& app() { return records_.test().app(); }
  RecordingEvents& events() { return records_.test().events(); }
  Answer call(const std::string& name, Json args = Json::object()) {
    return records_.call(name, std::move(args));
  }

  // Declared first: the run outlives the queue whose worker calls it.
  ScriptedRun run;
  RecordsApp records_;
  std::shared_ptr<RecordingManager> recording_ = std::make_shared<RecordingManager>();
  std::shared_ptr<NoteGenQueue> queue_ = std::make_shared<NoteGenQueue>();
};

}  // namespace tess::testing
