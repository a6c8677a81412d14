// Turn building, clustering and the cross-talk cut: the pure pieces every labelling path uses.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "speaker_id/diarize.hpp"
#include "speaker_id/internal.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace speaker_id {

// Turns labelled segments into speaker turns, groups voice vectors into clusters, and cuts one
// side's turns where the other side starts a real remark. The parts keep no state between calls:
// each reads the spans it is given and returns new values. The clustering compares cosine
// distances through a total order, so equal input gives equal labels even when a distance is not a
// number. The cutting needs the timed pieces of each turn, and its cut points depend on the word
// count and clause tests defined just before it. All times are in centiseconds.
bool total_order_less(float a, float b) {
  auto key = [](float v) {
    // As an example, -1.0f becomes 0xC07FFFFF and -2.0f becomes 0xBFFFFFFF, which is the smaller
    // signed number. Positive values keep their bits, and a positive NaN sorts above infinity.
    auto bits = std::bit_cast<std::int32_t>(v);
    // Negative values order backwards in their bit pattern; flipping all but the sign bit makes
    // the signed comparison follow the IEEE total order.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  return key(a) < key(b);
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return 1.0f - cosine_similarity(a, b);
}

// The member list must not be empty, or the division yields NaN; kmeans_cluster skips empty
// clusters for this reason. A point shorter than dim still counts in the divisor: [2, 4] and an
// empty point give [1, 2].
std::vector<float> mean_vector(std::span<const std::vector<float>> points,
                               std::span<const std::size_t> members, std::size_t dim) {
  std::vector<float> mean(dim, 0.0f);
  for (std::size_t m : members) {
    const auto& p = points[m];
    for (std::size_t i = 0; i < std::min(dim, p.size()); ++i) mean[i] += p[i];
  }
  const auto count = static_cast<float>(members.size());
  for (float& v : mean) v /= count;
  return mean;
}

std::string concat_trimmed(std::span<const TimedSegment> pieces) {
  std::string text;
  for (const auto& p : pieces) text += p.text;
  return std::string(trim_whitespace(text));
}

}  // namespace speaker_id

// Merges only neighbours with the same label: A, A, B, A gives three turns. The segments are taken
// in the order given, and a merged turn runs from its first segment's start to its last one's end.
std::vector<TranscriptTurn> build_turns_from_labels(std::span<const TimedSegment> segments,
                                                    std::span<const std::string> labels) {
  std::vector<TranscriptTurn> turns;
  static const std::string kUnlabelled = "Speaker A";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& label = i < labels.size() ? labels[i] : kUnlabelled;
    const auto text = trim_whitespace(segments[i].text);
    if (!turns.empty() && turns.back().speaker == label) {
      auto& turn = turns.back();
      turn.text += ' ';
      turn.text += text;
      turn.end_cs = segments[i].end_cs;
    } else {
      turns.push_back(
          TranscriptTurn{label, std::string(text), segments[i].start_cs, segments[i].end_cs});
    }
  }
  // An empty segment text leaves a blank at the end of the merged text.
  for (auto& turn : turns) turn.text = std::string(trim_whitespace(turn.text));
  return turns;
}

// Returns one label per point, below the smaller of k and the number of points. A seed becomes the
// first centroid, so cluster 0 grows from it.
std::vector<std::size_t> kmeans_cluster(std::span<const std::vector<float>> points, std::size_t k,
                                        const std::optional<std::vector<float>>& seed) {
  using speaker_id::cosine_distance;
  if (points.empty() || k == 0) return {};
  const std::size_t n = points.size();
  const std::size_t kp = std::min(k, n);
  const std::size_t dim = points[0].size();

  std::vector<std::vector<float>> centroids;
  centroids.push_back(seed ? *seed : points[0]);
  // Deterministic seeding: each further centroid sits at the next quantile of the distance mass.
  while (centroids.size() < kp) {
    const std::size_t c = centroids.size();
    std::vector<float> nearest(n);
    float total = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      float d = std::numeric_limits<float>::infinity();
      if (points[i].empty()) {
        // An empty vector has no direction, so it gets the fixed distance of vectors at right
        // angles.
        d = 1.0f;
      } else {
        // std::fmin ignores a NaN operand, so one undefined distance does not spoil the minimum.
        for (const auto& centroid : centroids)
          d = std::fmin(d, cosine_distance(points[i], centroid));
      }
      nearest[i] = d;
      total += d;
    }
    // With kp 2 and distances 0, 0.2, 0.9, 0.9 the total is 2.0 and the target 1.0. Subtracting in
    // turn leaves 1.0, 0.8, then -0.1, so point 2 is chosen.
    float target = total * (static_cast<float>(c) / static_cast<float>(kp));
    // The last point stands in when rounding or a NaN keeps the target above zero.
    std::size_t chosen = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      target -= nearest[i];
      if (target <= 0.0f) {
        chosen = i;
        break;
      }
    }
    centroids.push_back(points[chosen]);
  }

  std::vector<std::size_t> labels(n, 0);
  for (int pass = 0; pass < 50; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      if (kp > 1) {
        float best_d = cosine_distance(points[i], centroids[0]);
        for (std::size_t c = 1; c < kp; ++c) {
          const float d = cosine_distance(points[i], centroids[c]);
          // The comparison is strict, so a tie stays with the lower cluster number.
          if (speaker_id::total_order_less(d, best_d)) {
            best = c;
            best_d = d;
          }
        }
      }
      if (labels[i] != best) changed = true;
      labels[i] = best;
    }
    if (!changed) break;
    for (std::size_t c = 0; c < kp; ++c) {
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] == c) members.push_back(i);
      }
      // A cluster that lost all its points keeps its old centroid and may win points again in a
      // later pass.
      if (!members.empty()) centroids[c] = speaker_id::mean_vector(points, members, dim);
    }
  }
  return labels;
}

// A word holds at least one letter or digit of any script (Unicode's alphabetic or numeric).
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_token = false;
  bool has_word_char = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_lossy_at(text, i);  // a stray byte is an ordinary character
    if (is_unicode_whitespace(d.c)) {
      // A run of bare punctuation is no word: "well - ok" counts 2.
      if (in_token && has_word_char) ++words;
      in_token = has_word_char = false;
    } else {
      in_token = true;
      has_word_char = has_word_char || is_unicode_alnum(d.c);
    }
    i += d.len;
  }
  if (in_token && has_word_char) ++words;
  return words;
}

namespace {

// Testing the last byte is enough, because the bytes of a multi-byte UTF-8 character never equal
// an ASCII mark.
bool ends_clause(std::string_view text) {
  const auto t = trim_whitespace(text);
  return !t.empty() && std::string_view(".!?,:;").find(t.back()) != std::string_view::npos;
}

// A leading apostrophe marks the rest of a contraction such as "'s", which must stay with the word
// before it.
bool starts_cleanly(std::string_view text) {
  const auto t = trim_whitespace(text);
  if (t.empty() || t.front() == '\'') return false;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = decode_utf8_lossy_at(t, i);
    if (is_unicode_alnum(d.c)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

// The pieces at index i belong to the turn at index i. The other side's turns only supply cut
// times and are not returned. A turn without a usable cut is copied with its own text, while a cut
// turn's text is rebuilt from its pieces.
std::vector<TimedSegment> split_turns_at_cross_talk(std::span<const TimedSegment> turns,
                                                    const TokenPieces& pieces,
                                                    std::span<const TimedSegment> other_turns) {
  std::vector<std::int64_t> boundaries;
  for (const auto& other : other_turns) {
    // Short replies do not cut: three words lasting 150 cs are passed over, while four words, or
    // any text lasting 200 cs, count.
    if (count_words(other.text) > 3 || other.end_cs - other.start_cs >= 200) {
      boundaries.push_back(other.start_cs);
    }
  }

  std::vector<TimedSegment> result;
  for (std::size_t ti = 0; ti < turns.size(); ++ti) {
    const auto& turn = turns[ti];
    std::vector<std::int64_t> candidates;
    for (auto b : boundaries) {
      // A turn from 1000 to 2000 accepts boundaries from 1031 to 1969, which avoids slivers at its
      // ends.
      if (turn.start_cs + 30 < b && b < turn.end_cs - 30) candidates.push_back(b);
    }
    // The cut search only moves forward through the pieces, so the times must ascend.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const std::span<const TimedSegment> p = ti < pieces.size()
                                                ? std::span<const TimedSegment>(pieces[ti])
                                                : std::span<const TimedSegment>();
    const std::size_t h = p.size();
    if (candidates.empty() || h < 2) {
      result.push_back(turn);
      continue;
    }

    std::size_t prev = 0;
    std::vector<std::size_t> cuts;
    for (auto t : candidates) {
      // Without punctuation nearby the cut falls before the first piece that starts after the
      // boundary.
      std::size_t m = prev;
      while (m < h && p[m].start_cs <= t) ++m;
      // The last piece ending a sentence or clause within 100 cs of the boundary.
      std::optional<std::size_t> punctuated;
      std::size_t j = prev;
      while (j < h && p[j].end_cs < t - 100) ++j;
      // The latest match wins: for a boundary at 1500, clause ends at 1420 and 1590 put the cut
      // after the second.
      for (; j < h && p[j].end_cs <= t + 100; ++j) {
        if (ends_clause(p[j].text)) punctuated = j;
      }
      const std::size_t v = punctuated ? *punctuated + 1 : m;
      // The cut index is the first piece of the right side, so these two cases would leave one
      // side empty.
      if (v <= prev || v >= h) continue;
      if (!starts_cleanly(p[v].text)) continue;
      const auto left = speaker_id::concat_trimmed(p.subspan(prev, v - prev));
      const auto right = speaker_id::concat_trimmed(p.subspan(v));
      // Both sides need two words. The right side may be cut again later, but then its first part
      // is checked as that cut's left side.
      if (count_words(left) <= 1 || count_words(right) <= 1) continue;
      cuts.push_back(v);
      prev = v;
    }
    if (cuts.empty()) {
      result.push_back(turn);
      continue;
    }

    std::int64_t part_start = turn.start_cs;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      const auto part = p.subspan(from, cut - from);
      // Each part starts where the one before it ended, and the limit keeps a piece that runs past
      // the turn from stretching it.
      const std::int64_t end = std::min(part.back().end_cs, turn.end_cs);
      result.push_back(TimedSegment{part_start, end, speaker_id::concat_trimmed(part)});
      part_start = end;
      from = cut;
    }
    result.push_back(
        TimedSegment{part_start, turn.end_cs, speaker_id::concat_trimmed(p.subspan(from))});
  }
  return result;
}

}  // namespace tess
