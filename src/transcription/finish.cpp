// What follows a finished transcript, the same for the live worker and the whole-recording job:
// store it, label its speakers (per channel, or the split labelling falling back to the mixed
// one), apply the retention setting, tell the interface and hand the session on. These are the
// transcribed, refined and labelled stages of the session's road (domain/session_road.hpp), and
// the hand-over to the queued one; each write holds to the statuses the road gives its stage.
// The two roads differ only where their inputs differ; each difference is a field of
// `FinishedTranscript`.
#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "domain/session.hpp"
#include "lib/log.hpp"
#include "recording/capture.hpp"
#include "recording/recording.hpp"
#include "transcription/internal.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

std::size_t word_count(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

std::expected<std::filesystem::path, std::string> recording_path_of(AppHandle& app,
                                                                   const Session& session) {
  if (!session.audio_path) return std::unexpected(std::string("Session has no audio file"));
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / *session.audio_path;
}

void identifying_speakers(AppHandle& app, const std::string& id) {
  emit_fields(app, "transcription-status",
              {{"session_id", id}, {"message", "Identifying speakers…"}});
}

// The labelling's embedding pass, as the percent of its segments done, sent when it changes:
// the panel's bar moves while the speakers are identified.
LabelProgress labelling_progress(AppHandle& app, const std::string& id) {
  return [&app, id, last = -1](std::size_t done, std::size_t total) mutable {
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == last) return;
    last = percent;
    emit_fields(app, "transcription-progress", {{"session_id", id}, {"percent", percent}});
  };
}

class Finish {
 public:
  Finish(AppHandle& app, AppDb& db, FinishedTranscript in)
      : app_(app), db_(db), in_(std::move(in)) {}

  void run(const std::stop_token& stop) {
    stop_ = stop;
    if (in_.road == TranscriptRoad::Live) {
      if (!store_live()) return;
    } else if (!store_whole()) {
      return;
    }
    after_store();
  }

 private:
  const std::string& id() const { return in_.session_id; }

  // The live road stores the plain transcript first, so that no labelling failure can lose it,
  // then replaces it with labelled turns when the labelling succeeds.
  bool store_live() {
    auto stored = save_transcript_text(db_, id(), in_.text);
    if (!stored) {
      save_failed(stored.error());
      return false;
    }
    current_ = std::move(*stored);
    // At a quit the transcript is kept as heard; the labelling waits for no one.
    if (stop_.stop_requested()) {
      log::warn(kTranscriptionLog,
                "Live transcript of session {} stored unlabelled: the application is closing",
                id());
      return false;
    }
    const bool sherpa_ready = speaker_models_present(app_);
    log::info(kTranscriptionLog,
              "TESS-311 post-stop: session_type={} num_speakers={} segments={} sherpa_ready={} "
              "audio_layout={}",
              in_.session_type, in_.num_speakers, in_.segments.size(), sherpa_ready,
              current_.audio_layout);
    const bool split = layout() == AudioLayout::Split;
    if (in_.lanes && split) {
      label_live(lane_turns(), "Per-channel turn build failed ({}); keeping plain transcript",
                 "Per-channel turns DB write failed; keeping plain transcript: {}");
    } else if (sherpa_ready || split) {
      identifying_speakers(app_, id());
      label_live(acoustic_turns(/*mixed_needs_models=*/false),
                 "Post-stop diarization failed; keeping streaming transcript: {}",
                 "Post-stop diarization succeeded but DB write failed; keeping streaming "
                 "transcript: {}");
    }
    return true;
  }

  void label_live(std::expected<std::vector<TranscriptTurn>, std::string> turns,
                  fmt::format_string<const std::string&> failed,
                  fmt::format_string<const std::string&> not_written) {
    if (!turns) {
      log::warn(kTranscriptionLog, failed, std::as_const(turns.error()));
      return;
    }
    auto updated = update_transcript_turns(db_, id(), *turns);
    if (!updated) {
      log::warn(kTranscriptionLog, not_written, std::as_const(updated.error()));
      return;
    }
    current_ = std::move(*updated);
  }

  // The whole-recording road labels first and stores the turns in one write; a refinement keeps
  // the live transcript when the new one is much shorter.
  bool store_whole() {
    // The application is closing: nothing is written, so the session stays as it was (recorded,
    // to be transcribed after a restart, or with its live transcript).
    if (stop_.stop_requested()) {
      log_transcription_stopped_by_quit();
      return false;
    }
    std::vector<TranscriptTurn> turns = whole_recording_turns();
    if (stop_.stop_requested()) {
      log_transcription_stopped_by_quit();
      return false;
    }
    const bool refinement = in_.road == TranscriptRoad::Refinement;
    std::expected<Session, std::string> written = std::unexpected(std::string());
    if (refinement) {
      std::size_t words_old = 0;
      if (auto stored = load_session(db_, id()); stored && *stored && (*stored)->transcript) {
        words_old = word_count(*(*stored)->transcript);
      }
      std::size_t words_new = 0;
      for (const auto& t : turns) words_new += word_count(t.text);
      if (words_old >= 101 && words_new * 10 < words_old * 6) {
        log::warn(kTranscriptionLog,
                  "TESS-329 refinement pass: {} words vs streaming {} — keeping streaming "
                  "transcript",
                  words_new, words_old);
        refinement_status(app_, id(), true, false);
        return false;
      }
      if (auto snap = snapshot_streaming_turns(db_, id()); !snap) {
        log::warn(kTranscriptionLog, "Could not snapshot streaming turns: {}", snap.error());
      }
      written = update_transcript_turns(db_, id(), turns);
    } else {
      written = save_transcript_turns(db_, id(), turns);
    }
    if (!written) {
      if (refinement) {
        log::warn(kTranscriptionLog,
                  "TESS-329 refinement pass: DB write failed; keeping streaming transcript: {}",
                  written.error());
        refinement_status(app_, id(), true, false);
      } else {
        save_failed(written.error());
      }
      return false;
    }
    current_ = std::move(*written);
    return true;
  }

  std::vector<TranscriptTurn> whole_recording_turns() {
    auto turns = acoustic_turns(/*mixed_needs_models=*/true);
    if (turns) return std::move(*turns);
    if (!turns.error().empty()) {
      log::warn(kTranscriptionLog, "Sherpa diarization failed, using whisper transcript: {}",
                turns.error());
    }
    return parse_transcript_turns(in_.text);
  }

  std::expected<std::vector<TranscriptTurn>, std::string> lane_turns() {
    if (session_type_from(in_.session_type) == SessionType::Couples) {
      identifying_speakers(app_, id());
    }
    auto path = recording_path();
    if (!path) return std::unexpected(path.error());
    const LaneTranscripts& lanes = *in_.lanes;
    return label_lane_turns(app_, *path, lanes.mic.segments, lanes.far.segments,
                            lanes.mic.pieces, lanes.far.pieces, in_.session_type,
                            labelling_progress(app_, id()));
  }

  // The split labelling, and the mixed one after it or in its place. With
  // `mixed_needs_models` the mixed labelling is tried only when the speaker models are there,
  // and its absence is an empty error (nothing to log).
  std::expected<std::vector<TranscriptTurn>, std::string> acoustic_turns(bool mixed_needs_models) {
    auto path = recording_path();
    if (!path) return std::unexpected(path.error());
    if (layout() == AudioLayout::Split) {
      if (in_.road != TranscriptRoad::Live) identifying_speakers(app_, id());
      auto turns = label_split_recording(app_, *path, in_.segments, split_pieces(), in_.text,
                                         in_.session_type, in_.cancel_echo,
                                         labelling_progress(app_, id()));
      if (turns) return turns;
      log::warn(kTranscriptionLog,
                "Diarize[split]: channel path failed ({}); falling back to acoustic diarization",
                turns.error());
    }
    if (mixed_needs_models) {
      if (!speaker_models_present(app_)) return std::unexpected(std::string());
      identifying_speakers(app_, id());
    }
    if (in_.mono_16k) {
      return label_mixed_recording(app_, db_, *in_.mono_16k, in_.segments, in_.text,
                                   in_.num_speakers, in_.session_type,
                                   labelling_progress(app_, id()));
    }
    std::optional<KnownEmbeddings> live;
    if (in_.live_embedder) {
      auto taken = in_.live_embedder->take(labelling_progress(app_, id()));
      in_.live_embedder.reset();
      if (!taken) return std::unexpected(std::move(taken.error()));
      live = std::move(*taken);
      if (every_segment_embedded(*live)) {
        return label_mixed_recording(app_, db_, {}, in_.segments, in_.text, in_.num_speakers,
                                     in_.session_type, {}, &*live);
      }
    }
    const KnownEmbeddings* known = live ? &*live : nullptr;
    auto audio = load_recording_mono(*path, recording_key);
    if (!audio) return std::unexpected(audio.error());
    const auto samples = resample_to_16k(audio->samples, audio->sample_rate);
    if (!samples) return std::unexpected(samples.error());
    return label_mixed_recording(app_, db_, *samples, in_.segments, in_.text, in_.num_speakers,
                                 in_.session_type, labelling_progress(app_, id()), known);
  }

  bool every_segment_embedded(const KnownEmbeddings& known) const {
    return std::all_of(in_.segments.begin(), in_.segments.end(), [&](const TimedSegment& s) {
      return known.contains({s.start_cs, s.end_cs});
    });
  }

  // The token pieces for the split labelling: the whole-recording road always has them; the
  // live road passes them only when asked to and when each segment has its list.
  std::optional<std::span<const std::vector<TimedSegment>>> split_pieces() {
    const std::span<const std::vector<TimedSegment>> pieces(in_.segment_tokens);
    if (in_.road != TranscriptRoad::Live) return pieces;
    if (!stream_refine_enabled()) return std::nullopt;
    if (pieces.size() == in_.segments.size()) return pieces;
    log::warn(kTranscriptionLog,
              "Diarize[split]: token/segment count mismatch ({} vs {}); skipping refinement",
              pieces.size(), in_.segments.size());
    return std::nullopt;
  }

  // The recording and its layout: the job's own, fixed at its start, or on the live road the
  // stored session's, as its save read them back.
  std::expected<std::filesystem::path, std::string> recording_path() {
    if (in_.recording) return *in_.recording;
    return recording_path_of(app_, current_);
  }
  std::optional<AudioLayout> layout() const {
    return in_.road == TranscriptRoad::Live ? current_.layout_value()
                                            : audio_layout_from(in_.audio_layout);
  }

  void save_failed(const std::string& error) {
    emit_fields(app_, "transcription-error",
                {{"session_id", id()},
                 {"error", fmt::format("Failed to save transcript: {}", error)},
                 {"session_discarded", false}});
  }

  // Retention, the interface's event and the hand-over, in that order on both roads. The event
  // carries the record as written, before a retention deletion cleared its recording.
  void after_store() {
    const bool audio_deleted = apply_transcription_retention(app_, db_, id());
    const bool live = in_.road == TranscriptRoad::Live;
    if (live) {
      log::warn(kTranscriptionLog, "Streaming terminal: done — session {}, {} segment(s)", id(),
                in_.segments.size());
    }
    emit_fields(app_, "transcription-done", {{"session", session_to_json(current_)}});
    if (!live) hand_to_notes();
    if (in_.road == TranscriptRoad::Refinement) refinement_status(app_, id(), true, true);
    // A live split recording may be refined from its file, when the file is still there.
    if (live && layout() == AudioLayout::Split && process_tuning().auto_refine &&
        !audio_deleted) {
      if (auto started = start_transcription_job(id(), app_, true); !started) {
        log::warn(kTranscriptionLog, "TESS-329 refinement pass not started: {}", started.error());
      }
    }
  }

  // The session goes on to its note when the user asked for both at once.
  void hand_to_notes() {
    auto notes = app_.state().shared<AutoNoteAfterTranscribe>();
    if (!notes) return;
    bool listed = false;
    if (auto held = notes->ids.lock()) listed = (*held)->erase(id()) > 0;
    if (listed && notes->queue_auto_note) {
      app_.tasks().spawn(
          [&app = app_, notes, id = id()] { notes->queue_auto_note(app, id); });
    }
  }

  AppHandle& app_;
  AppDb& db_;
  FinishedTranscript in_;
  std::stop_token stop_;
  Session current_;
};

}  // namespace

void log_transcription_stopped_by_quit() {
  log::warn(kTranscriptionLog, "Transcription of a session stopped by the quit; it stays recorded");
}

void refinement_status(AppHandle& app, const std::string& id, bool finished, bool updated) {
  emit_fields(
      app, "refinement-status",
      {{"session_id", id}, {"state", finished ? "finished" : "started"}, {"updated", updated}});
}

void finish_transcript(AppHandle& app, AppDb& db, FinishedTranscript transcript,
                       const std::stop_token& stop) {
  Finish(app, db, std::move(transcript)).run(stop);
}

}  // namespace tess
