/*
 * Pauses, resumes, times, describes and abandons the one recording that the manager's slot holds.
 * Each function given the manager locks that slot first, so the recording cannot be taken away
 * under it. Abandoning moves the recording out of the slot, wakes the waiters and destroys it
 * after the lock is gone, which waits for the keeper. Pausing, resuming and timing share two
 * values, the start of the pause under way and the total of the finished ones, and reach both
 * through one helper.
 */
#include "recording/recording_manager.hpp"

#include "db/db.hpp"
#include "sessions/sessions.hpp"

namespace tess {

// Both steps stand in the body because members are destroyed in reverse order of declaration:
// `keeper` would otherwise go while `stop_tx` was still open.
ActiveRecording::~ActiveRecording() {
  stop_tx.reset();  // the keeper's wait ends with the channel
  keeper.join();
}

bool is_recording(RecordingManager& manager) {
  auto slot = manager.active.lock();
  // `*slot` is the guard, `**slot` the owning pointer and `***slot` the recording itself. The
  // answer can be out of date once the guard is gone.
  return slot && **slot != nullptr;
}

namespace {

// Takes the recording out when `wanted` accepts it, telling its keeper to end the capture; the
// manager is notified outside its lock. The caller releases what it got, outside the lock too,
// since that waits for the capture to end.
template <typename Pred>
std::expected<std::unique_ptr<ActiveRecording>, std::string> take_active(RecordingManager& manager,
                                                                         Pred wanted) {
  std::unique_ptr<ActiveRecording> taken;
  {
    auto slot = manager.active.lock();
    if (!slot) return std::unexpected(slot.error());
    // An empty pointer is a success meaning nothing matched; an error means the lock failed.
    // `wanted` is asked only when there is a recording to look at.
    if (!**slot || !wanted(***slot)) return taken;
    if ((**slot)->stop_tx) (**slot)->stop_tx->send();
    // Moving from the slot leaves it null, so is_recording answers false from here on, though the
    // capture may still be ending.
    taken = std::move(**slot);
  }
  manager.recording_changed.notify();
  return taken;
}

}  // namespace

std::optional<std::filesystem::path> abandon_recording_for_session(RecordingManager& manager,
                                                                   std::string_view session_id) {
  auto taken = take_active(
      manager, [&](const ActiveRecording& rec) { return rec.session_id == session_id; });
  if (!taken || !*taken) return std::nullopt;
  // The path is moved out first, since the reset destroys its owner. After the reset the keeper
  // has been joined.
  auto path = std::move((*taken)->audio_path);
  taken->reset();
  return path;
}

std::expected<void, std::string> abandon_recording(RecordingManager& manager) {
  // Idle counts as success. `taken` is destroyed on return, so the caller gets its answer after
  // the keeper has been joined.
  auto taken = take_active(manager, [](const ActiveRecording&) { return true; });
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

namespace {

using PauseStart = std::optional<MonoClock::time_point>;

// `step` on the recording's pause clock: the start of the pause under way, then the paused
// total, locked in that order wherever both are held.
template <typename Step>
std::expected<void, std::string> with_pause_clock(ActiveRecording& rec, Step step) {
  auto started = rec.pause_started_at.lock();
  if (!started) return std::unexpected(started.error());
  auto total = rec.paused_total.lock();
  if (!total) return std::unexpected(total.error());
  return step(**started, **total);
}

// with_pause_clock on the active recording, the manager held throughout.
template <typename Step>
std::expected<void, std::string> with_active_pause_clock(RecordingManager& manager, Step step) {
  auto slot = manager.active.lock();
  if (!slot) return std::unexpected(slot.error());
  if (!**slot) return std::unexpected(std::string("No active recording"));
  // This reference holds only while `slot` is locked; without the lock take_active could hand the
  // recording to a caller that destroys it.
  auto& rec = ***slot;
  return with_pause_clock(rec, [&](PauseStart& started, MonoClock::duration& total) {
    return step(rec, started, total);
  });
}

}  // namespace

std::expected<void, std::string> pause_recording(RecordingManager& manager) {
  return with_active_pause_clock(
      manager, [](ActiveRecording& rec, PauseStart& started,
                  MonoClock::duration&) -> std::expected<void, std::string> {
        // A second pause is refused, since it would overwrite the start and lose the time already
        // spent in this one.
        if (started) return std::unexpected(std::string("Already paused"));
        rec.paused->store(true);
        started = MonoClock::now();
        return {};
      });
}

std::expected<void, std::string> resume_recording(RecordingManager& manager) {
  return with_active_pause_clock(
      manager, [](ActiveRecording& rec, PauseStart& started,
                  MonoClock::duration& total) -> std::expected<void, std::string> {
        if (!started) return std::unexpected(std::string("Not paused"));
        // With 5 s in the total and a pause from 130 s to 142 s, the total becomes 17 s. The start
        // is then cleared, or recorded_time would count the same 12 s again.
        total += MonoClock::now() - *started;
        started.reset();
        rec.paused->store(false);
        return {};
      });
}

std::expected<MonoClock::duration, std::string> recorded_time(ActiveRecording& rec) {
  MonoClock::duration paused{};
  MonoClock::time_point now{};
  auto read = with_pause_clock(rec, [&](PauseStart& started, MonoClock::duration& total) {
    // The clock is read under both locks, so no pause or resume can fall between this moment and
    // the values it is compared with.
    now = MonoClock::now();
    paused = total;
    if (started) paused += now - *started;
    return std::expected<void, std::string>{};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // The clock runs from the first captured block: until the microphone delivers, nothing is
  // being recorded.
  MonoClock::time_point start = rec.started_at;
  if (rec.activity) {
    const auto first = rec.activity->audio_started_at();
    if (!first) return MonoClock::duration::zero();
    start = *first;
  }
  const auto since = now - start;
  // Started at 100 s, 5 s of finished pauses, a pause since 130 s and now 140 s: 40 less 15 gives
  // 25 s. A pause begun before the first block can exceed the time since that block, hence the
  // floor of zero, which recording_elapsed_secs needs for its unsigned cast.
  return since > paused ? since - paused : MonoClock::duration::zero();
}

std::expected<std::optional<std::uint64_t>, std::string> recording_elapsed_secs(
    RecordingManager& manager) {
  auto slot = manager.active.lock();
  if (!slot) return std::unexpected(slot.error());
  if (!**slot) return std::optional<std::uint64_t>{};
  auto elapsed = recorded_time(***slot);
  if (!elapsed) return std::unexpected(std::move(elapsed.error()));
  // The cast cuts fractions off: 61.9 s reads as 61.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count()));
}

Json to_json(const ActiveRecordingInfo& info) {
  Json j = Json::object();
  j["session"] = info.session;
  j["paused"] = info.paused;
  return j;
}

std::expected<std::optional<ActiveRecordingInfo>, std::string> get_active_recording(
    RecordingManager& manager, AppDb& db) {
  // Held across the database read, so the session and the paused flag belong to the same
  // recording.
  auto slot = manager.active.lock();
  if (!slot) return std::unexpected(slot.error());
  if (!**slot) return std::optional<ActiveRecordingInfo>{};
  auto session = load_session(db, (**slot)->session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  // A session row that is gone reads as no active recording, even though the slot still holds one.
  if (!*session) return std::optional<ActiveRecordingInfo>{};
  return std::optional<ActiveRecordingInfo>(
      ActiveRecordingInfo{session_to_json(**session), (**slot)->paused->load()});
}

}  // namespace tess
