// The application-wide recording state: at most one recording runs at a time. The manager holds
// it while it runs so that other subsystems can ask whether a recording runs, and so that a
// session that goes away while it is being recorded takes its recording with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "recording/capture.hpp"
#include "util/util.hpp"

namespace tess {

struct Session;

using MonoClock = std::chrono::steady_clock;

// The recording that runs now. Releasing it without the stop ends everything it owns: the stop
// channel closes (the keeper ends the streams), the keeper is joined, the live lanes end
// without a final chunk. The file is neither finalized nor encrypted then.
struct ActiveRecording {
  ActiveRecording() = default;
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;
  ~ActiveRecording();

  std::string session_id;
  std::string patient_id;
  // Absolute path of the file really being written (inside `recordings` of the app-data folder).
  std::filesystem::path audio_path;
  MonoClock::time_point started_at = MonoClock::now();
  std::uint32_t sample_rate = 0;
  bool far_end_active = false;
  std::shared_ptr<SharedWriter> writer;
  SharedFlag paused = std::make_shared<std::atomic<bool>>(false);
  SharedFlag far_end_died = std::make_shared<std::atomic<bool>>(false);
  SharedFlag far_end_delivered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureActivity> activity;
  std::optional<SignalSender> stop_tx;
  Guarded<std::optional<SignalReceiver>> keeper_done_rx;
  std::optional<StreamingHandle> streaming;
  Guarded<std::optional<MonoClock::time_point>> pause_started_at;
  Guarded<MonoClock::duration> paused_total;
  // The capture keeper; joined on release, after the stop channel has closed.
  Job keeper;
};

// Wakes every waiter at once; fired after each change of the active recording (start, stop,
// abandon, a deleted session), outside the manager lock. It stores nothing for later waiters:
// a waiter subscribes first, then asks is_recording, then waits, so that a change between the
// question and the wait is not missed.
class ChangeNotice {
 public:
  using Callback = std::function<void()>;

  // Ends the subscription when it goes away. The callback runs on the notifying thread while
  // the notice's own lock is held: it must be short and must not subscribe or notify.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : notice_(std::exchange(other.notice_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        notice_ = std::exchange(other.notice_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (notice_ != nullptr) std::exchange(notice_, nullptr)->unsubscribe(id_);
    }

   private:
    friend class ChangeNotice;
    Subscription(ChangeNotice* notice, std::uint64_t id) : notice_(notice), id_(id) {}
    ChangeNotice* notice_ = nullptr;
    std::uint64_t id_ = 0;
  };

  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      for (const auto& [id, callback] : callbacks_) callback();
    }
    cv_.notify_all();
  }
  // Calls `callback` after every later change until the subscription ends.
  [[nodiscard]] Subscription subscribe(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto id = ++next_id_;
    callbacks_.emplace_back(id, std::move(callback));
    return Subscription(this, id);
  }
  std::uint64_t generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }
  // Waits until a change after `seen`, or the time limit; answers whether one came.
  bool wait_after(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return generation_ != seen; });
  }

 private:
  void unsubscribe(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Callback>> callbacks_;
};

// Registered once by the setup hook, idle. The slot's lock is taken before the database lock
// whenever both are needed, never the other way round.
struct RecordingManager {
  Guarded<std::unique_ptr<ActiveRecording>> active;
  ChangeNotice recording_changed;
  // Set once the quit knows to let a running recording go.
  std::once_flag quit_hook;
};

// Whether a recording runs; a poisoned lock reads as idle.
bool is_recording(RecordingManager& manager);

// When the recording that runs belongs to that session: takes it out of the manager, releases
// it (outside the lock) and answers the file it was writing. Nothing when another session or
// none is recording, or the lock is poisoned. The file is neither finalized nor encrypted.
std::optional<std::filesystem::path> abandon_recording_for_session(RecordingManager& manager,
                                                                   std::string_view session_id);

// Releases whatever recording runs; the row stays 'recording' for the start-up sweep.
std::expected<void, std::string> abandon_recording(RecordingManager& manager);

std::expected<void, std::string> pause_recording(RecordingManager& manager);
std::expected<void, std::string> resume_recording(RecordingManager& manager);

// The time `rec` has recorded: since its start, less its pauses (the one under way included).
std::expected<MonoClock::duration, std::string> recorded_time(ActiveRecording& rec);

// Whole seconds since the start minus the paused time, or nothing when idle.
std::expected<std::optional<std::uint64_t>, std::string> recording_elapsed_secs(
    RecordingManager& manager);

struct ActiveRecordingInfo {
  Json session;
  bool paused = false;
};
Json to_json(const ActiveRecordingInfo& info);

std::expected<std::optional<ActiveRecordingInfo>, std::string> get_active_recording(
    RecordingManager& manager, AppDb& db);

}  // namespace tess
