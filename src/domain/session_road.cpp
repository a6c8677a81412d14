/*
 * Decides whether a session row may enter a stage, from one constant table of starting statuses.
 * The checks turn the row's stored status text into an enum, look it up through stage_reads, then
 * test what the stage needs: a split layout, an audio path or a usable transcript. The first
 * failed test decides the refusal. Nothing here changes the row, so the caller makes the move
 * itself.
 */
#include "domain/session_road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/trim.hpp"

namespace tess {
namespace {

using enum SessionStatus;

// The rules in kRoad hold spans onto these arrays, not copies, so the arrays need static storage.
constexpr std::array<SessionStatus, 1> kFromRecording = {Recording};
constexpr std::array<SessionStatus, 1> kFromRecorded = {Recorded};
constexpr std::array<SessionStatus, 1> kFromTranscribed = {Transcribed};
constexpr std::array<SessionStatus, 2> kFromTranscript = {Transcribed, NotesReady};

const std::array<StageRule, 6> kRoad = {{
    {SessionStage::Recorded, "recorded", kFromRecording, Recorded},
    {SessionStage::Transcribed, "transcribed", kFromRecorded, Transcribed},
    {SessionStage::Refined, "refined", kFromTranscribed, Transcribed},
    {SessionStage::Labelled, "labelled", kFromTranscribed, Transcribed},
    {SessionStage::Queued, "queued", kFromTranscript, Transcribed},
    {SessionStage::Drafted, "drafted", kFromTranscript, NotesReady},
}};

StageRefusal refusal(StageRefusalKind kind, std::string text) { return {kind, std::move(text)}; }

// The checks a note's request and its run share: the status, then the transcript.
std::expected<void, StageRefusal> note_stage(SessionStage stage, const Session& row) {
  // A status outside the known spellings reads as nothing and is refused here too.
  if (!stage_reads(stage, row.status_value())) {
    return std::unexpected(refusal(
        StageRefusalKind::WrongStatus,
        fmt::format("Session is '{}' — notes can only be generated for transcribed sessions.",
                    row.status)));
  }
  if (!row.transcript) {
    return std::unexpected(
        refusal(StageRefusalKind::NoTranscript, std::string("Session has no transcript")));
  }
  // A note invented from nothing is worse than no note.
  if (!has_usable_transcript(*row.transcript)) {
    return std::unexpected(
        refusal(StageRefusalKind::UnusableTranscript, std::string(kUnusableTranscript)));
  }
  return {};
}

// Every occurrence of `marker` taken out in one pass from the left: one that only forms once
// another is removed stays.
std::string without(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // With "a[Silence]b", the marker is found at 1, "a" is kept, `at` moves to 10, and "b" follows
  // after the loop. The marker must not be empty, or `at` would stop advancing.
  for (std::size_t found = text.find(marker); found != std::string_view::npos;
       found = text.find(marker, at)) {
    out.append(text.substr(at, found - at));
    at = found + marker.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Relies on kRoad having a row for each SessionStage value, so a new stage needs its row there
// too.
const StageRule& stage_rule(SessionStage stage) {
  return *std::ranges::find(kRoad, stage, &StageRule::stage);
}

bool stage_reads(SessionStage stage, std::optional<SessionStatus> status) {
  return status && std::ranges::find(stage_rule(stage).reads, *status) !=
                       stage_rule(stage).reads.end();
}

std::expected<void, StageRefusal> may_transcribe(const Session& row, bool refinement) {
  if (refinement) {
    const bool transcribed = stage_reads(SessionStage::Refined, row.status_value());
    // The status outranks the layout: a 'recorded' mono session gives WrongStatus, a 'transcribed'
    // mono one NotSplit. An unknown layout spelling differs from Split and is refused as well.
    if (!transcribed || row.layout_value() != AudioLayout::Split) {
      return std::unexpected(refusal(
          transcribed ? StageRefusalKind::NotSplit : StageRefusalKind::WrongStatus,
          fmt::format(
              "Refinement pass needs a transcribed split session (status '{}', layout '{}')",
              row.status, row.audio_layout)));
    }
  } else if (!stage_reads(SessionStage::Transcribed, row.status_value())) {
    return std::unexpected(refusal(StageRefusalKind::WrongStatus,
                                   fmt::format("Session is '{}', not 'recorded'.", row.status)));
  }
  if (!row.audio_path) {
    return std::unexpected(
        refusal(StageRefusalKind::NoAudio, std::string("Session has no audio file")));
  }
  return {};
}

std::expected<void, StageRefusal> may_queue_note(const Session& row) {
  return note_stage(SessionStage::Queued, row);
}

std::expected<void, StageRefusal> may_draft_note(const Session& row) {
  return note_stage(SessionStage::Drafted, row);
}

bool has_usable_transcript(std::string_view transcript) {
  std::string text(transcript);
  for (std::string_view marker :
       {"[Silence]", "[BLANK_AUDIO]", "(silence)", "[silence]", "[blank_audio]"}) {
    text = without(text, marker);
  }
  // Ten "[Silence]" joined by spaces are 99 bytes, but only nine spaces remain and trim to 0, so
  // the answer is false.
  return trim_whitespace(text).size() >= 50;
}

}  // namespace tess
