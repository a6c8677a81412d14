// The two partners on the far end of a couples session, told apart by their voices.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "lib/log.hpp"
#include "speaker_id/diarize.hpp"
#include "speaker_id/internal.hpp"
#include "util/util.hpp"
#include "util/tuning.hpp"

namespace tess {

using speaker_id::kTarget;

namespace {

// Without a precision, to_chars writes the fewest digits that read back as the same float, and the
// fixed format rules out an exponent: 0.1f becomes "0.1".
std::string plain_float(float v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buffer, end);
}

// The embeddings' lines for diagnosis. They describe voices, so they are written only inside the
// app-data folder (beside the rest of the practice's data), never wherever the variable points.
void dump_far_end_embeddings(const std::filesystem::path& app_data,
                             std::span<const SegmentEmbedding> embeddings) {
  const auto target = process_tuning().dump_far_end_embedding;
  if (!target) return;
  std::error_code ec;
  // Both paths are resolved before they are compared, so ".." parts and links count by where they
  // lead. The weak form accepts a dump file that does not exist yet.
  const auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(*target, ec), ec);
  const auto root = std::filesystem::weakly_canonical(app_data, ec);
  // Under root /data/app, the path /data/app/x.txt gives "x.txt" and passes; /data/other/x.txt
  // gives "../other/x.txt" and is refused, as is ".", the folder itself.
  const auto relative = path.lexically_relative(root);
  if (ec || relative.empty() || *relative.begin() == ".." || relative == ".") {
    log::warn(kTarget, "TESSARINE_DUMP_FAREND_EMB write failed: {}",
              "the path lies outside the app-data folder");
    return;
  }
  std::string text;
  for (const auto& e : embeddings) {
    // One line per embedding: segment 3 with values 0.5 and -1 is written as 3, a tab, then
    // 0.5,-1.
    text += fmt::format("{}\t", e.segment_index);
    for (std::size_t i = 0; i < e.embedding.size(); ++i) {
      if (i > 0) text += ',';
      text += plain_float(e.embedding[i]);
    }
    text += '\n';
  }
  if (auto written = write_file_bytes(path, text); !written) {
    log::warn(kTarget, "TESSARINE_DUMP_FAREND_EMB write failed: {}", written.error().message());
  }
}

}  // namespace

// Maps each segment_index to cluster 0 or 1. A segment missing from the map has no vote of its
// own, and name_partners gives it the partner speaking at that point. One embedding cannot be
// split, so it goes to cluster 0.
ClusterMap cluster_far_end(std::span<const SegmentEmbedding> embeddings) {
  ClusterMap map;
  if (embeddings.empty()) return map;
  if (embeddings.size() == 1) {
    map[embeddings[0].segment_index] = 0;
    return map;
  }
  std::vector<std::vector<float>> vectors;
  for (const auto& e : embeddings) vectors.push_back(e.embedding);
  // No seed is given, so the numbers 0 and 1 say nothing about who is who; name_partners settles
  // that by order of speech.
  const auto labels = kmeans_cluster(vectors, 2, std::nullopt);

  std::vector<std::vector<std::size_t>> members(2);
  for (std::size_t i = 0; i < labels.size(); ++i) members[labels[i]].push_back(i);
  // The numbers of the clusters that have members. Sizes and centroids run parallel to this list,
  // so centroids[i] belongs to clusters[i].
  std::vector<std::size_t> clusters;
  std::vector<std::size_t> sizes;
  for (std::size_t c = 0; c < 2; ++c) {
    if (!members[c].empty()) {
      clusters.push_back(c);
      sizes.push_back(members[c].size());
    }
  }
  log::warn(kTarget, "Diarize[split]: far-end clustering ({}) k={} sizes={}", "k-means", 2, sizes);

  std::vector<std::vector<float>> centroids;
  for (std::size_t c : clusters) {
    centroids.push_back(speaker_id::mean_vector(vectors, members[c], vectors[0].size()));
  }
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    for (std::size_t j = i + 1; j < clusters.size(); ++j) {
      pairs.push_back(fmt::format("{}~{}={:.3f}", clusters[i], clusters[j],
                                  cosine_similarity(centroids[i], centroids[j])));
    }
  }
  log::warn(kTarget, "Diarize[split]: far-end pairwise cosines [{}]", fmt::join(pairs, ", "));

  const auto threshold = process_tuning().partner_ambiguity;
  // Both clusters must have members: only then are there two centroids to compare, with their
  // positions equal to the cluster numbers.
  if (threshold && clusters.size() == 2) {
    std::size_t withheld = 0;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      // How much closer the voice is to one partner than to the other. Similarities 0.81 and 0.78
      // give a gap of about 0.03, which a threshold of 0.05 withholds; a gap equal to the
      // threshold is kept.
      const float gap = std::abs(cosine_similarity(vectors[i], centroids[1]) -
                                 cosine_similarity(vectors[i], centroids[0]));
      if (*threshold > gap) {
        ++withheld;
      } else {
        map[embeddings[i].segment_index] = labels[i];
      }
    }
    log::warn(kTarget, "Diarize[split]: ambiguity gate {} withheld {} of {} far-end votes",
              *threshold, withheld, vectors.size());
    return map;
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) map[embeddings[i].segment_index] = labels[i];
  return map;
}

// Gives a short run of one partner to the partner heard on both sides of it. Only far-end segments
// with a cluster take part, so therapist segments and withheld votes in between do not break a
// run. Entries of the map are changed in place; none are added.
void smooth_partners(std::span<const TimedSegment> segments, std::span<const std::size_t> far_items,
                     ClusterMap& clusters, std::int64_t min_run_cs) {
  std::vector<std::size_t> items;
  for (std::size_t item : far_items) {
    if (clusters.contains(item)) items.push_back(item);
  }
  // A run can flip only between two others, which takes at least three segments.
  if (items.size() <= 2) return;
  std::size_t flipped = 0;
  // A flip joins three runs into one, so the runs are rebuilt after each. Every flip lowers their
  // number, which ends the loop.
  for (bool again = true; again;) {
    again = false;
    struct Run {
      std::size_t cluster, first, last;  // positions in items, inclusive
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t c = clusters[items[i]];
      if (!runs.empty() && runs.back().cluster == c) {
        runs.back().last = i;
      } else {
        runs.push_back(Run{c, i, i});
      }
    }
    // The first and last runs have a neighbour on one side only and never flip. Going from the
    // left decides between competing runs: in long 0, short 1, short 0, long 1, the second run
    // becomes 0 and the last stays 1.
    for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
      if (runs[r - 1].cluster != runs[r + 1].cluster) continue;
      std::int64_t speech = 0;
      for (std::size_t i = runs[r].first; i <= runs[r].last; ++i) {
        // Only the segments' own time counts, not the pauses between them: segments of 40 and 50
        // cs make 90, which flips under a minimum of 100 but stays under 90.
        speech += segments[items[i]].end_cs - segments[items[i]].start_cs;
      }
      if (speech >= min_run_cs) continue;
      for (std::size_t i = runs[r].first; i <= runs[r].last; ++i) {
        clusters[items[i]] = runs[r - 1].cluster;
      }
      flipped += runs[r].last - runs[r].first + 1;
      again = true;
      break;
    }
  }
  if (flipped > 0) {
    log::warn(kTarget, "Diarize[split]: partner smoothing (min_run {}cs) flipped {} segment(s)",
              min_run_cs, flipped);
  }
}

// Numbers the partners by who speaks first, whatever their cluster numbers. The result runs
// parallel to far_items, which assign_partners relies on.
std::vector<std::string> name_partners(std::span<const std::size_t> far_items,
                                       const ClusterMap& clusters) {
  std::vector<std::size_t> order;
  for (std::size_t item : far_items) {
    const auto found = clusters.find(item);
    if (found != clusters.end() &&
        std::find(order.begin(), order.end(), found->second) == order.end()) {
      order.push_back(found->second);
    }
  }
  std::vector<std::string> names;
  // Holds the partner last heard, for segments without a cluster; those before the first known
  // voice get "Partner 1". Clusters 1, none, 0 give Partner 1, Partner 1, Partner 2.
  std::string current = "Partner 1";
  for (std::size_t item : far_items) {
    const auto found = clusters.find(item);
    if (found != clusters.end()) {
      const auto position = std::find(order.begin(), order.end(), found->second) - order.begin();
      current = fmt::format("Partner {}", position + 1);
    }
    names.push_back(current);
  }
  return names;
}

// Names every segment of a split recording: far-end segments are embedded, clustered, optionally
// smoothed and then named, and the rest are the therapist's.
std::expected<std::vector<std::string>, std::string> assign_partners(
    const EmbeddingSettings& settings, std::span<const float> mic, std::span<const float> far,
    std::uint32_t sample_rate, std::span<const TimedSegment> segments,
    std::span<const LaneTag> lane_tags) {
  std::vector<std::size_t> far_items;
  // Stops at the shorter list, so a segment without a lane tag is not treated as far-end.
  for (std::size_t i = 0; i < segments.size() && i < lane_tags.size(); ++i) {
    if (lane_tags[i] == LaneTag::Far) far_items.push_back(i);
  }

  std::vector<float> mixed;
  std::span<const float> source = far;
  if (process_tuning().far_end_embedding_mix) {
    log::warn(kTarget,
              "Diarize[split]: TESSARINE_FAREND_EMB=mix — far-end embeddings from summed mix");
    // The sum is cut to the shorter lane and clamped to the sample range: 0.7 + 0.6 gives 1.0. The
    // buffer is declared outside this block because source keeps pointing into it.
    mixed.resize(std::min(mic.size(), far.size()));
    for (std::size_t i = 0; i < mixed.size(); ++i)
      mixed[i] = std::clamp(mic[i] + far[i], -1.0f, 1.0f);
    source = mixed;
  }

  std::vector<TimedSegment> far_segments;
  for (std::size_t i : far_items) far_segments.push_back(segments[i]);
  auto embedded = segment_embedding(settings, source, sample_rate, far_segments);
  if (!embedded) return std::unexpected(std::move(embedded.error()));
  // Keyed by the segment's place in the whole transcript, not among the far-end segments.
  for (auto& e : *embedded) e.segment_index = far_items[e.segment_index];

  // The app-data folder holds the speaker-models folder that holds the model.
  dump_far_end_embeddings(settings.model_path.parent_path().parent_path(), *embedded);

  ClusterMap clusters;
  if (process_tuning().far_end_run_level) {
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t i : far_items) {
      if (!runs.empty()) {
        const std::size_t last = runs.back().back();
        // A run continues only when no other segment lies between and the pause is at most 300 cs:
        // an end at 500 and a start at 800 join, a start at 801 opens a new run.
        if (i == last + 1 && segments[i].start_cs - segments[last].end_cs < 301) {
          runs.back().push_back(i);
          continue;
        }
      }
      runs.push_back({i});
    }
    log::warn(kTarget, "Diarize[split]: run-level embeddings — {} far-end segments → {} runs",
              far_items.size(), runs.size());
    std::vector<TimedSegment> run_segments;
    for (const auto& run : runs) {
      // Spans from the first segment's start to the last one's end, pauses included.
      run_segments.push_back(
          TimedSegment{segments[run.front()].start_cs, segments[run.back()].end_cs, ""});
    }
    auto run_embedded = segment_embedding(settings, source, sample_rate, run_segments);
    if (!run_embedded) return std::unexpected(std::move(run_embedded.error()));
    // Here the keys are positions in runs, not transcript segments, so each run's vote is spread
    // over its members. A run without a vote leaves all its segments out of the map.
    for (const auto& [run, cluster] : cluster_far_end(*run_embedded)) {
      for (std::size_t i : runs[run]) clusters[i] = cluster;
    }
  } else {
    clusters = cluster_far_end(*embedded);
  }

  // Must come before the naming, since a flip can change which partner is heard first.
  if (const auto min_run = process_tuning().partner_smooth_cs) {
    smooth_partners(segments, far_items, clusters, *min_run);
  }

  // Therapist is the default; only the far-end positions are overwritten below.
  std::vector<std::string> names(segments.size(), "Therapist");
  const auto partner_names = name_partners(far_items, clusters);
  for (std::size_t i = 0; i < far_items.size(); ++i) names[far_items[i]] = partner_names[i];
  return names;
}

}  // namespace tess
