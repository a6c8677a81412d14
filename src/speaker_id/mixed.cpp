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

// The letter is capped so that it never runs past Z: cluster 0 gives "Speaker A", 24 gives
// "Speaker Y", and 25 and above give "Speaker Z".
std::string default_speaker_name(std::size_t cluster) {
  const char letter = cluster < 25 ? static_cast<char>('A' + cluster) : 'Z';
  return fmt::format("Speaker {}", letter);
}

// The enrolled voice when it can be compared with embeddings of `dimension` values: a voice
// enrolled with another model cannot.
std::optional<EnrolledVoice> comparable_enrollment(const std::optional<EnrolledVoice>& stored,
                                                   std::size_t dimension) {
  // Only the lengths are compared. With nothing stored the empty optional passes straight through,
  // so callers handle "not enrolled" and "enrolled with another model" the same way.
  if (stored && stored->embedding.size() != dimension) {
    log::warn(kTarget,
              "Diarize: enrolled voice has {} values where the model gives {}; treating it as "
              "absent",
              stored->embedding.size(), dimension);
    return std::nullopt;
  }
  return stored;
}

// The embeddings grouped into k voices.
struct VoiceClusters {
  // The number of clusters asked for, and the length of members, sizes and centroids. Some of the
  // k may be empty.
  std::size_t k = 0;
  std::vector<std::size_t> labels;  // one cluster per embedding
  // Positions in the embeddings, the inverse of labels as the clustering left them.
  // collapse_ghost_clusters later rewrites labels alone, so members, sizes and centroids go on
  // describing the grouping before the collapse.
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::size_t> sizes;
  std::vector<std::optional<std::vector<float>>> centroids;  // nothing for an empty cluster
};

// Never asks for more clusters than there are embeddings: five embeddings and two expected
// speakers give k=2, one embedding and two speakers give k=1. The caller must pass at least one
// embedding, or k would be 0 and therapist_cluster would have nothing to pick from.
VoiceClusters cluster_voices(const std::vector<std::vector<float>>& vectors,
                             std::uint32_t num_speakers,
                             const std::optional<EnrolledVoice>& enrolled) {
  VoiceClusters out;
  // A session that expects no speakers still has whoever was recorded: one voice.
  out.k = std::min<std::size_t>(vectors.size(), std::max<std::uint32_t>(num_speakers, 1));
  // The enrolled voice is handed to the clustering as a seed. Which cluster it ends up in is not
  // assumed here; therapist_cluster compares it with all of them afterwards.
  std::optional<std::vector<float>> seed;
  if (enrolled) seed = enrolled->embedding;
  out.labels = kmeans_cluster(vectors, out.k, seed);

  // Labels are used directly as positions, so each must be below k.
  out.members.resize(out.k);
  for (std::size_t i = 0; i < out.labels.size(); ++i) out.members[out.labels[i]].push_back(i);
  for (const auto& m : out.members) out.sizes.push_back(m.size());
  log::warn(kTarget, "Diarize: k={} cluster sizes={}", out.k, out.sizes);

  out.centroids.resize(out.k);
  // An empty cluster has no mean, so its centroid stays unset and readers must test it, or know
  // the cluster has members, before dereferencing it.
  for (std::size_t c = 0; c < out.k; ++c) {
    if (!out.members[c].empty()) {
      out.centroids[c] =
          speaker_id::mean_vector(vectors, out.members[c], vectors[out.members[c][0]].size());
    }
  }
  return out;
}

// The cluster of the enrolled voice, when one is close enough to it.
std::optional<std::size_t> therapist_cluster(const VoiceClusters& clusters,
                                             const std::optional<EnrolledVoice>& enrolled) {
  if (!enrolled) {
    log::warn(kTarget, "Diarize: no enrollment present, using Speaker A/B/… fallback");
    return std::nullopt;
  }
  const std::size_t k = clusters.k;
  // Empty clusters keep -1, the lowest possible cosine, so they stay in the list for the log but
  // cannot reach the threshold.
  std::vector<float> sims(k, -1.0f);
  for (std::size_t c = 0; c < k; ++c) {
    if (clusters.centroids[c]) {
      sims[c] = cosine_similarity(*clusters.centroids[c], enrolled->embedding);
    }
  }
  std::size_t best = 0;
  for (std::size_t c = 1; c < k; ++c) {
    // "Not less" rather than "greater" means that a tie goes to the later cluster: similarities
    // 0.7 and 0.7 pick cluster 1. The total order gives NaN a fixed place too, so the outcome does
    // not depend on unordered comparisons.
    if (!speaker_id::total_order_less(sims[c], sims[best])) best = c;
  }
  std::vector<std::string> shown;
  for (float s : sims) shown.push_back(fmt::format("{:.3f}", s));
  log::warn(kTarget, "Diarize: therapist sims per cluster=[{}] → best=cluster{} sim={:.3f}",
            fmt::join(shown, ", "), best, sims[best]);
  // Written as a negated >= because every ordered comparison with NaN is false; a plain "< 0.5f"
  // would let NaN through as a match. Exactly 0.5 is accepted.
  if (!(sims[best] >= 0.5f)) {  // NaN included
    log::warn(kTarget,
              "Diarize: no cluster matched therapist above 0.5 threshold (best={:.3f}), using "
              "Speaker A/B/… fallback",
              sims[best]);
    return std::nullopt;
  }
  // Still a match, only a weak one: 0.55 is returned as the therapist with this warning, 0.65
  // without it.
  if (sims[best] <= 0.6f) {
    log::warn(kTarget,
              "Diarize: therapist match is marginal (sim={:.3f}, just over 0.5) — weak/stale "
              "enrollment, consider re-enrolling under session conditions",
              sims[best]);
  }
  return best;
}

// Ghost clusters: a voice heard once is more likely a stray segment of a real speaker, so its
// member joins the nearest cluster of two or more. The therapist's cluster is kept whatever its
// size.
void collapse_ghost_clusters(VoiceClusters& clusters,
                             const std::vector<std::vector<float>>& vectors,
                             std::optional<std::size_t> therapist) {
  // The decisions read sizes, members and centroids, which stay unchanged throughout, so the order
  // in which clusters are visited does not affect where a member goes.
  const std::size_t k = clusters.k;
  std::size_t collapsed = 0;
  for (std::size_t j = 0; j < k; ++j) {
    // An unset therapist compares unequal to every j, so without a match no cluster is spared. An
    // empty cluster also gets past this test; it has no member to move but may still be counted in
    // the log.
    if (clusters.sizes[j] >= 2 || therapist == j) continue;
    std::vector<std::size_t> targets;
    for (std::size_t t = 0; t < k; ++t) {
      // The therapist's cluster is a valid target when it has two or more members. A size of at
      // least two also guarantees that the centroid dereferenced below is set.
      if (t != j && clusters.sizes[t] >= 2) targets.push_back(t);
    }
    // With sizes 1 and 1 there is nothing to merge into, so both voices stay apart.
    if (targets.empty()) continue;
    for (std::size_t m : clusters.members[j]) {
      std::size_t best = targets[0];
      float best_d = speaker_id::cosine_distance(vectors[m], *clusters.centroids[best]);
      for (std::size_t t : targets) {
        const float d = speaker_id::cosine_distance(vectors[m], *clusters.centroids[t]);
        // Strictly less, so between equally near targets the lowest cluster number wins.
        if (d < best_d) {
          best = t;
          best_d = d;
        }
      }
      // Cluster j keeps its number and its place in the name list; after this no segment points to
      // it.
      clusters.labels[m] = best;
    }
    ++collapsed;
  }
  if (collapsed > 0) {
    log::warn(kTarget, "Diarize: collapsed {} ghost cluster(s) (members < {})", collapsed, 2);
  }
}

// Each pair is shown once: k=3 gives 0~1, 0~2 and 1~2, without pairs that involve an empty
// cluster. The centroids are those from before the collapse, so a ghost cluster still appears
// here.
void log_pairwise_cosines(const VoiceClusters& clusters) {
  std::vector<std::string> pairs;
  for (std::size_t a = 0; a < clusters.k; ++a) {
    for (std::size_t b = a + 1; b < clusters.k; ++b) {
      if (clusters.centroids[a] && clusters.centroids[b]) {
        pairs.push_back(fmt::format("{}~{}={:.3f}", a, b,
                                    cosine_similarity(*clusters.centroids[a],
                                                      *clusters.centroids[b])));
      }
    }
  }
  log::warn(kTarget, "Diarize: pairwise cluster cosines [{}]", fmt::join(pairs, ", "));
}

// Each cluster's name: Speaker A, B, … without a therapist; with one, the enrolled label for
// the therapist and the others named by the session type in the order they first speak.
std::vector<std::string> cluster_names(std::size_t k, std::optional<std::size_t> therapist,
                                       const std::optional<EnrolledVoice>& enrolled,
                                       std::span<const std::optional<std::size_t>> cluster_of,
                                       std::string_view session_type) {
  std::vector<std::string> names;
  for (std::size_t c = 0; c < k; ++c) names.push_back(default_speaker_name(c));
  // A therapist is found only when there is an enrolled voice, so enrolled can be dereferenced
  // here. A caller passing one without the other would break that.
  if (therapist) {
    names[*therapist] = enrolled->label;
    // The first segment in which each cluster speaks. It stays unset for a cluster that the
    // collapse emptied; segments without an embedding are skipped, as they have no cluster of
    // their own.
    std::vector<std::optional<std::size_t>> first(k);
    for (std::size_t s = 0; s < cluster_of.size(); ++s) {
      if (cluster_of[s] && !first[*cluster_of[s]]) first[*cluster_of[s]] = s;
    }
    std::vector<std::size_t> others;
    for (std::size_t c = 0; c < k; ++c) {
      if (c != *therapist) others.push_back(c);
    }
    // Clusters that never speak go last, in their numeric order, so a collapsed ghost cannot take
    // "Patient" or "Partner 1" from a real speaker. With therapist 1 and first segments 4, 0 and 2
    // for clusters 0, 1 and 2, the others come out as 2, 0.
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
      if (!first[a]) return false;
      return !first[b] || *first[a] < *first[b];
    });
    if (session_type_from(session_type) == SessionType::Couples) {
      for (std::size_t i = 0; i < others.size(); ++i) {
        names[others[i]] = fmt::format("Partner {}", i + 1);
      }
    } else if (!others.empty()) {
      // Only the first other voice to speak is renamed. Further ones keep their letter: with
      // therapist 0 and cluster 1 speaking before cluster 2, the names are the enrolled label,
      // "Patient" and "Speaker C".
      names[others[0]] = "Patient";
    }
  }
  log::warn(kTarget, "Diarize: final labels per cluster (session_type={}) = {}", session_type,
            names);
  return names;
}

}  // namespace

// Gives one label per segment, in segment order. The therapist is sought before the collapse,
// which must know the cluster to spare, and the names come after it, since they depend on the
// final labels. Each embedding's segment_index must be below segment_count, as it is used as a
// position.
std::vector<std::string> mixed_segment_labels(std::span<const SegmentEmbedding> embeddings,
                                              std::size_t segment_count,
                                              const std::optional<EnrolledVoice>& stored_voice,
                                              std::uint32_t num_speakers,
                                              std::string_view session_type) {
  if (embeddings.empty()) return std::vector<std::string>(segment_count, "Speaker A");
  // The first embedding's length stands for all of them.
  const std::optional<EnrolledVoice> enrolled =
      comparable_enrollment(stored_voice, embeddings[0].embedding.size());

  std::vector<std::vector<float>> vectors;
  vectors.reserve(embeddings.size());
  for (const auto& e : embeddings) vectors.push_back(e.embedding);
  VoiceClusters clusters = cluster_voices(vectors, num_speakers, enrolled);
  const std::optional<std::size_t> therapist = therapist_cluster(clusters, enrolled);
  collapse_ghost_clusters(clusters, vectors, therapist);
  log_pairwise_cosines(clusters);

  std::vector<std::optional<std::size_t>> cluster_of(segment_count);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    cluster_of[embeddings[i].segment_index] = clusters.labels[i];
  }
  const std::vector<std::string> names =
      cluster_names(clusters.k, therapist, enrolled, cluster_of, session_type);

  // A segment without an embedding takes the speaker of the one before it.
  std::vector<std::string> segment_labels;
  // Segments before the first embedded one have no predecessor, so they go to the therapist, or to
  // cluster 0 without one. With therapist 0 and clusters none, 1, none, 0, the segments resolve to
  // 0, 1, 1, 0.
  std::size_t prior = therapist.value_or(0);
  for (std::size_t s = 0; s < segment_count; ++s) {
    const std::size_t c = cluster_of[s].value_or(prior);
    prior = c;
    segment_labels.push_back(c < clusters.k ? names[c] : "Speaker A");
  }
  return segment_labels;
}

std::expected<std::vector<TranscriptTurn>, std::string> diarize_mix(
    const EmbeddingSettings& settings, const std::optional<EnrolledVoice>& enrolled,
    std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type) {
  // With no timed segments there is nothing to embed, so the turns come from the transcript text
  // alone.
  if (segments.empty()) return parse_transcript_turns(transcript_text);
  auto embedded = segment_embedding(settings, samples, sample_rate, segments);
  if (!embedded) return std::unexpected(std::move(embedded.error()));
  return turns_from_embeddings(*embedded, segments, enrolled, transcript_text, num_speakers,
                               session_type);
}

// Works from embeddings already made, so labelling needs neither the audio nor the model settings.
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
  // Falls back on the speakers written in the text; going on would label every segment "Speaker
  // A".
  if (embeddings.empty()) return parse_transcript_turns(transcript_text);
  return build_turns_from_labels(
      segments,
      mixed_segment_labels(embeddings, segments.size(), enrolled, num_speakers, session_type));
}

std::expected<std::vector<TranscriptTurn>, std::string> diarize_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments, std::string_view transcript_text,
    std::uint32_t num_speakers, std::string_view session_type, const EmbeddingProgress& progress,
    const KnownEmbeddings* known) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  auto settings = embedding_settings(*app_data);
  // The settings borrow the job runner and the known embeddings by pointer, so both must outlive
  // the diarize_mix call below.
  settings.jobs = &app.jobs();
  settings.on_progress = progress;
  settings.known = known;
  auto enrolled = load_enrollment(db);
  // A failed read of the enrollment ends the call before any audio is embedded.
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  return diarize_mix(settings, *enrolled, samples, sample_rate, segments, transcript_text,
                     num_speakers, session_type);
}

}  // namespace tess
