// What the files of the transcription module share and nothing else sees.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sessions/sessions.hpp"
#include "speaker_id/speaker_id.hpp"
#include "transcription/transcription.hpp"

namespace tess {

// Speaker labelling, reached through speaker identification's operations. Each failure is a
// text the caller logs before it keeps the plain transcript. `progress` hears how many of the
// segments the labelling's embedding pass has done, when it makes one.
using LabelProgress = std::function<void(std::size_t done, std::size_t total)>;
bool speaker_models_present(AppHandle& app);
std::expected<std::vector<TranscriptTurn>, std::string> label_lane_turns(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> mic,
    std::span<const TimedSegment> far, std::span<const std::vector<TimedSegment>> mic_pieces,
    std::span<const std::vector<TimedSegment>> far_pieces, std::string_view session_type,
    const LabelProgress& progress);
std::expected<std::vector<TranscriptTurn>, std::string> label_split_recording(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> segments,
    std::optional<std::span<const std::vector<TimedSegment>>> pieces, std::string_view text,
    std::string_view session_type, bool cancel_echo, const LabelProgress& progress);
std::expected<std::vector<TranscriptTurn>, std::string> label_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples_16k,
    std::span<const TimedSegment> segments, std::string_view text, std::uint32_t num_speakers,
    std::string_view session_type, const LabelProgress& progress,
    const KnownEmbeddings* known = nullptr);

// The data key of an app-data folder, for the recording loaders.
std::expected<std::array<std::uint8_t, 32>, std::string> recording_key(
    const std::filesystem::path& app_data);

// Deletes the recording after a stored transcript when the retention setting says so; whether
// it was deleted.
bool apply_transcription_retention(AppHandle& app, AppDb& db, std::string_view session_id);

// The segments one lane of a live recording gave, with each segment's token pieces.
struct LaneTranscript {
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> pieces;
};
struct LaneTranscripts {
  LaneTranscript mic;
  LaneTranscript far;
};

// Which road a transcript arrives by: the live worker's at the end of a recording, the job's
// over the whole file on request, or the job's refinement of a live split transcript.
enum class TranscriptRoad { Live, Transcription, Refinement };

// A finished transcript as the stage after it needs it; each road fills what it has.
struct FinishedTranscript {
  TranscriptRoad road = TranscriptRoad::Live;
  std::string session_id;
  std::string session_type;
  // The number of speakers the mixed labelling is asked for.
  std::uint32_t num_speakers = 2;
  // The plain text as stored, one line per live chunk or segment.
  std::string text;
  // In the recording's time order, with one list of token pieces per segment when known.
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> segment_tokens;
  // The live recording's per-channel results, when its lanes were decoded apart.
  std::optional<LaneTranscripts> lanes;
  // The job's recording (full path) and layout, and its mono 16 kHz samples; the live road
  // reads the recording from the stored session when a labelling needs it.
  std::optional<std::filesystem::path> recording;
  std::string audio_layout;
  std::optional<std::vector<float>> mono_16k;
  // The live road's embedder of its segments, which took them as the session was recorded: the
  // mixed labelling then reads no recording.
  std::shared_ptr<LiveSegmentEmbedder> live_embedder;
  // Echo cancellation inside the split labelling: the job's file is not yet cleaned.
  bool cancel_echo = false;
};

// Stores the transcript, labels its speakers (per channel; or the split labelling falling back
// to the mixed one), applies the retention setting, emits `transcription-done` and hands the
// session on (to its note when the user asked for one; a live split recording to its
// refinement when that is switched on). Every failure after the store keeps the plain
// transcript; a stop keeps what was heard and skips the rest.
void finish_transcript(AppHandle& app, AppDb& db, FinishedTranscript transcript,
                       const std::stop_token& stop);

void refinement_status(AppHandle& app, const std::string& id, bool finished, bool updated);
// The job's word when the quit stopped it before it wrote anything.
void log_transcription_stopped_by_quit();

// Emits an event with a payload of string fields in the given order; a failure is ignored.
void emit_fields(AppHandle& app, std::string_view event,
                 std::initializer_list<std::pair<std::string_view, Json>> fields);

}  // namespace tess
