// Who spoke each turn of a transcript: the mixed-recording diarization (speaker embeddings of
// whisper segments, clustered and matched against the enrolled therapist voice), the split
// recording's lane attribution, and the per-channel turns of a recording transcribed lane by
// lane. Every entry ends in turns whose speaker is one of "Therapist", "Patient",
// "Partner {n}" or "Speaker {letter}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/sessions.hpp"
#include "speaker_id/speaker_id.hpp"
#include "util/timed_segment.hpp"

namespace tess {

class AppHandle;
class AppDb;

// For each transcript segment, its whisper tokens in order (a token that starts a word begins
// with a blank); an empty list when token timing was off.
using TokenPieces = std::vector<std::vector<TimedSegment>>;

// The single enrolled voice as stored.
struct EnrolledVoice {
  std::string label;
  std::vector<float> embedding;
  std::string created_at;
};

// Which side of a split recording a segment came from.
enum class LaneTag { Near, Far };

// ---- Models -----------------------------------------------------------------------------------

// Both speaker model files exist in the app-data folder's speaker-models folder.
bool sherpa_models_ready(const std::filesystem::path& app_data);
bool sherpa_models_ready(AppHandle& app);

// ---- Entries the transcription paths call -----------------------------------------------------

// The entries below tell `progress` how far their embedding pass is, when they make one.

// A one-lane recording (`samples` mono at `sample_rate`): embeds the whisper segments,
// clusters them into `num_speakers` voices and names the clusters with the enrolled voice.
// Segments in `known` are not embedded again (then `samples` need hold only the others).
std::expected<std::vector<TranscriptTurn>, std::string> diarize_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type,
    const EmbeddingProgress& progress = {}, const KnownEmbeddings* known = nullptr);

// The pure part of diarize_mixed_recording: everything but finding the model and the voice.
std::expected<std::vector<TranscriptTurn>, std::string> diarize_mix(
    const EmbeddingSettings& settings, const std::optional<EnrolledVoice>& enrolled,
    std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type);

// What diarize_mix does once the segments are embedded: cluster, name and build the turns (the
// plain transcript's turns when no segment has an embedding).
std::vector<TranscriptTurn> turns_from_embeddings(std::span<const SegmentEmbedding> embeddings,
                                                  std::span<const TimedSegment> segments,
                                                  const std::optional<EnrolledVoice>& enrolled,
                                                  std::string_view transcript_text,
                                                  std::uint32_t num_speakers,
                                                  std::string_view session_type);

// A two-channel recording (microphone left, far end right) at `recording_path`: each segment
// goes to the lane that carries it. `token_pieces`, when given, lets a segment whose words fall
// on both lanes be cut first. `cancel_echo` removes the far end's echo from the microphone lane.
std::expected<std::vector<TranscriptTurn>, std::string> diarize_split_recording(
    AppHandle& app, const std::filesystem::path& recording_path,
    std::span<const TimedSegment> segments, const std::optional<TokenPieces>& token_pieces,
    std::string_view transcript_text, std::string_view session_type, bool cancel_echo,
    const EmbeddingProgress& progress = {});

// The pure part of diarize_split_recording, on 16 kHz lanes.
std::expected<std::vector<TranscriptTurn>, std::string> diarize_split(
    const EmbeddingSettings& settings, std::span<const float> mic, std::span<const float> far,
    std::uint32_t sample_rate, std::span<const TimedSegment> segments,
    std::string_view transcript_text, std::string_view session_type);

// The turns of a recording transcribed lane by lane: microphone turns are the therapist, far-end
// turns the patient (or the two partners of a couples session, told apart by their voices).
std::expected<std::vector<TranscriptTurn>, std::string> label_channel_turns(
    AppHandle& app, const std::filesystem::path& recording_path,
    std::span<const TimedSegment> mic_turns, std::span<const TimedSegment> far_turns,
    const TokenPieces& mic_pieces, const TokenPieces& far_pieces, std::string_view session_type,
    const EmbeddingProgress& progress = {});

// ---- Building blocks --------------------------------------------------------------------------

// The mixed-recording labels of `segment_count` segments from their embeddings: clusters named
// by the enrolled voice and the session type; a segment without an embedding takes the speaker
// of the segment before it.
std::vector<std::string> mixed_segment_labels(std::span<const SegmentEmbedding> embeddings,
                                              std::size_t segment_count,
                                              const std::optional<EnrolledVoice>& enrolled,
                                              std::uint32_t num_speakers,
                                              std::string_view session_type);

// Neighbouring segments of one label become one turn; a segment without a label is
// "Speaker A".
std::vector<TranscriptTurn> build_turns_from_labels(std::span<const TimedSegment> segments,
                                                    std::span<const std::string> labels);

// Deterministic k-means under the cosine distance; one label per point, below min(k, points).
std::vector<std::size_t> kmeans_cluster(std::span<const std::vector<float>> points, std::size_t k,
                                        const std::optional<std::vector<float>>& seed);

// White-space-separated tokens holding at least one letter or digit.
std::size_t count_words(std::string_view text);

// Cuts each turn where a substantial turn of the other channel begins.
std::vector<TimedSegment> split_turns_at_cross_talk(std::span<const TimedSegment> turns,
                                                    const TokenPieces& pieces,
                                                    std::span<const TimedSegment> other_turns);

// The split-recording tuning values of the tuning switches.
float channel_margin();
std::int64_t refine_min_run_cs();

std::vector<float> voiced_chunks(std::span<const float> samples, std::size_t chunk_len);
float lane_speech_level(std::span<const float> samples, std::uint32_t sample_rate);
std::vector<LaneTag> attribute_segment_lanes(std::span<const float> mic, std::span<const float> far,
                                             std::uint32_t sample_rate,
                                             std::span<const TimedSegment> segments, float margin);
void smooth_lane_tags(std::span<const TimedSegment> segments, std::vector<LaneTag>& tags,
                      std::int64_t min_run_cs);

// Cuts segments whose tokens come from both lanes into one segment per lane run.
std::vector<TimedSegment> split_mixed_segments(std::span<const float> mic,
                                               std::span<const float> far,
                                               std::uint32_t sample_rate,
                                               std::span<const TimedSegment> segments,
                                               const TokenPieces& token_pieces, float margin);

// Far-end item index → voice 0 or 1.
using ClusterMap = std::map<std::size_t, std::size_t>;
ClusterMap cluster_far_end(std::span<const SegmentEmbedding> embeddings);
void smooth_partners(std::span<const TimedSegment> segments, std::span<const std::size_t> far_items,
                     ClusterMap& clusters, std::int64_t min_run_cs);
std::vector<std::string> name_partners(std::span<const std::size_t> far_items,
                                       const ClusterMap& clusters);
std::expected<std::vector<std::string>, std::string> assign_partners(
    const EmbeddingSettings& settings, std::span<const float> mic, std::span<const float> far,
    std::uint32_t sample_rate, std::span<const TimedSegment> segments,
    std::span<const LaneTag> lane_tags);

}  // namespace tess
