// The transcription job: the checks before it starts, the one-at-a-time lock, the whole-recording
// run with speaker labelling, the write and what follows it (retention, events, automatic notes);
// and the refinement pass that may replace a live transcript of a split recording.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <sstream>
#include <system_error>
#include <thread>

#include "audio_dsp/split_lanes.hpp"
#include "domain/session.hpp"
#include "domain/session_road.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "recording/capture.hpp"
#include "recording/recording.hpp"
#include "transcription/internal.hpp"

namespace tess {
namespace {

// Turns a stored recording into a transcript on a background job. start_transcription_job gathers
// what the job needs while still in the caller, marks the session in TranscribingSessions and
// launches transcription_job, which waits for its turn on TranscriptionJobLock. JobRun then
// prepares the audio, decodes it and gives the result to finish_transcript. The mark covers the
// wait as well as the run, and it is what refuses a second job for the same session.
// register_transcription has to come first, since these shared states are looked up at run time.
struct TranscriptionJob {
  std::string session_id;
  std::filesystem::path recording;
  std::string audio_layout;
  std::filesystem::path model;
  std::string session_type;
  std::uint32_t expected_speakers = 2;
  bool refinement = false;
  bool diarize = false;
};

// Takes the same lock as start_transcription_job, so no caller may hold it here. An id that is not
// in the list changes nothing, and a missing state or a lock that cannot be had is passed over
// silently, because this also runs from a destructor.
void unmark_transcribing(AppHandle& app, std::string_view session_id) {
  auto jobs = app.state().shared<TranscribingSessions>();
  if (!jobs) return;
  auto held = jobs->ids.lock();
  if (!held) return;
  auto& ids = **held;
  ids.erase(std::remove(ids.begin(), ids.end(), session_id), ids.end());
}

// Good for one run: run() moves the decoded text and the samples into the finished transcript. It
// keeps only a reference to the app, which must outlive it.
class JobRun {
 public:
  JobRun(AppHandle& app, TranscriptionJob job, std::stop_token stop)
      : app_(app), job_(std::move(job)), stop_(std::move(stop)) {}

  // Both kinds of job take the same steps; `refinement` changes the status events, the way a
  // failure is told and the road the transcript is marked with.
  void run(AppDb& db) {
    const std::string& id = job_.session_id;
    if (job_.refinement) {
      emit_fields(app_, "transcription-status",
                  {{"session_id", id}, {"message", "Refining transcript…"}});
      refinement_status(app_, id, false, false);
    }
    auto samples = prepare_refinement_audio(job_.recording, job_.audio_layout);
    if (!samples) {
      return fail("Refinement pass: audio prep failed; keeping existing transcript: {}",
                  samples.error());
    }
    auto batch = transcribe_batch(job_.model, *samples, id, app_, job_.diarize,
                                  audio_layout_from(job_.audio_layout) == AudioLayout::Split, stop_);
    // Asked before the batch's error is looked at, so a decode that the quit broke off is logged
    // as stopped and not told to the user as a failure.
    if (stop_.stop_requested()) return stopped();
    if (!batch) {
      return fail("TESS-329 refinement pass: whisper failed; keeping streaming transcript: {}",
                  batch.error());
    }
    FinishedTranscript finished;
    finished.road = job_.refinement ? TranscriptRoad::Refinement : TranscriptRoad::Transcription;
    finished.session_id = id;
    finished.session_type = job_.session_type;
    finished.num_speakers = job_.expected_speakers;
    finished.text = std::move(batch->text);
    finished.segments = std::move(batch->segments);
    finished.segment_tokens = std::move(batch->segment_tokens);
    finished.recording = job_.recording;
    finished.audio_layout = job_.audio_layout;
    // Moved only now, because the decode above reads the same samples. After this line `samples`
    // must not be used.
    finished.mono_16k = std::move(*samples);
    // The preparation cleans the lanes in memory only. The split labelling gets the path of the
    // recording, whose lanes still hold the echo, so it has to cancel it again.
    finished.cancel_echo = true;
    finish_transcript(app_, db, std::move(finished), stop_);
  }

 private:
  // A failure before the write: refinement keeps the live transcript quietly, transcription
  // tells the user.
  void fail(fmt::format_string<const std::string&> refine_line, const std::string& error) {
    if (job_.refinement) {
      log::warn(kTranscriptionLog, refine_line, error);
      return refinement_status(app_, job_.session_id, true, false);
    }
    emit_fields(app_, "transcription-error",
                {{"session_id", job_.session_id}, {"error", error}, {"session_discarded", false}});
  }

  // The application is closing: the session stays recorded, to be transcribed after a restart.
  void stopped() { log_transcription_stopped_by_quit(); }

  AppHandle& app_;
  TranscriptionJob job_;
  std::stop_token stop_;
};

void transcription_job(AppHandle& app, TranscriptionJob job, const std::stop_token& stop) {
  // A copy, since `job` is moved into the run while the guard and the error events still need the
  // id. It is declared before the guard, so it outlives the guard's reference.
  const std::string id = job.session_id;
  // The session leaves the set however the thread ends.
  struct Unmark {
    AppHandle& app;
    const std::string& id;
    ~Unmark() { unmark_transcribing(app, id); }
  } unmark{app, id};
  auto lock_state = app.state().shared<TranscriptionJobLock>();
  auto db = app.state().shared<AppDb>();
  if (!lock_state || !db) return;
  // Without a turn the function leaves before the Release guard exists, so a lock that was not
  // acquired is not released. The session's mark is still removed.
  const bool turn = lock_state->acquire(stop, [&] {
    emit_fields(app, "transcription-status",
                {{"session_id", id}, {"message", "Waiting for another transcription to finish…"}});
  });
  if (!turn) return;
  // Declared after Unmark and so destroyed before it: the next job may start first, then the
  // session leaves the list.
  struct Release {
    TranscriptionJobLock& lock;
    ~Release() { lock.release(); }
  } release{*lock_state};
  // Read before the lambda moves `job` away, as the error path below still has to know which kind
  // of job it was.
  const bool refinement = job.refinement;
  if (!run_catching("A transcription job",
                    [&] { JobRun(app, std::move(job), stop).run(*db); })) {
    if (refinement) return refinement_status(app, id, true, false);
    emit_fields(app, "transcription-error",
                {{"session_id", id},
                 {"error", std::string("Transcription failed unexpectedly.")},
                 {"session_discarded", false}});
  }
}

}  // namespace

void emit_fields(AppHandle& app, std::string_view event,
                 std::initializer_list<std::pair<std::string_view, Json>> fields) {
  Json payload = Json::object();
  for (const auto& [key, value] : fields) payload[std::string(key)] = value;
  (void)app.emit(event, payload);
}

std::expected<std::array<std::uint8_t, 32>, std::string> recording_key(
    const std::filesystem::path& app_data) {
  return load_encryption_key(app_data);
}

// Deletes only on the exact value "delete_after_transcription". An unset setting counts as
// "delete_after_note" and a failed read matches nothing, so both keep the recording here. A failed
// deletion is logged and reported as false.
bool apply_transcription_retention(AppHandle& app, AppDb& db, std::string_view session_id) {
  auto policy = get_config_value(db, kAudioRetentionKey);
  const std::string value =
      !policy ? std::string() : (*policy ? **policy : std::string("delete_after_note"));
  if (value != "delete_after_transcription") return false;
  if (auto deleted = delete_session_audio(db, app, session_id); !deleted) {
    log::warn(kTranscriptionLog, "Retention policy: failed to delete audio after transcription: {}",
              deleted.error());
    return false;
  }
  return true;
}

// Gives mono samples at 16 kHz whatever the layout. A recording that is not split is loaded as
// mono and resampled; a split one is loaded at 16 kHz per lane, cleaned and summed into one
// signal.
std::expected<std::vector<float>, std::string> prepare_refinement_audio(
    const std::filesystem::path& recording, std::string_view audio_layout) {
  if (audio_layout_from(audio_layout) != AudioLayout::Split) {
    auto mono = load_recording_mono(recording, recording_key);
    if (!mono) return std::unexpected(mono.error());
    return resample_to_16k(mono->samples, mono->sample_rate);
  }
  auto split = load_split_recording_16k(recording, recording_key);
  if (!split) return std::unexpected(split.error());
  // Works on the two lanes in place, so it must come before the sum, after which they can no
  // longer be told apart.
  clean_split_lanes(split->mic, split->loopback);
  const std::vector<float>& mic = split->mic;
  const std::vector<float>& far = split->loopback;
  // Summed, not averaged: a voice heard on one lane only reaches the decoder at its own level;
  // the clamp keeps two loud voices at once inside the decoder's range.
  std::vector<float> mixed(std::min(mic.size(), far.size()));
  // The shorter lane sets the length: 48000 and 47000 samples give 47000, and an empty lane gives
  // an empty result. Samples of 0.7 and 0.6 add up to 1.3 and are stored as 1.0.
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = std::clamp(mic[i] + far[i], -1.0f, 1.0f);
  }
  return mixed;
}

std::vector<std::string> transcribing_session_ids(AppHandle& app) {
  auto jobs = app.state().shared<TranscribingSessions>();
  return jobs ? jobs->snapshot() : std::vector<std::string>{};
}

// Returning without an error means that the job was launched, not that it succeeded; later
// failures arrive as events or in the log.
std::expected<void, std::string> start_transcription_job(std::string_view session_id,
                                                         AppHandle& app, bool refinement) {
  auto db = app.state().shared<AppDb>();
  if (!db) return std::unexpected(std::string("The database is not available."));
  auto loaded = load_session(*db, session_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("Session not found"));
  const Session& session = **loaded;
  if (auto may = may_transcribe(session, refinement); !may) {
    return std::unexpected(std::move(may.error().text));
  }
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto model = find_whisper_model(app, *db);
  if (!model) return std::unexpected(model.error());
  auto diarize = get_config_value(*db, "diarize");

  // The stored speaker count is raised to at least 2: 0 and 1 become 2, while 5 stays 5. A
  // "diarize" setting that is unset or unreadable counts as off.
  TranscriptionJob job{std::string(session_id),
                       *data / *session.audio_path,
                       session.audio_layout,
                       *model,
                       session.session_type,
                       static_cast<std::uint32_t>(std::max<std::int64_t>(session.num_speakers, 2)),
                       refinement,
                       diarize && *diarize && **diarize == "true"};

  emit_fields(app, "transcription-started",
              {{"session_id", job.session_id},
               {"message", refinement ? "Refining transcript…" : "Transcribing…"}});
  auto jobs = app.state().shared<TranscribingSessions>();
  if (!jobs) return std::unexpected(std::string(kPoisonedLock));
  {
    // Search and insertion share one hold of the lock, so two simultaneous requests for a session
    // cannot both pass. The block ends before the launch, as the job takes this lock again to
    // remove its id.
    auto held = jobs->ids.lock();
    if (!held) return std::unexpected(held.error());
    auto& ids = **held;
    if (std::find(ids.begin(), ids.end(), job.session_id) != ids.end()) {
      return std::unexpected(
          std::string("This session is already transcribing or waiting to transcribe."));
    }
    ids.push_back(job.session_id);
  }
  auto started = app.jobs().launch(
      "transcription", [&app, job = std::move(job)](std::stop_token stop) mutable {
        transcription_job(app, std::move(job), stop);
      });
  if (!started) {
    // No thread runs that could remove the mark, and leaving it would refuse each later attempt.
    // `session_id` is used because `job` has been moved into the lambda.
    unmark_transcribing(app, session_id);
    return std::unexpected(fmt::format("Could not start the transcription: {}", started.error()));
  }
  return {};
}

std::expected<void, std::string> transcribe_and_generate(std::string_view session_id,
                                                         AppHandle& app) {
  auto notes = app.state().shared<AutoNoteAfterTranscribe>();
  if (!notes) return std::unexpected(std::string(kPoisonedLock));
  {
    // The wish for a note is recorded before the launch, so that even a job that ends at once
    // finds it.
    auto held = notes->ids.lock();
    if (!held) return std::unexpected(held.error());
    (*held)->insert(std::string(session_id));
  }
  auto started = start_transcription_job(session_id, app, false);
  if (!started) {
    if (auto held = notes->ids.lock()) (*held)->erase(std::string(session_id));
    return started;
  }
  return {};
}

void register_transcription(AppHandle& app) {
  app.state().manage(std::make_shared<TranscribingSessions>());
  app.state().manage(std::make_shared<AutoNoteAfterTranscribe>());
  app.state().manage(std::make_shared<TranscriptionJobLock>());
  app.state().manage(
      std::make_shared<LiveTranscriberState>(LiveTranscriberState{make_live_transcriber()}));
  // The recording module is below this one: its start reaches the live transcription here.
  app.state().manage(std::make_shared<LiveTranscriptionStart>(
      LiveTranscriptionStart{start_streaming_transcription}));
}

}  // namespace tess
