// The hand-over to speaker identification, in the forms the transcription paths hold their
// segments in.
#include "speaker_id/diarize.hpp"
#include "transcription/internal.hpp"

namespace tess {

// Hands segments and their token pieces to speaker identification, rebuilding the pieces in the
// list type it takes and returning its turns or error text unchanged.
bool speaker_models_present(AppHandle& app) {
  return sherpa_models_ready(app);
}

std::expected<std::vector<TranscriptTurn>, std::string> label_lane_turns(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> mic,
    std::span<const TimedSegment> far, std::span<const std::vector<TimedSegment>> mic_pieces,
    std::span<const std::vector<TimedSegment>> far_pieces, std::string_view session_type,
    const LabelProgress& progress) {
  // Each lane keeps its own lists, in the order of that lane's segments; swapping or reordering
  // them would pair pieces with the wrong words.
  const TokenPieces mic_lists(mic_pieces.begin(), mic_pieces.end());
  const TokenPieces far_lists(far_pieces.begin(), far_pieces.end());
  return label_channel_turns(app, recording, mic, far, mic_lists, far_lists, session_type,
                             progress);
}

std::expected<std::vector<TranscriptTurn>, std::string> label_split_recording(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> segments,
    std::optional<std::span<const std::vector<TimedSegment>>> pieces, std::string_view text,
    std::string_view session_type, bool cancel_echo, const LabelProgress& progress) {
  // Stays empty when the caller has no pieces, which is different from passing a list without
  // entries.
  std::optional<TokenPieces> lists;
  if (pieces) lists.emplace(pieces->begin(), pieces->end());
  return diarize_split_recording(app, recording, segments, lists, text, session_type, cancel_echo,
                                 progress);
}

std::expected<std::vector<TranscriptTurn>, std::string> label_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples_16k,
    std::span<const TimedSegment> segments, std::string_view text, std::uint32_t num_speakers,
    std::string_view session_type, const LabelProgress& progress, const KnownEmbeddings* known) {
  // The rate is fixed here, so the samples must already be at 16 kHz: one second of 48 kHz audio
  // would count as three and no longer fit the segments' times.
  return diarize_mixed_recording(app, db, samples_16k, 16000, segments, text, num_speakers,
                                 session_type, progress, known);
}

}  // namespace tess
