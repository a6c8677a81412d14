// The hand-over to speaker identification. Until its labelling operations are linked in, every
// call fails with one text and the callers keep the plain transcript, as they do when no speaker
// models are installed.
#include "transcription/internal.hpp"

namespace tess {
namespace {
constexpr std::string_view kUnavailable = "speaker labelling is not available in this build";
}  // namespace

bool speaker_models_present(AppHandle& app) {
  (void)app;
  return false;
}

std::expected<std::vector<TranscriptTurn>, std::string> label_lane_turns(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> mic,
    std::span<const TimedSegment> far, std::span<const std::vector<TimedSegment>> mic_pieces,
    std::span<const std::vector<TimedSegment>> far_pieces, std::string_view session_type) {
  (void)app, (void)recording, (void)mic, (void)far, (void)mic_pieces, (void)far_pieces,
      (void)session_type;
  return std::unexpected(std::string(kUnavailable));
}

std::expected<std::vector<TranscriptTurn>, std::string> label_split_recording(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> segments,
    std::optional<std::span<const std::vector<TimedSegment>>> pieces, std::string_view text,
    std::string_view session_type, bool cancel_echo) {
  (void)app, (void)recording, (void)segments, (void)pieces, (void)text, (void)session_type,
      (void)cancel_echo;
  return std::unexpected(std::string(kUnavailable));
}

std::expected<std::vector<TranscriptTurn>, std::string> label_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples_16k,
    std::span<const TimedSegment> segments, std::string_view text, std::uint32_t num_speakers,
    std::string_view session_type) {
  (void)app, (void)db, (void)samples_16k, (void)segments, (void)text, (void)num_speakers,
      (void)session_type;
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace tess
