/*
 * Generates notes one at a time: a worker thread takes jobs from the front of a queue and runs
 * each on a thread of its own, racing it against a cancel, a shutdown and, on the Lite tier, the
 * start of a recording. A request is added by enqueue, which wakes the worker; the worker passes
 * the pause gate, takes a job, settles its tier and races it. A job that loses to a recording
 * returns to the front. The queue's state is shared under one mutex, and one condition variable
 * announces its changes. Queued jobs wait until start_worker has run, and stop_worker ends the
 * worker and joins it.
 */
#include "notes/note_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/case_overview.hpp"
#include "notes/plan_suggestion.hpp"
#include "notes/notes_log.hpp"
#include "recording/recording_manager.hpp"

namespace tess {
namespace {

// The count includes a running job, so 0 means that nothing is before this session. It is cast to
// a fixed width for the JSON number.
Json session_ahead(const std::string& session_id, std::size_t ahead) {
  Json payload = Json::object();
  payload["session_id"] = session_id;
  payload["ahead"] = static_cast<std::uint64_t>(ahead);
  return payload;
}

Json session_only(const std::string& session_id) {
  Json payload = Json::object();
  payload["session_id"] = session_id;
  return payload;
}

// "No tier" counts as Pro: only a known Lite tier yields to recording.
bool lite_tier(AppHandle& app, AppDb* db) {
  if (db == nullptr) return false;
  return resolve_notes_tier(app, *db).tier == NotesModel::Lite;
}

// The tier a job that starts now runs on: the race follows it, and the run builds its prompt for
// it. Before the server is installed the choice is provisional (the device listing may change
// it), and the run makes its own once the server is there.
bool take_tier(AppHandle& app, AppDb* db, NoteGenJob& job) {
  // A job put back after a recording still carries the tier of its earlier start, which may no
  // longer hold.
  job.tier.reset();
  if (db == nullptr) return false;
  const NotesTierDecision decision = resolve_notes_tier(app, *db);
  if (decision.kind != NotesTierSource::Provisional) {
    job.tier = decision.tier.value_or(NotesModel::Pro);
  }
  // This follows even a provisional choice: a provisional Lite yields to a recording although
  // job.tier stays empty.
  return decision.tier == NotesModel::Lite;
}

// Matches the jobs of one session: the queue holds at most one job a session.
auto for_session(const std::string& session_id) {
  // The matcher holds a reference to the id, so the string must outlive it and must not be moved
  // from while it is in use.
  return [&session_id](const NoteGenJob& other) { return other.session_id == session_id; };
}

}  // namespace

// The worker uses this object's members, so it has to be joined before they are destroyed.
NoteGenQueue::~NoteGenQueue() {
  stop_worker();
}

void NoteGenQueue::stop_worker() {
  // Nothing is joinable when the worker was never started or failed to start. The worker's waits
  // take its stop token, so the request wakes it even when no job arrives.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

NoteGenQueue::Snapshot NoteGenQueue::snapshot() {
  // One lock covers both parts, and the worker moves a job from waiting to running under one lock
  // too, so a starting job is not seen twice or missed. A job being put back after a recording is
  // for a moment in neither.
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot out;
  if (running_) out.running = running_->session_id;
  for (const auto& job : waiting_) out.waiting.push_back(job.session_id);
  return out;
}

bool NoteGenQueue::enqueue(AppHandle& app, NoteGenJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One job a session: a second request while the session runs or waits is dropped, whatever
    // it asks. A running job that is being cancelled no longer holds the session.
    const auto same = for_session(job.session_id);
    // If the run with token 7 is cancelled, both tokens are 7 and the same session may be queued
    // again, even while that run is still winding down.
    const bool running_same = running_ && cancelled_token_ != running_token_ && same(*running_);
    if (running_same || std::ranges::any_of(waiting_, same)) return false;
    // With two jobs waiting and one running, the new one is announced with 3 ahead.
    const std::size_t ahead = waiting_.size() + (running_ ? 1 : 0);
    waiting_.push_back(job);
    // Under the lock: the interface hears of the queue's changes in the order they happened.
    (void)app.emit("notes-queued", session_ahead(job.session_id, ahead));
  }
  // Outside the block above because raise_wake takes the same mutex, which is not recursive.
  raise_wake();
  return true;
}

std::size_t NoteGenQueue::cancel_all(AppHandle& app) {
  std::deque<NoteGenJob> removed;
  std::optional<std::string> running;
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole queue under the lock keeps the worker from starting one of these jobs while
    // their cancellations are announced.
    removed.swap(waiting_);
    if (running_) {
      running = running_->session_id;
      // The lock is released before the cancel is marked, so the run may change in between: if
      // token 5 is noted here and 6 is running later, nothing is marked and run 6 goes on. The
      // session noted here is still announced and counted.
      token = running_token_;
    }
  }
  for (const auto& job : removed) (void)app.emit("notes-cancelled", session_only(job.session_id));
  if (running) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the job that ran when the cancel was asked for; a later one keeps running.
      if (running_token_ == token) cancelled_token_ = token;
    }
    changed_.notify_all();
    (void)app.emit("notes-cancelled", session_only(*running));
  }
  return removed.size() + (running ? 1 : 0);
}

// The flag keeps a wake that comes while the worker is busy and not waiting. Several wakes merge
// into one, which is enough because the worker empties the queue each time it wakes.
void NoteGenQueue::raise_wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_pending_ = true;
  }
  changed_.notify_all();
}

void NoteGenQueue::start_worker(AppHandle& app, NoteRunFn run) {
  // Later calls do nothing and their run function is dropped; a failed start is logged and not
  // tried again. The thread keeps references to this queue and to app, so both must outlive it.
  std::call_once(started_, [&] {
    auto worker = app.jobs().start(
        "note-queue",
        [this, &app, run = std::move(run)](std::stop_token stop) { work(app, run, stop); });
    if (worker) {
      worker_ = std::move(*worker);
    } else {
      log::error(kNotesLog, "The note queue cannot start: {}", worker.error());
    }
  });
}

// Returns true when a job may start and false only when the worker is to stop. The paused flag
// belongs to the caller and makes the pause announced once, however often the loop turns, with a
// resume only after an announced pause.
bool NoteGenQueue::pass_pause_gate(AppHandle& app, RecordingManager* recording, bool& paused,
                                   const std::stop_token& stop) {
  auto db = app.state().shared<AppDb>();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted before asking whether a recording is active. If the count is 4 here and the
      // recording ends right after the question, it is 5 by the time of the wait, which then
      // returns at once.
      seen = recording_changes_;
    }
    const bool active = recording != nullptr && is_recording(*recording);
    if (active && lite_tier(app, db.get())) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!paused) {
        paused = true;
        Json payload = Json::object();
        payload["reason"] = "recording";
        (void)app.emit("notes-queue-paused", payload);
      }
      // Other changes, such as new jobs or cancels, also notify this variable; the count lets only
      // a recording change or a stop end the wait.
      changed_.wait(lock, stop, [&] { return recording_changes_ != seen; });
      if (stop.stop_requested()) return false;
      continue;
    }
    if (paused) {
      std::lock_guard<std::mutex> lock(mutex_);
      paused = false;
      (void)app.emit("notes-queue-resumed", Json::object());
    }
    return true;
  }
}

NoteGenQueue::Outcome NoteGenQueue::race(AppHandle& app, const NoteRunFn& run,
                                         const NoteGenJob& job, std::uint64_t token, bool lite,
                                         RecordingManager* recording,
                                         const std::stop_token& stop) {
  {
    // Cleared before the thread starts; otherwise the flag of the previous job would end this race
    // at once, or a very quick run could have its own flag wiped.
    std::lock_guard<std::mutex> lock(mutex_);
    run_finished_ = false;
  }
  // The job is copied into the thread, while run and app are references; they stay valid because
  // the thread ends within this call.
  auto started = app.jobs().start("note-run", [this, &app, &run, job](std::stop_token run_stop) {
    // An exception becomes an error event instead of leaving the thread, and the finished flag
    // below is set either way, so the race ends as Finished.
    if (!run_catching("A note job", [&] { run(app, job, run_stop); })) {
      Json payload = Json::object();
      payload["session_id"] = job.session_id;
      payload["error"] = "Note generation failed unexpectedly.";
      (void)app.emit("notes-error", payload);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run_finished_ = true;
    }
    changed_.notify_all();
  });
  if (!started) return Outcome::Stopping;
  Job runner = std::move(*started);

  thread_local std::minstd_rand pick(std::random_device{}());
  Outcome outcome = Outcome::Stopping;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Subscribe (note the count of changes) before asking, so a change in between still wakes.
    const std::uint64_t seen = recording_changes_;
    bool recording_started = false;
    if (lite && recording != nullptr) {
      // The recording's change callback takes this mutex, so the manager is asked without holding
      // it. A change made meanwhile shows in the count noted above.
      lock.unlock();
      recording_started = is_recording(*recording);
      lock.lock();
    }
    const std::array<std::pair<bool, Outcome>, 3> ready{{
        {run_finished_, Outcome::Finished},
        {cancelled_token_ == token, Outcome::Cancelled},
        {recording_started, Outcome::Recording},
    }};
    // Outcomes ready at the same moment: the checks begin at a random one.
    const std::size_t first = pick() % ready.size();
    std::optional<Outcome> won;
    for (std::size_t i = 0; i < ready.size() && !won; ++i) {
      const auto& [is_ready, which] = ready[(first + i) % ready.size()];
      if (is_ready) won = which;
    }
    if (won) {
      outcome = *won;
      break;
    }
    if (stop.stop_requested()) break;
    // Only a Lite job is woken by recording changes. A change that was not a start just leads to
    // another turn of the loop with a fresh count.
    changed_.wait(lock, stop, [&] {
      return run_finished_ || cancelled_token_ == token ||
             (lite && recording_changes_ != seen);
    });
  }
  const bool finished = run_finished_;
  // The run's thread needs this mutex to set its finished flag, so the lock must not be held while
  // waiting for that thread to end.
  lock.unlock();
  // A run that lost is stopped where it stands; the thread ends with this scope.
  if (!finished) runner.request_stop();
  return outcome;
}

void NoteGenQueue::put_back(AppHandle& app, NoteGenJob job) {
  (void)app.emit("notes-cancelled", session_only(job.session_id));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request for the session made while this one was being stopped keeps its place.
    const auto same = for_session(job.session_id);
    if (std::ranges::any_of(waiting_, same)) return;
    // Copied because the job is moved from on the next line and its id is still needed for the
    // event.
    const std::string session_id = job.session_id;
    // At the front, so the interrupted session keeps its turn. The worker's next step is the pause
    // gate, which holds it there while the recording lasts.
    waiting_.push_front(std::move(job));
    (void)app.emit("notes-queued", session_ahead(session_id, 0));
  }
  raise_wake();
}

void NoteGenQueue::work(AppHandle& app, const NoteRunFn& run, const std::stop_token& stop) {
  auto recording = app.state().shared<RecordingManager>();
  ChangeNotice::Subscription subscription;
  if (recording) {
    subscription = recording->recording_changed.subscribe([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count instead of a flag: each waiter compares it with the value it noted itself, so
        // nobody has to reset it.
        ++recording_changes_;
      }
      changed_.notify_all();
    });
  }
  bool paused = false;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, stop, [&] { return wake_pending_; });
      if (stop.stop_requested()) return;
      // Cleared before the queue is emptied, so a request arriving meanwhile raises it again. At
      // worst that costs one extra round that finds the queue empty.
      wake_pending_ = false;
    }
    for (;;) {
      // Passed before a job is taken, so during a pause the jobs stay in the waiting list, where a
      // cancel and a snapshot find them.
      if (!pass_pause_gate(app, recording.get(), paused, stop)) return;
      NoteGenJob job;
      std::uint64_t token = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) break;
        job = std::move(waiting_.front());
        waiting_.pop_front();
        running_ = job;
        // Each start gets a new number, which ties a cancel to one run even when the same session
        // runs again later.
        token = ++running_token_;
        (void)app.emit("notes-started", session_only(job.session_id));
        // Positions count the job just started: the first one waiting is told 1, the second 2.
        std::size_t position = 0;
        for (const auto& other : waiting_) {
          (void)app.emit("notes-position-changed", session_ahead(other.session_id, ++position));
        }
      }
      auto db = app.state().shared<AppDb>();
      const bool lite = take_tier(app, db.get(), job);
      const Outcome outcome = race(app, run, job, token, lite, recording.get(), stop);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.reset();
      }
      // A job interrupted by the shutdown is not put back and no event is sent for it here.
      if (outcome == Outcome::Stopping) return;
      if (outcome == Outcome::Recording) put_back(app, std::move(job));
    }
  }
}

bool enqueue_note_job(NoteGenQueue& queue, NoteGenJob job, AppHandle& app) {
  return queue.enqueue(app, std::move(job));
}

// There are three results: a refusal when the session's state does not allow a note, false when
// the session already has a job, and true when the job was added.
std::expected<bool, StageRefusal> request_note(NoteGenQueue& queue, AppHandle& app,
                                               const Session& row, NoteGenJob job) {
  if (auto may = may_queue_note(row); !may) return std::unexpected(std::move(may.error()));
  return enqueue_note_job(queue, std::move(job), app);
}

std::size_t cancel_note_queue(NoteGenQueue& queue, AppHandle& app) {
  return queue.cancel_all(app);
}

void start_note_queue_worker(AppHandle& app, NoteRunFn run) {
  if (auto* queue = app.state().get<NoteGenQueue>()) queue->start_worker(app, std::move(run));
}

void stop_note_generation(AppHandle& app) {
  if (auto* queue = app.state().get<NoteGenQueue>()) queue->stop_worker();
  if (auto* runner = app.state().get<CaseOverviewRunner>()) runner->stop_all();
  if (auto* suggestions = app.state().get<PlanSuggestions>()) suggestions->stop_all();
}

void auto_note_handoff(AppHandle& app, const std::string& session_id) {
  auto* db = app.state().get<AppDb>();
  auto* queue = app.state().get<NoteGenQueue>();
  if (db == nullptr || queue == nullptr) return;
  // Two different failures are told apart in the log: the read itself failed, or it worked and
  // found no such session.
  auto loaded = load_session(*db, session_id);
  if (!loaded || !*loaded) {
    log::warn(kNotesLog, "Auto note-gen: session {} not loadable: {}", session_id,
              loaded ? std::string("no such session") : fmt::format("database error: {}", loaded.error()));
    return;
  }
  const Session& session = **loaded;
  auto queued = request_note(*queue, app, session,
                             NoteGenJob{session_id, std::nullopt, std::nullopt, false, false});
  // This tests for the absence of a refusal, not for the value inside, so a session that already
  // has a job also ends here without a warning.
  if (queued) return;
  if (queued.error().kind == StageRefusalKind::WrongStatus) {
    log::warn(kNotesLog, "Auto note-gen: session {} is '{}', skipping", session_id, session.status);
  } else {
    log::warn(kNotesLog, "Auto note-gen: session {} transcript empty/silence, skipping", session_id);
  }
}

}  // namespace tess
