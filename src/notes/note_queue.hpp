// The note-generation queue: every request for a note becomes a job in one application-wide
// queue, and one worker thread runs the jobs one at a time. On the Lite tier the queue yields to
// recording: no job starts while a recording runs, and a running job is stopped and put back at
// the head when one starts. The queue lives in memory only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/session_road.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "notes/note_run.hpp"
#include "notes/note_store.hpp"
#include "sessions/sessions.hpp"

namespace tess {

class AppDb;
struct RecordingManager;

// Runs one job to its end; a run asked to stop writes and emits nothing further.
using NoteRunFn = std::function<void(AppHandle&, const NoteGenJob&, std::stop_token)>;

class NoteGenQueue {
 public:
  NoteGenQueue() = default;
  // Stops the worker: a running job is asked to stop and waited for.
  ~NoteGenQueue();
  NoteGenQueue(const NoteGenQueue&) = delete;
  NoteGenQueue& operator=(const NoteGenQueue&) = delete;

  struct Snapshot {
    std::optional<std::string> running;
    std::vector<std::string> waiting;  // session ids, in queue order
  };
  Snapshot snapshot();

  // Adds the job at the back and emits notes-queued; false when a job for the same session is
  // already waiting or running.
  bool enqueue(AppHandle& app, NoteGenJob job);
  // Removes every waiting job and stops the running one; answers how many were cancelled.
  std::size_t cancel_all(AppHandle& app);

  // Stops the worker and waits for it; a running job is asked to stop first.
  void stop_worker();

  // Starts the worker thread once; later calls do nothing. It looks up AppDb and
  // RecordingManager through `app`, which must outlive the queue.
  void start_worker(AppHandle& app, NoteRunFn run);

 private:
  enum class Outcome { Finished, Cancelled, Recording, Stopping };

  void work(AppHandle& app, const NoteRunFn& run, const std::stop_token& stop);
  bool pass_pause_gate(AppHandle& app, RecordingManager* recording, bool& paused,
                       const std::stop_token& stop);
  Outcome race(AppHandle& app, const NoteRunFn& run, const NoteGenJob& job, std::uint64_t token,
               bool lite, RecordingManager* recording, const std::stop_token& stop);
  void put_back(AppHandle& app, NoteGenJob job);
  void raise_wake();

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<NoteGenJob> waiting_;
  std::optional<NoteGenJob> running_;
  // Identifies the running job, so that a cancel raised for it never reaches a later one.
  std::uint64_t running_token_ = 0;
  std::uint64_t cancelled_token_ = 0;
  bool wake_pending_ = false;
  bool run_finished_ = false;
  std::uint64_t recording_changes_ = 0;
  std::once_flag started_;
  Job worker_;
};

bool enqueue_note_job(NoteGenQueue& queue, NoteGenJob job, AppHandle& app);

// The one way a single session's note is asked for (the command, a section's regeneration, the
// hand-off after a transcription): the row, as the caller read it, must be able to enter the
// queue (may_queue_note), and then the job is queued. Whether it was queued (false: the same
// request already waits or runs), or why the session may not have a note.
std::expected<bool, StageRefusal> request_note(NoteGenQueue& queue, AppHandle& app,
                                               const Session& row, NoteGenJob job);
std::size_t cancel_note_queue(NoteGenQueue& queue, AppHandle& app);

// Starts the registered queue's worker with `run` (the real note run in the application).
void start_note_queue_worker(AppHandle& app, NoteRunFn run);

// The automatic hand-off after a transcription: queues the session's note when its transcript
// is usable, otherwise logs why not. Never reports to the interface.
void auto_note_handoff(AppHandle& app, const std::string& session_id);

// At exit, before the shared state goes: stops the queue's worker, the case-overview
// regenerations and the plan suggestions, and waits for them.
void stop_note_generation(AppHandle& app);

// The sessions that wait for a note (patients not archived), each marked "running" or "queued"
// from the queue; the pending list and the pending count both read this one view.
std::expected<std::vector<PendingNoteSession>, std::string> pending_note_view(AppDb& db,
                                                                              NoteGenQueue& queue);

// cmd_generate_notes, cmd_enqueue_all_pending_notes, cmd_cancel_note_gen_queue,
// cmd_note_gen_state, cmd_count_pending_notes, cmd_list_pending_sessions,
// cmd_recording_will_pause_note_gen, cmd_regenerate_note_field.
std::vector<CommandSpec> note_queue_commands();

}  // namespace tess
