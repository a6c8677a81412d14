// The road of a session from its recording to its drafted note, as one small state machine. Each
// stage names the statuses it may start from and the status it leaves; the code that does a
// stage asks here first, with the row as that stage read it, and writes with a statement that
// holds to the same statuses.
//
//   recorded     'recording' → 'recorded': the stop seals the file and stores its length and
//                layout (stop_recording, recording/session_recording.cpp; an imported
//                recording alike, recording/recording_import.cpp).
//   transcribed  'recorded' → 'transcribed': a transcript is stored (finish_transcript,
//                transcription/finish.cpp), handed over by the live worker once every chunk is
//                decoded (transcription/live.cpp) or by the whole-recording job, whose start is
//                checked here (start_transcription_job, transcription/job.cpp).
//   refined      'transcribed' (split) → 'transcribed': a detour, when switched on or asked
//                for: the whole file's transcript replaces the live one unless it is much
//                shorter (the same job and finish_transcript).
//   labelled     'transcribed' → 'transcribed': the turns get their speakers, per channel or
//                by the split labelling falling back to the mixed one (finish_transcript).
//   queued       'transcribed' or 'notes-ready', with a transcript worth a note; the status
//                stays: the one way a note is asked for (request_note, notes/note_queue.cpp),
//                from the command, a section's regeneration, or the hand-off after a
//                transcription the user asked a note for.
//   drafted      'transcribed' or 'notes-ready' → 'notes-ready': the queue's run checks the
//                session again (it may have changed while it waited), drafts the note and saves
//                it whole (run_note_generation, notes/note_run.cpp; save_generated_note).
//
// After the draft the clinician reviews and finalizes the note ('finalized'), which is no longer
// the pipeline's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/session.hpp"

namespace tess {

enum class SessionStage : std::uint8_t { Recorded, Transcribed, Refined, Labelled, Queued, Drafted };

struct StageRule {
  SessionStage stage;
  std::string_view name;
  // The statuses a session may be in when the stage starts.
  std::span<const SessionStatus> reads;
  // The status the stage leaves.
  SessionStatus writes;
};

const StageRule& stage_rule(SessionStage stage);
// Whether a session in `status` may start `stage`; an unknown status never may.
bool stage_reads(SessionStage stage, std::optional<SessionStatus> status);

// Why a session may not enter a stage, and the sentence the user is shown.
enum class StageRefusalKind : std::uint8_t {
  WrongStatus,
  NotSplit,
  NoAudio,
  NoTranscript,
  UnusableTranscript
};
struct StageRefusal {
  StageRefusalKind kind;
  std::string text;
};

// The whole-recording job's start: a recorded session with its file ("Session is '{}', not
// 'recorded'.", "Session has no audio file"), or for the refinement a transcribed split one
// ("Refinement pass needs a transcribed split session (status '{}', layout '{}')").
std::expected<void, StageRefusal> may_transcribe(const Session& row, bool refinement);

// A note asked for, and the run that drafts it: a transcribed or drafted session ("Session is
// '{}' — notes can only be generated for transcribed sessions.") with a transcript ("Session has
// no transcript") that is worth a note (kUnusableTranscript).
std::expected<void, StageRefusal> may_queue_note(const Session& row);
std::expected<void, StageRefusal> may_draft_note(const Session& row);

inline constexpr std::string_view kUnusableTranscript =
    "Transcript is empty or contains only silence — nothing to generate notes from.";

// A transcript worth a note: at least 50 bytes remain once the silence markers ("[Silence]",
// "[BLANK_AUDIO]", "(silence)", "[silence]", "[blank_audio]", each removed in one left-to-right
// pass, in that order) are gone and the ends are trimmed.
bool has_usable_transcript(std::string_view transcript);

}  // namespace tess
