// The pure parts of speaker labelling on small hand-made vectors, lanes and segments.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "speaker_id/diarize.hpp"
#include "support/scoped_env.hpp"
#include "support/audio_fixtures.hpp"

namespace tess {
namespace {

using testing::EnvOverride;
using Labels = std::vector<std::string>;

TimedSegment seg(std::int64_t start, std::int64_t end, std::string text = "") {
  return {start, end, std::move(text)};
}

// ---- Turn building ----------------------------------------------------------------------------

TEST(BuildTurns, NeighboursOfOneLabelMerge) {
  const std::vector<TimedSegment> segments = {seg(0, 100, " hello "), seg(100, 200, "there "),
                                              seg(200, 300, "yes"), seg(300, 400, "so")};
  const Labels labels = {"A", "A", "B", "A"};
  const auto turns = build_turns_from_labels(segments, labels);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0], (TranscriptTurn{"A", "hello there", 0, 200}));
  EXPECT_EQ(turns[1], (TranscriptTurn{"B", "yes", 200, 300}));
  EXPECT_EQ(turns[2], (TranscriptTurn{"A", "so", 300, 400}));
}

TEST(BuildTurns, MissingLabelsAreSpeakerAAndCaseCounts) {
  const std::vector<TimedSegment> segments = {seg(0, 10, "one"), seg(10, 20, "two"),
                                              seg(20, 30, "three")};
  const Labels one = {"Speaker A"};
  const auto merged = build_turns_from_labels(segments, one);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], (TranscriptTurn{"Speaker A", "one two three", 0, 30}));

  const Labels cased = {"Therapist", "therapist"};
  EXPECT_EQ(build_turns_from_labels(std::span(segments).first(2), cased).size(), 2u);
  EXPECT_TRUE(build_turns_from_labels({}, cased).empty());
}

// ---- Clustering -------------------------------------------------------------------------------

TEST(KMeans, Cases) {
  using Points = std::vector<std::vector<float>>;
  using Ids = std::vector<std::size_t>;
  const struct {
    const char* name;
    Points points;
    std::size_t k;
    std::optional<std::vector<float>> seed;
    Ids expected;
  } cases[] = {
      {"no points", {}, 2, std::nullopt, {}},
      {"k of 0", {{1, 0}}, 0, std::nullopt, {}},
      {"one point", {{1, 0}}, 3, std::nullopt, {0}},
      // Both seeds are point 0 and ties go to the lower index: the second cluster stays empty.
      {"identical points", {{1, 1}, {1, 1}, {1, 1}}, 2, std::nullopt, {0, 0, 0}},
      {"two groups",
       {{1, 0.1f}, {0.1f, 1}, {1, 0}, {0, 1}, {0.9f, 0.2f}},
       2,
       std::nullopt,
       {0, 1, 0, 1, 0}},
      // k above the number of points acts as the number of points.
      {"k above points", {{1, 0}, {0, 1}}, 5, std::nullopt, {0, 1}},
      // The seed holds cluster 0: the group nearest to it is cluster 0 even when it comes second.
      {"seeded",
       {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}},
       2,
       std::vector<float>{0, 1},
       {1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kmeans_cluster(c.points, c.k, c.seed), c.expected) << c.name;
  }
}

// ---- Mixed-recording naming -------------------------------------------------------------------

// Voice vectors along three axes (a fourth stays free for the enrolled voice's own direction);
// slightly different copies stand for one voice's segments.
std::vector<float> voice(int axis, float wobble = 0.0f) {
  std::vector<float> v = {0.05f, 0.05f, 0.05f, 0.0f};
  v[axis] = 1.0f;
  v[(axis + 1) % 3] += wobble;
  return v;
}

std::vector<SegmentEmbedding> embeddings(const std::vector<std::pair<std::size_t, int>>& items) {
  std::vector<SegmentEmbedding> out;
  for (const auto& [segment, axis] : items) {
    out.push_back({segment, voice(axis, 0.01f * static_cast<float>(segment % 3))});
  }
  return out;
}

EnrolledVoice enrolled(std::vector<float> v) {
  return {"Therapist", std::move(v), "2026-01-01 10:00:00"};
}

TEST(MixedLabels, NamesFollowTheEnrolledVoiceAndSessionType) {
  // Voice 0 speaks segments 1 and 3, voice 1 segments 0, 2 and 4.
  const auto two = embeddings({{0, 1}, {1, 0}, {2, 1}, {3, 0}, {4, 1}});
  const auto three = embeddings({{0, 2}, {1, 0}, {2, 1}, {3, 2}, {4, 1}, {5, 0}});
  // An enrolled voice at about this similarity with voice 0's cluster (and near none of the
  // others).
  auto at_similarity = [](float sim) {
    return std::vector<float>{sim, 0.0f, 0.0f, std::sqrt(1.0f - sim * sim)};
  };
  const struct {
    const char* name;
    std::vector<SegmentEmbedding> embeddings;
    std::size_t segments;
    std::optional<EnrolledVoice> voice;
    std::uint32_t speakers;
    const char* session_type;
    Labels expected;
  } cases[] = {
      // Segment 5 has no embedding and inherits the speaker before it.
      {"matched individual",
       two,
       6,
       enrolled(voice(0)),
       2,
       "individual",
       {"Patient", "Therapist", "Patient", "Therapist", "Patient", "Patient"}},
      {"no enrollment",
       two,
       5,
       std::nullopt,
       2,
       "individual",
       {"Speaker A", "Speaker B", "Speaker A", "Speaker B", "Speaker A"}},
      // Just under the threshold nothing is matched; the seed still holds cluster 0.
      {"similarity 0.49",
       two,
       5,
       enrolled(at_similarity(0.49f)),
       2,
       "individual",
       {"Speaker B", "Speaker A", "Speaker B", "Speaker A", "Speaker B"}},
      {"similarity 0.55",
       two,
       5,
       enrolled(at_similarity(0.55f)),
       2,
       "individual",
       {"Patient", "Therapist", "Patient", "Therapist", "Patient"}},
      {"voice of another model",
       two,
       5,
       enrolled({1, 0, 0, 0, 0}),
       2,
       "individual",
       {"Speaker A", "Speaker B", "Speaker A", "Speaker B", "Speaker A"}},
      {"couples",
       three,
       6,
       enrolled(voice(0)),
       3,
       "couples",
       {"Partner 1", "Therapist", "Partner 2", "Partner 1", "Partner 2", "Therapist"}},
      {"group: only the first other is Patient",
       three,
       6,
       enrolled(voice(0)),
       3,
       "group",
       {"Patient", "Therapist", "Speaker B", "Patient", "Speaker B", "Therapist"}},
      // A lone segment beside two real clusters joins the nearer one.
      {"ghost collapsed",
       embeddings({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 2}}),
       5,
       std::nullopt,
       3,
       "individual",
       {"Speaker A", "Speaker B", "Speaker A", "Speaker B", "Speaker A"}},
      {"no speakers expected",
       two,
       5,
       std::nullopt,
       0,
       "individual",
       {"Speaker A", "Speaker A", "Speaker A", "Speaker A", "Speaker A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mixed_segment_labels(c.embeddings, c.segments, c.voice, c.speakers, c.session_type),
              c.expected)
        << c.name;
  }
}

TEST(MixedLabels, SegmentsBeforeTheFirstEmbeddingTakeTheTherapist) {
  const auto e = embeddings({{2, 1}, {3, 0}, {4, 1}, {5, 0}});
  EXPECT_EQ(mixed_segment_labels(e, 6, enrolled(voice(0)), 2, "individual"),
            (Labels{"Therapist", "Therapist", "Patient", "Therapist", "Patient", "Therapist"}));
}

TEST(MixedLabels, LaterClustersShareSpeakerZ) {
  std::vector<SegmentEmbedding> many;
  for (std::size_t i = 0; i < 28; ++i) {
    std::vector<float> v(28, 0.0f);
    v[i] = 1.0f;
    many.push_back({i, v});
  }
  const auto labels = mixed_segment_labels(many, 28, std::nullopt, 28, "individual");
  // 28 clusters: "Speaker A" to "Speaker Y" once each, the last three all "Speaker Z".
  std::map<std::string, int> count;
  for (const auto& l : labels) ++count[l];
  EXPECT_EQ(count.size(), 26u);
  EXPECT_EQ(count["Speaker A"], 1);
  EXPECT_EQ(count["Speaker Y"], 1);
  EXPECT_EQ(count["Speaker Z"], 3);
}

// ---- Cross-talk split -------------------------------------------------------------------------

// Pieces of one word each, 50 cs apart from `start`.
std::vector<TimedSegment> words(std::int64_t start, const std::vector<std::string>& texts) {
  std::vector<TimedSegment> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto at = start + 50 * static_cast<std::int64_t>(i);
    out.push_back(seg(at, at + 50, texts[i]));
  }
  return out;
}

TEST(CrossTalk, CutsAtSubstantialOtherTurns) {
  const std::vector<std::string> text = {" I", " went", " home,", " then", " we", " talked"};
  const std::vector<TimedSegment> turn = {seg(0, 300, "I went home, then we talked")};
  const TokenPieces pieces = {words(0, text)};
  const struct {
    const char* name;
    std::vector<TimedSegment> other;
    std::vector<TimedSegment> expected;
  } cases[] = {
      // The comma 10 cs before the boundary is the cut.
      {"after the clause",
       {seg(160, 400, "and what happened after that")},
       {seg(0, 150, "I went home,"), seg(150, 300, "then we talked")}},
      {"short word, short time: no boundary", {seg(160, 310, "mm")}, {turn[0]}},
      {"short word lasting 200 cs",
       {seg(160, 360, "mm")},
       {seg(0, 150, "I went home,"), seg(150, 300, "then we talked")}},
      {"too near the start", {seg(20, 400, "one two three four five")}, {turn[0]}},
      {"too near the end", {seg(280, 600, "one two three four five")}, {turn[0]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_turns_at_cross_talk(turn, pieces, c.other), c.expected) << c.name;
  }
}

TEST(CrossTalk, PrefersTheLastPunctuationInTheWindowAndKeepsWords) {
  // The piece ending 40 cs before t has a comma, the one ending 60 cs after it a full stop.
  const std::vector<TimedSegment> pieces = {seg(0, 50, " Well"),    seg(50, 100, " yes,"),
                                            seg(100, 150, " fine"), seg(150, 200, " okay."),
                                            seg(200, 250, " And"),  seg(250, 300, " then")};
  const std::vector<TimedSegment> turn = {seg(0, 300, "Well yes, fine okay. And then")};
  const std::vector<TimedSegment> other = {seg(140, 500, "one two three four five")};
  EXPECT_EQ(
      split_turns_at_cross_talk(turn, {pieces}, other),
      (std::vector<TimedSegment>{seg(0, 200, "Well yes, fine okay."), seg(200, 300, "And then")}));

  // A cut that would leave one word on a side is refused, as is one before an apostrophe.
  const std::vector<TimedSegment> short_turn = {seg(0, 150, "Yes. I went")};
  const TokenPieces short_pieces = {words(0, {" Yes.", " I", " went"})};
  EXPECT_EQ(
      split_turns_at_cross_talk(short_turn, short_pieces, std::vector{seg(60, 400, "a b c d e")}),
      short_turn);
  const TokenPieces apostrophe = {words(0, {" we", " can", "'t", " go", " now", " please"})};
  const std::vector<TimedSegment> apostrophe_turn = {seg(0, 300, "we can't go now please")};
  EXPECT_EQ(split_turns_at_cross_talk(apostrophe_turn, apostrophe,
                                      std::vector{seg(90, 400, "a b c d e")}),
            apostrophe_turn);
  // Nor is one before a piece without a letter or digit of any script.
  const TokenPieces mark = {words(0, {" I", " went", " home,", " \u2e2e", " we", " talked"})};
  const std::vector<TimedSegment> mark_turn = {seg(0, 300, "I went home, \u2e2e we talked")};
  EXPECT_EQ(split_turns_at_cross_talk(mark_turn, mark,
                                      std::vector{seg(160, 400, "and what happened after that")}),
            mark_turn);
  // Without pieces nothing can be cut.
  EXPECT_EQ(split_turns_at_cross_talk(turn, {}, other), turn);
}

TEST(CountWords, LettersOrDigitsMakeAWord) {
  const struct {
    const char* text;
    std::size_t words;
  } cases[] = {
      {"", 0},     {"  - ... !", 0}, {"one two", 2}, {"it's 42 — ok", 3}, {"café\u00a0naïve", 2},
      {"— – …", 0},
      // Marks of other scripts and symbols outside the punctuation blocks are no words; letters
      // and digits of any script are.
      {"\u061f \u0964 \u2e2e \U0001d11e", 0}, {"\u65e5\u672c \u0628\u0627\u0628 \u0968", 3}};
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

// ---- Lanes ------------------------------------------------------------------------------------

using testing::kSpeechRate;

// A lane of `seconds` seconds with a steady tone of `level` over [from_s, to_s).
std::vector<float> lane(float seconds, std::vector<std::tuple<float, float, float>> spans) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kSpeechRate), 0.0f);
  for (const auto& [from, to, level] : spans) {
    for (auto i = static_cast<std::size_t>(from * kSpeechRate); i < static_cast<std::size_t>(to * kSpeechRate);
         ++i) {
      out[i] = (i % 2 == 0 ? level : -level);
    }
  }
  return out;
}

TEST(LaneAttribution, NormalisedLevelsDecide) {
  const std::vector<TimedSegment> segments = {seg(0, 100), seg(100, 200), seg(200, 300),
                                              seg(300, 400), seg(900, 1000)};
  const struct {
    const char* name;
    std::vector<float> mic, far;
    std::vector<LaneTag> expected;
  } cases[] = {
      // The far lane is 10 dB quieter, yet its speech is its own.
      {"gain imbalance",
       lane(5, {{0, 1, 0.3f}, {2, 3, 0.3f}, {1, 2, 0.03f}}),
       lane(5, {{1, 2, 0.095f}, {3, 4, 0.095f}}),
       {LaneTag::Near, LaneTag::Far, LaneTag::Near, LaneTag::Far, LaneTag::Far}},
      // Equal normalised levels go to the near end; silence on both to the far end.
      {"equal and silent",
       lane(5, {{0, 4, 0.2f}}),
       lane(5, {{0, 4, 0.2f}}),
       {LaneTag::Near, LaneTag::Near, LaneTag::Near, LaneTag::Near, LaneTag::Far}},
      // A lane of digital silence has the level 1.0: raw RMS against the other's normalised one.
      {"silent far lane",
       lane(5, {{0, 1, 0.2f}}),
       std::vector<float>(5 * kSpeechRate, 0.0f),
       {LaneTag::Near, LaneTag::Far, LaneTag::Far, LaneTag::Far, LaneTag::Far}},
      // Times beyond a lane's end read as silence on that lane.
      {"short far lane",
       lane(10, {{9, 10, 0.2f}}),
       lane(2, {{0, 2, 0.2f}}),
       {LaneTag::Far, LaneTag::Far, LaneTag::Far, LaneTag::Far, LaneTag::Near}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attribute_segment_lanes(c.mic, c.far, kSpeechRate, segments, 0.8f), c.expected) << c.name;
  }
}

TEST(LaneAttribution, SpeechLevelIsTheLoudVoicedChunk) {
  EXPECT_EQ(lane_speech_level(std::vector<float>(kSpeechRate, 0.0f), kSpeechRate), 1.0f);
  // Ten half-second chunks at 0.1 … 1.0: the value at index 9 of the sorted list.
  std::vector<float> steps;
  for (int i = 1; i <= 10; ++i) steps.insert(steps.end(), kSpeechRate / 2, 0.1f * static_cast<float>(i));
  EXPECT_NEAR(lane_speech_level(steps, kSpeechRate), 1.0f, 1e-5f);
  const auto levels = voiced_chunks(std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f, 1e-5f}, 2);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0], 0.5f, 1e-6f);
}

TEST(LaneSmoothing, ShortRunsTakeANeighboursTag) {
  using enum LaneTag;
  const struct {
    const char* name;
    std::vector<std::int64_t> durations;
    std::vector<LaneTag> tags, expected;
  } cases[] = {
      {"short between equals", {200, 30, 200}, {Near, Far, Near}, {Near, Near, Near}},
      {"short at the start", {30, 500}, {Far, Near}, {Near, Near}},
      // The 30 cs run joins the near runs around it; the 20 cs run then sits between near (200)
      // and far (300) and takes the longer neighbour's tag.
      {"chained", {200, 30, 20, 300}, {Near, Far, Near, Far}, {Near, Near, Far, Far}},
      {"nothing short", {100, 100}, {Near, Far}, {Near, Far}},
  };
  for (const auto& c : cases) {
    std::vector<TimedSegment> segments;
    std::int64_t at = 0;
    for (auto d : c.durations) {
      segments.push_back(seg(at, at + d));
      at += d;
    }
    auto tags = c.tags;
    smooth_lane_tags(segments, tags, 60);
    EXPECT_EQ(tags, c.expected) << c.name;
  }
}

// ---- Mixed segments of a split recording ------------------------------------------------------

TEST(SplitMixedSegments, RunsShorterThanTheMinimumAreAbsorbed) {
  // Near speech 0 … 3 s, far speech 3 … 9 s.
  const auto mic = lane(10, {{0, 3, 0.3f}});
  const auto far = lane(10, {{3, 9, 0.3f}});
  const struct {
    const char* name;
    std::vector<TimedSegment> pieces;
    std::vector<TimedSegment> expected;
  } cases[] = {
      {"one near and one far run",
       {seg(100, 200, " so"), seg(200, 290, " yes"), seg(310, 400, " I"), seg(400, 500, " see")},
       {seg(100, 290, "so yes"), seg(310, 500, "I see")}},
      // The third piece continues the word of the second, so it stays near: far is then one
      // piece of 40 cs, shorter than 60, and the segment stays whole.
      {"contraction keeps its word's lane",
       {seg(100, 200, " we"), seg(200, 290, " can"), seg(310, 320, "'t"), seg(320, 360, " go")},
       {seg(100, 360, "we can't go")}},
      {"short near start merges into the far run",
       {seg(270, 300, " oh"), seg(300, 500, " right"), seg(500, 800, " then")},
       {seg(270, 800, "oh right then")}},
      {"one piece", {seg(100, 800, " everything")}, {seg(100, 800, "everything")}},
  };
  for (const auto& c : cases) {
    const std::vector<TimedSegment> segments = {
        seg(c.pieces.front().start_cs, c.pieces.back().end_cs, "whole")};
    auto result = split_mixed_segments(mic, far, kSpeechRate, segments, {c.pieces}, 0.8f);
    if (c.expected.size() == 1) {
      EXPECT_EQ(result, segments) << c.name;
    } else {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

TEST(SplitMixedSegments, TinyTokenAtTheStartIsClippedAtSampleZero) {
  const auto mic = lane(2, {{0, 1, 0.3f}});
  const auto far = lane(2, {{1, 2, 0.3f}});
  const std::vector<TimedSegment> segments = {seg(0, 200, "a b")};
  const TokenPieces pieces = {{seg(0, 1, " a"), seg(120, 200, " b")}};
  EnvOverride min_run("TESSARINE_REFINE_MIN_RUN_CS", "0");
  EXPECT_EQ(split_mixed_segments(mic, far, kSpeechRate, segments, pieces, 0.8f),
            (std::vector<TimedSegment>{seg(0, 1, "a"), seg(120, 200, "b")}));
}

TEST(SplitTuning, EnvironmentValues) {
  const struct {
    const char* margin;
    float expected_margin;
    const char* run;
    std::int64_t expected_run;
  } cases[] = {{nullptr, 0.8f, nullptr, 60}, {"letters", 0.8f, "+75", 75},
               {"1.0", 1.0f, "-5", -5},      {"0.5", 0.5f, "7.5", 60},
               {"", 0.8f, "+", 60},          {"2", 2.0f, "99999999999999999999", 60}};
  for (const auto& c : cases) {
    EnvOverride margin("TESSARINE_CHANNEL_MARGIN", c.margin);
    EnvOverride run("TESSARINE_REFINE_MIN_RUN_CS", c.run);
    EXPECT_EQ(channel_margin(), c.expected_margin) << (c.margin ? c.margin : "(unset)");
    EXPECT_EQ(refine_min_run_cs(), c.expected_run) << (c.run ? c.run : "(unset)");
  }
}

// ---- Partners ---------------------------------------------------------------------------------

TEST(Partners, NamesFollowFirstAppearance) {
  const struct {
    const char* name;
    std::vector<std::size_t> items;
    ClusterMap clusters;
    Labels expected;
  } cases[] = {
      {"cluster 1 heard first",
       {3, 5, 7},
       {{3, 1}, {5, 0}, {7, 1}},
       {"Partner 1", "Partner 2", "Partner 1"}},
      {"unclustered carry the earlier name",
       {1, 2, 3, 4},
       {{2, 1}, {4, 0}},
       {"Partner 1", "Partner 1", "Partner 1", "Partner 2"}},
      {"gap after partner 2", {1, 2, 3}, {{1, 0}, {2, 1}}, {"Partner 1", "Partner 2", "Partner 2"}},
      {"nothing clustered", {1, 2}, {}, {"Partner 1", "Partner 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_partners(c.items, c.clusters), c.expected) << c.name;
}

TEST(Partners, SmoothingFlipsShortMiddleRuns) {
  const std::vector<TimedSegment> segments = {seg(0, 100), seg(100, 200), seg(200, 240),
                                              seg(240, 400)};
  const std::vector<std::size_t> items = {0, 1, 2, 3};
  ClusterMap clusters = {{0, 0}, {1, 0}, {2, 1}, {3, 0}};
  smooth_partners(segments, items, clusters, 50);
  EXPECT_EQ(clusters, (ClusterMap{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

  // A run at either end is never flipped, and two clustered items are left alone.
  ClusterMap ends = {{0, 1}, {1, 0}, {2, 0}, {3, 0}};
  smooth_partners(segments, items, ends, 500);
  EXPECT_EQ(ends, (ClusterMap{{0, 1}, {1, 0}, {2, 0}, {3, 0}}));
  ClusterMap two = {{0, 0}, {2, 1}};
  smooth_partners(segments, items, two, 500);
  EXPECT_EQ(two, (ClusterMap{{0, 0}, {2, 1}}));
}

TEST(Partners, FarEndClusteringAndTheAmbiguityGate) {
  const std::vector<SegmentEmbedding> far = {
      {2, {1, 0.1f}}, {4, {0.1f, 1}}, {6, {0.9f, 0.2f}}, {8, {0.2f, 0.9f}}};
  EXPECT_EQ(cluster_far_end(far), (ClusterMap{{2, 0}, {4, 1}, {6, 0}, {8, 1}}));
  EXPECT_EQ(cluster_far_end(std::span(far).first(1)), (ClusterMap{{2, 0}}));
  EXPECT_TRUE(cluster_far_end({}).empty());
  {
    // The gap never exceeds 2: every vote is withheld.
    EnvOverride gate("TESSARINE_PARTNER_AMBIG", "3.0");
    EXPECT_TRUE(cluster_far_end(far).empty());
  }
  for (const char* off : {"0", "-1", "x"}) {
    EnvOverride gate("TESSARINE_PARTNER_AMBIG", off);
    EXPECT_EQ(cluster_far_end(far).size(), 4u) << off;
  }
}

}  // namespace
}  // namespace tess
