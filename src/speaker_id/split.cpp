// Diarization of a split recording: the microphone lane is the therapist, the far-end lane the
// other side; each segment goes to the lane that carries it, after both lanes are brought to
// their own speech level.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "audio_dsp/split_lanes.hpp"
#include "db/db.hpp"
#include "domain/session.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "recording/recording.hpp"
#include "speaker_id/diarize.hpp"
#include "speaker_id/internal.hpp"
#include "util/tuning.hpp"

namespace tess {

using speaker_id::kTarget;

namespace speaker_id {

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : samples) sum += v * v;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace speaker_id

namespace {

// A centisecond time as a sample position, in single precision, truncated; not a number is 0.
std::int64_t position_at(std::int64_t cs, std::uint32_t sample_rate) {
  // At 16000 Hz, 250 cs gives 2.5 × 16000 = 40000.
  const float position = static_cast<float>(cs) / 100.0f * static_cast<float>(sample_rate);
  if (std::isnan(position)) return 0;
  return static_cast<std::int64_t>(position);
}

// Level of the samples in [from, to). Both ends are clamped to the lane, so a range running past
// the end is measured on what exists, and one wholly outside or reversed gives 0.
float range_rms(std::span<const float> lane, std::int64_t from, std::int64_t to) {
  const auto len = static_cast<std::int64_t>(lane.size());
  from = std::clamp<std::int64_t>(from, 0, len);
  to = std::clamp<std::int64_t>(to, 0, len);
  if (to <= from) return 0.0f;
  return speaker_id::rms(lane.subspan(from, to - from));
}

struct Run {
  LaneTag tag;
  std::size_t first;
  std::size_t last;  // inclusive
};

// Near, Near, Far gives {Near, 0, 1} and {Far, 2, 2}. Neighbouring runs therefore differ in tag,
// and together the runs cover every index.
std::vector<Run> runs_of(std::span<const LaneTag> tags) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!runs.empty() && runs.back().tag == tags[i]) {
      runs.back().last = i;
    } else {
      runs.push_back(Run{tags[i], i, i});
    }
  }
  return runs;
}

// Measured from the first start to the last end, so pauses between the items count. Needs the
// items in time order.
std::int64_t run_duration(const Run& run, std::span<const TimedSegment> items) {
  return items[run.last].end_cs - items[run.first].start_cs;
}

}  // namespace

// The factor by which the microphone's level must exceed the far lane's for a stretch to be tagged
// Near.
float channel_margin() { return process_tuning().channel_margin; }

std::int64_t refine_min_run_cs() { return process_tuning().refine_min_run_cs; }

// Levels of consecutive chunks, in order, without those at or below 1e-4. The last chunk may be
// shorter. A zero length returns at once because the loop would never advance.
std::vector<float> voiced_chunks(std::span<const float> samples, std::size_t chunk_len) {
  std::vector<float> levels;
  if (chunk_len == 0) return levels;
  for (std::size_t start = 0; start < samples.size(); start += chunk_len) {
    const float level =
        speaker_id::rms(samples.subspan(start, std::min(chunk_len, samples.size() - start)));
    if (level > 1e-4f) levels.push_back(level);  // false for NaN too
  }
  return levels;
}

float lane_speech_level(std::span<const float> samples, std::uint32_t sample_rate) {
  auto levels = voiced_chunks(samples, std::max<std::size_t>(sample_rate / 2, 1));
  // A lane without voiced chunks is divided by 1, which leaves its tiny levels as they are instead
  // of blowing them up.
  if (levels.empty()) return 1.0f;
  std::sort(levels.begin(), levels.end());
  // Takes the 95th percentile: with 30 levels the index is 28 (28.5 truncated), the second
  // highest; with 10 it is 9, the highest.
  const auto index = std::min(static_cast<std::size_t>(static_cast<float>(levels.size()) * 0.95f),
                              levels.size() - 1);
  return std::max(levels[index], 1e-4f);
}

// Tags each segment by comparing the lanes relative to their own speech levels. With speech levels
// 0.04 and 0.1, a segment at 0.02 on the microphone and 0.03 on the far lane gives 0.5 against
// 0.3: Near at a margin of 1.2 (0.5 > 0.36), although the far lane is louder in absolute terms.
std::vector<LaneTag> attribute_segment_lanes(std::span<const float> mic, std::span<const float> far,
                                             std::uint32_t sample_rate,
                                             std::span<const TimedSegment> segments, float margin) {
  const float mic_level = lane_speech_level(mic, sample_rate);
  const float far_level = lane_speech_level(far, sample_rate);
  const float imbalance = 20.0f * std::log10(mic_level / far_level);
  if (std::abs(imbalance) > 6.0f) {
    log::warn(kTarget,
              "Diarize[split]: channel gain imbalance {:.1f} dB (mic speech level {:.4f}, loopback "
              "{:.4f}) — normalizing before attribution",
              imbalance, mic_level, far_level);
  }
  std::vector<LaneTag> tags;
  tags.reserve(segments.size());
  for (const auto& segment : segments) {
    const auto from = std::max<std::int64_t>(position_at(segment.start_cs, sample_rate), 0);
    const auto to = std::max<std::int64_t>(position_at(segment.end_cs, sample_rate), 0);
    const float mic_norm = range_rms(mic, from, to) / mic_level;
    const float far_norm = range_rms(far, from, to) / far_level;
    // The comparison is strict, so a tie goes to Far, as does a segment silent on both lanes or
    // lying outside the audio.
    tags.push_back(mic_norm > margin * far_norm ? LaneTag::Near : LaneTag::Far);
  }
  return tags;
}

// Gives runs shorter than min_run_cs the tag of a neighbour until a pass changes nothing. With a
// minimum of 100, Near 500, Far 40, Near 300 turns all Near in the first pass; the second finds
// one run and returns.
void smooth_lane_tags(std::span<const TimedSegment> segments, std::vector<LaneTag>& tags,
                      std::int64_t min_run_cs) {
  // Each change joins a run to a neighbour, so the number of runs falls and this ends.
  for (bool changed = true; changed;) {
    changed = false;
    auto runs = runs_of(tags);
    if (runs.size() <= 1) return;
    std::vector<std::int64_t> durations;
    for (const auto& run : runs) durations.push_back(run_duration(run, segments));
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (durations[r] >= min_run_cs) continue;
      LaneTag tag;
      if (r == 0) {
        tag = runs[1].tag;
      } else {
        tag = runs[r - 1].tag;
        // Neighbours start a pass with the same tag, so they differ here only when the previous
        // run was changed earlier in this pass. The longer of the two then wins, by the durations
        // from the start of the pass, and a tie goes to the previous one.
        if (r + 1 < runs.size() && runs[r + 1].tag != tag && durations[r - 1] < durations[r + 1]) {
          tag = runs[r + 1].tag;
        }
      }
      if (tag != runs[r].tag) {
        runs[r].tag = tag;
        for (std::size_t i = runs[r].first; i <= runs[r].last; ++i) tags[i] = tag;
        changed = true;
      }
    }
  }
}

// Cuts a segment where its token pieces move from one lane to the other. Segments with no pieces
// or just one pass through unchanged. Pieces are matched by position, so token_pieces must follow
// the order of `segments`. The lane tags are not returned; diarize_split tags the cut segments
// afresh.
std::vector<TimedSegment> split_mixed_segments(std::span<const float> mic,
                                               std::span<const float> far,
                                               std::uint32_t sample_rate,
                                               std::span<const TimedSegment> segments,
                                               const TokenPieces& token_pieces, float margin) {
  const std::int64_t min_run = refine_min_run_cs();
  const auto window = static_cast<std::int64_t>(0.06f * static_cast<float>(sample_rate));
  std::vector<TimedSegment> result;
  std::size_t refined = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (s >= token_pieces.size() || token_pieces[s].size() <= 1) {
      result.push_back(segments[s]);
      continue;
    }
    const std::span<const TimedSegment> pieces = token_pieces[s];
    std::vector<LaneTag> tags;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      // A word's continuation stays on the lane of the word's start.
      if (p > 0 && !pieces[p].text.starts_with(' ')) {
        tags.push_back(tags.back());
        continue;
      }
      std::int64_t a = position_at(pieces[p].start_cs, sample_rate);
      std::int64_t b = position_at(pieces[p].end_cs, sample_rate);
      // Widens a very short piece to about 60 ms around its middle, so its level rests on more
      // samples. At 16 kHz a 2 cs piece spans 320 samples and gains 320 on each side, reaching
      // 960.
      if (b - a < window) {
        const std::int64_t pad = (window - (b - a)) / 2;
        a -= pad;
        b += pad;
      }
      const float mic_rms =
          range_rms(mic, std::max<std::int64_t>(a, 0), std::max<std::int64_t>(b, 0));
      const float far_rms =
          range_rms(far, std::max<std::int64_t>(a, 0), std::max<std::int64_t>(b, 0));
      tags.push_back(mic_rms > margin * far_rms ? LaneTag::Near : LaneTag::Far);
    }

    // Short runs are absorbed into the run before them; a run long enough to trust takes over a
    // short run before it.
    std::vector<Run> kept;
    // With a minimum of 50, Near 120, Far 30, Near 100 keeps two Near runs: the first swallows the
    // Far one, and the last is pushed on its own. Near 20, Far 200 becomes one Far run that
    // includes the pieces first tagged Near.
    for (const auto& run : runs_of(tags)) {
      if (kept.empty()) {
        kept.push_back(run);
      } else if (run_duration(run, pieces) < min_run) {
        kept.back().last = run.last;
      } else if (run_duration(kept.back(), pieces) < min_run) {
        kept.back().last = run.last;
        kept.back().tag = run.tag;
      } else {
        kept.push_back(run);
      }
    }
    std::vector<Run> joined;
    for (const auto& run : kept) {
      // Absorbing a run can leave two kept runs of one tag side by side; joining them avoids a cut
      // without a change of lane.
      if (!joined.empty() && joined.back().tag == run.tag) {
        joined.back().last = run.last;
      } else {
        joined.push_back(run);
      }
    }
    // With one lane left, the original segment is kept with its own times and text, not ones
    // rebuilt from the pieces.
    if (joined.size() < 2) {
      result.push_back(segments[s]);
      continue;
    }
    for (const auto& run : joined) {
      auto text = speaker_id::concat_trimmed(pieces.subspan(run.first, run.last - run.first + 1));
      if (text.empty()) continue;
      result.push_back(
          TimedSegment{pieces[run.first].start_cs, pieces[run.last].end_cs, std::move(text)});
    }
    ++refined;
  }
  if (refined > 0) {
    log::warn(kTarget, "Diarize[split]: refined {} mixed segment(s) → {} total (was {})", refined,
              result.size(), segments.size());
  }
  return result;
}

// Labels each segment by lane and builds the turns; `tags` runs parallel to `segments`. Smoothing
// comes before naming, so partners are assigned on the settled tags. The embedding settings matter
// only for couples: other sessions map Near to Therapist and Far to Patient directly.
std::expected<std::vector<TranscriptTurn>, std::string> diarize_split(
    const EmbeddingSettings& settings, std::span<const float> mic, std::span<const float> far,
    std::uint32_t sample_rate, std::span<const TimedSegment> segments,
    std::string_view transcript_text, std::string_view session_type) {
  if (segments.empty()) return parse_transcript_turns(transcript_text);
  const float margin = channel_margin();
  auto tags = attribute_segment_lanes(mic, far, sample_rate, segments, margin);
  smooth_lane_tags(segments, tags, refine_min_run_cs());
  const auto near = static_cast<std::size_t>(std::count(tags.begin(), tags.end(), LaneTag::Near));
  log::warn(kTarget,
            "Diarize[split]: margin={} → {} therapist / {} far-end of {} segments "
            "(session_type={})",
            margin, near, tags.size() - near, tags.size(), session_type);
  std::vector<std::string> names;
  if (session_type_from(session_type) == SessionType::Couples) {
    auto partners = assign_partners(settings, mic, far, sample_rate, segments, tags);
    if (!partners) return std::unexpected(std::move(partners.error()));
    names = std::move(*partners);
  } else {
    for (auto tag : tags) names.push_back(tag == LaneTag::Near ? "Therapist" : "Patient");
  }
  return build_turns_from_labels(segments, names);
}

namespace speaker_id {

std::expected<SplitRecording, std::string> load_split_lanes(AppHandle& app,
                                                            const std::filesystem::path& path) {
  const AudioKeyLoader load_key =
      [](const std::filesystem::path& app_data) -> std::expected<AudioKey, std::string> {
    return load_encryption_key(app_data);
  };
  (void)app;
  return load_split_recording_16k(path, load_key);
}

}  // namespace speaker_id

std::expected<std::vector<TranscriptTurn>, std::string> diarize_split_recording(
    AppHandle& app, const std::filesystem::path& recording_path,
    std::span<const TimedSegment> segments, const std::optional<TokenPieces>& token_pieces,
    std::string_view transcript_text, std::string_view session_type, bool cancel_echo,
    const EmbeddingProgress& progress) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  auto lanes = speaker_id::load_split_lanes(app, recording_path);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  auto& mic = lanes->mic;
  auto& far = lanes->loopback;
  // The echo of a long session takes a while to remove: the bar moves through it first, and
  // through the partners' embeddings after it when there are partners to tell apart.
  clean_split_lanes(mic, far, cancel_echo, progress);
  // Declared outside the branch because `segments` may become a view of it and is read until the
  // final call.
  std::vector<TimedSegment> cut;
  if (token_pieces) {
    cut = split_mixed_segments(mic, far, 16000, segments, *token_pieces, channel_margin());
    segments = cut;
  }
  auto settings = embedding_settings(*app_data);
  settings.jobs = &app.jobs();
  settings.on_progress = progress;
  return diarize_split(settings, mic, far, 16000, segments, transcript_text, session_type);
}

}  // namespace tess
