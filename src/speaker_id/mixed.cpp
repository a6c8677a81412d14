// Diarization of a one-lane recording: whisper's segments, embedded, clustered into the expected
// number of voices, the therapist found by the enrolled voice.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "domain/session.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "speaker_id/diarize.hpp"
#include "speaker_id/enrollment.hpp"
#include "speaker_id/internal.hpp"

namespace tess {

using speaker_id::kTarget;

namespace {

std::string default_speaker_name(std::size_t cluster) {
  const char letter = cluster < 25 ? static_cast<char>('A' + cluster) : 'Z';
  return fmt::format("Speaker {}", letter);
}

}  // namespace

std::vector<std::string> mixed_segment_labels(std::span<const SegmentEmbedding> embeddings,
                                              std::size_t segment_count,
                                              const std::optional<EnrolledVoice>& stored_voice,
                                              std::uint32_t num_speakers,
                                              std::string_view session_type) {
  if (embeddings.empty()) return std::vector<std::string>(segment_count, "Speaker A");
  // A voice enrolled with another model cannot be compared with this one's embeddings.
  std::optional<EnrolledVoice> enrolled = stored_voice;
  if (enrolled && enrolled->embedding.size() != embeddings[0].embedding.size()) {
    log::warn(kTarget,
              "Diarize: enrolled voice has {} values where the model gives {}; treating it as "
              "absent",
              enrolled->embedding.size(), embeddings[0].embedding.size());
    enrolled.reset();
  }

  std::vector<std::vector<float>> vectors;
  vectors.reserve(embeddings.size());
  for (const auto& e : embeddings) vectors.push_back(e.embedding);
  // A session that expects no speakers still has whoever was recorded: one voice.
  const std::size_t k =
      std::min<std::size_t>(vectors.size(), std::max<std::uint32_t>(num_speakers, 1));
  std::optional<std::vector<float>> seed;
  if (enrolled) seed = enrolled->embedding;
  auto labels = kmeans_cluster(vectors, k, seed);

  std::vector<std::vector<std::size_t>> members(k);
  for (std::size_t i = 0; i < labels.size(); ++i) members[labels[i]].push_back(i);
  std::vector<std::size_t> sizes;
  for (const auto& m : members) sizes.push_back(m.size());
  log::warn(kTarget, "Diarize: k={} cluster sizes={}", k, sizes);

  std::vector<std::optional<std::vector<float>>> centroids(k);
  for (std::size_t c = 0; c < k; ++c) {
    if (!members[c].empty()) {
      centroids[c] = speaker_id::mean_vector(vectors, members[c], vectors[members[c][0]].size());
    }
  }

  bool matched = false;
  std::size_t therapist = 0;
  if (!enrolled) {
    log::warn(kTarget, "Diarize: no enrollment present, using Speaker A/B/… fallback");
  } else {
    std::vector<float> sims(k, -1.0f);
    for (std::size_t c = 0; c < k; ++c) {
      if (centroids[c]) sims[c] = cosine_similarity(*centroids[c], enrolled->embedding);
    }
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c) {
      if (!speaker_id::total_order_less(sims[c], sims[best])) best = c;
    }
    std::vector<std::string> shown;
    for (float s : sims) shown.push_back(fmt::format("{:.3f}", s));
    log::warn(kTarget, "Diarize: therapist sims per cluster=[{}] → best=cluster{} sim={:.3f}",
              fmt::join(shown, ", "), best, sims[best]);
    if (sims[best] >= 0.5f) {
      matched = true;
      therapist = best;
      if (sims[best] <= 0.6f) {
        log::warn(kTarget,
                  "Diarize: therapist match is marginal (sim={:.3f}, just over 0.5) — weak/stale "
                  "enrollment, consider re-enrolling under session conditions",
                  sims[best]);
      }
    } else {
      log::warn(kTarget,
                "Diarize: no cluster matched therapist above 0.5 threshold (best={:.3f}), using "
                "Speaker A/B/… fallback",
                sims[best]);
    }
  }

  // Ghost clusters: a voice heard once is more likely a stray segment of a real speaker.
  std::size_t collapsed = 0;
  for (std::size_t j = 0; j < k; ++j) {
    if (sizes[j] >= 2 || (matched && j == therapist)) continue;
    std::vector<std::size_t> targets;
    for (std::size_t t = 0; t < k; ++t) {
      if (t != j && sizes[t] >= 2) targets.push_back(t);
    }
    if (targets.empty()) continue;
    for (std::size_t m : members[j]) {
      std::size_t best = targets[0];
      float best_d = speaker_id::cosine_distance(vectors[m], *centroids[best]);
      for (std::size_t t : targets) {
        const float d = speaker_id::cosine_distance(vectors[m], *centroids[t]);
        if (d < best_d) {
          best = t;
          best_d = d;
        }
      }
      labels[m] = best;
    }
    ++collapsed;
  }
  if (collapsed > 0) {
    log::warn(kTarget, "Diarize: collapsed {} ghost cluster(s) (members < {})", collapsed, 2);
  }

  std::vector<std::string> pairs;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      if (centroids[a] && centroids[b]) {
        pairs.push_back(
            fmt::format("{}~{}={:.3f}", a, b, cosine_similarity(*centroids[a], *centroids[b])));
      }
    }
  }
  log::warn(kTarget, "Diarize: pairwise cluster cosines [{}]", fmt::join(pairs, ", "));

  std::vector<std::optional<std::size_t>> cluster_of(segment_count);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    cluster_of[embeddings[i].segment_index] = labels[i];
  }

  std::vector<std::string> names;
  for (std::size_t c = 0; c < k; ++c) names.push_back(default_speaker_name(c));
  if (matched) {
    names[therapist] = enrolled->label;
    std::vector<std::optional<std::size_t>> first(k);
    for (std::size_t s = 0; s < segment_count; ++s) {
      if (cluster_of[s] && !first[*cluster_of[s]]) first[*cluster_of[s]] = s;
    }
    std::vector<std::size_t> others;
    for (std::size_t c = 0; c < k; ++c) {
      if (c != therapist) others.push_back(c);
    }
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
      if (!first[a]) return false;
      return !first[b] || *first[a] < *first[b];
    });
    if (session_type_from(session_type) == SessionType::Couples) {
      for (std::size_t i = 0; i < others.size(); ++i) {
        names[others[i]] = fmt::format("Partner {}", i + 1);
      }
    } else if (!others.empty()) {
      names[others[0]] = "Patient";
    }
  }
  log::warn(kTarget, "Diarize: final labels per cluster (session_type={}) = {}", session_type,
            names);

  std::vector<std::string> segment_labels;
  std::size_t prior = matched ? therapist : 0;
  for (std::size_t s = 0; s < segment_count; ++s) {
    const std::size_t c = cluster_of[s].value_or(prior);
    prior = c;
    segment_labels.push_back(c < k ? names[c] : "Speaker A");
  }
  return segment_labels;
}

std::expected<std::vector<TranscriptTurn>, std::string> diarize_mix(
    const EmbeddingSettings& settings, const std::optional<EnrolledVoice>& enrolled,
    std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type) {
  if (segments.empty()) return parse_transcript_turns(transcript_text);
  auto embedded = segment_embedding(settings, samples, sample_rate, segments);
  if (!embedded) return std::unexpected(std::move(embedded.error()));
  return turns_from_embeddings(*embedded, segments, enrolled, transcript_text, num_speakers,
                               session_type);
}

std::vector<TranscriptTurn> turns_from_embeddings(std::span<const SegmentEmbedding> embeddings,
                                                  std::span<const TimedSegment> segments,
                                                  const std::optional<EnrolledVoice>& enrolled,
                                                  std::string_view transcript_text,
                                                  std::uint32_t num_speakers,
                                                  std::string_view session_type) {
  log::warn(kTarget,
            "Diarize: extracted {} embeddings from {} whisper segments ({} too short → inherit "
            "prior speaker)",
            embeddings.size(), segments.size(),
            segments.size() > embeddings.size() ? segments.size() - embeddings.size() : 0);
  if (embeddings.empty()) return parse_transcript_turns(transcript_text);
  return build_turns_from_labels(
      segments,
      mixed_segment_labels(embeddings, segments.size(), enrolled, num_speakers, session_type));
}

std::expected<std::vector<TranscriptTurn>, std::string> diarize_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const auto settings = embedding_settings(*app_data);
  auto enrolled = load_enrollment(db);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  return diarize_mix(settings, *enrolled, samples, sample_rate, segments, transcript_text,
                     num_speakers, session_type);
}

}  // namespace tess
