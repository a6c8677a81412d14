// The transcript of a recording that was transcribed lane by lane.
#include <algorithm>

#include "domain/session.hpp"
#include "lib/app.hpp"
#include "recording/recording.hpp"
#include "speaker_id/diarize.hpp"
#include "speaker_id/internal.hpp"

namespace tess {

// Cuts both lanes at cross-talk, names the far turns, then merges the lanes by start time. In a
// couples session a failure to load or embed the lanes fails the whole call; it does not fall back
// to "Patient".
std::expected<std::vector<TranscriptTurn>, std::string> label_channel_turns(
    AppHandle& app, const std::filesystem::path& recording_path,
    std::span<const TimedSegment> mic_turns, std::span<const TimedSegment> far_turns,
    const TokenPieces& mic_pieces, const TokenPieces& far_pieces, std::string_view session_type,
    const EmbeddingProgress& progress) {
  // Each lane is cut at the other lane's turns as they came, not as they were cut.
  std::vector<TimedSegment> mic(mic_turns.begin(), mic_turns.end());
  std::vector<TimedSegment> far(far_turns.begin(), far_turns.end());
  // The pieces belong to the turns by index, so a lane is cut only when the counts match;
  // otherwise its turns stay whole.
  if (!mic.empty() && mic_pieces.size() == mic.size()) {
    mic = split_turns_at_cross_talk(mic_turns, mic_pieces, far_turns);
  }
  if (!far.empty() && far_pieces.size() == far.size()) {
    far = split_turns_at_cross_talk(far_turns, far_pieces, mic_turns);
  }

  std::vector<std::string> far_names(far.size(), "Patient");
  // Two voices need at least two far turns to tell apart; a single one stays "Patient" and nothing
  // is embedded.
  if (session_type_from(session_type) == SessionType::Couples && far.size() >= 2) {
    auto app_data = app.app_data_dir();
    if (!app_data) return std::unexpected(std::move(app_data.error()));
    auto lanes = speaker_id::load_split_lanes(app, recording_path);
    if (!lanes) return std::unexpected(std::move(lanes.error()));
    auto settings = embedding_settings(*app_data);
    settings.jobs = &app.jobs();
    settings.on_progress = progress;
    auto embedded = segment_embedding(settings, lanes->loopback, 16000, far);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    // `far` holds far-end turns only, so item i is simply turn i and the names line up with `far`.
    std::vector<std::size_t> positions(far.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    far_names = name_partners(positions, cluster_far_end(*embedded));
  }

  struct Named {
    TimedSegment turn;
    std::string name;
  };
  std::vector<Named> all;
  for (auto& turn : mic) all.push_back(Named{std::move(turn), "Therapist"});
  for (std::size_t i = 0; i < far.size(); ++i)
    all.push_back(Named{std::move(far[i]), far_names[i]});
  // Stable, so at equal starts the microphone turn, added first, stays ahead. Microphone at 500
  // with far turns at 300 and 500 gives far 300, microphone 500, far 500.
  std::stable_sort(all.begin(), all.end(), [](const Named& a, const Named& b) {
    return a.turn.start_cs < b.turn.start_cs;
  });
  // Split into two parallel lists, where index i of each is the same turn, as
  // build_turns_from_labels expects.
  std::vector<TimedSegment> turns;
  std::vector<std::string> names;
  for (auto& n : all) {
    turns.push_back(std::move(n.turn));
    names.push_back(std::move(n.name));
  }
  return build_turns_from_labels(turns, names);
}

}  // namespace tess
