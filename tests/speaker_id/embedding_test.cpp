// Speaker embeddings on the real extractor and the real CAM++ model from scripts/engines.sh.
// Without them these tests fail: the engine is what they test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "lib/jobs.hpp"
#include "speaker_id/speaker_id.hpp"
#include "util/cpu.hpp"
#include "support/audio_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::ScratchDir;

using testing::kSpeechRate;
const fs::path kModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / "campplus_cn_en_common.onnx";

// Speech of one espeak-ng voice as 16 kHz mono samples.
std::vector<float> speak(const ScratchDir& dir, const std::string& voice, int pitch,
                         const std::string& text) {
  const fs::path raw = dir / "raw.wav";
  const fs::path out = dir / "speech.wav";
  const std::string command = "espeak-ng -v " + voice + " -p " + std::to_string(pitch) + " -w '" +
                              raw.string() + "' '" + text + "' && sox -D '" + raw.string() +
                              "' -r 16000 -c 1 -b 16 '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "could not make speech with: " << command;
    return {};
  }
  auto audio = read_wav_file(out);
  if (!audio || audio->sample_rate != kSpeechRate || audio->channels != 1) {
    ADD_FAILURE() << "the generated speech is not 16 kHz mono";
    return {};
  }
  return audio->samples;
}

float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  return cosine_similarity(a, b);
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// One recording of four utterances, two by each of two voices, with a pause after each. Voice A
// is a low American male voice, voice B a female variant at a higher pitch: measured here, the
// same voice scores 0.76 to 0.94 and the two voices 0.19 to 0.36, so the thresholds below sit
// well clear of both.
class SpeakerEmbeddingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScratchDir dir;
    const std::vector<std::pair<std::string, int>> voices = {
        {"en-us", 30}, {"en-us+f3", 60}, {"en-us", 30}, {"en-us+f3", 60}};
    const std::vector<std::string> texts = {
        "The quick brown fox jumps over the lazy dog while the children play in the garden.",
        "Please call Stella and ask her to bring these things with her from the store.",
        "We talked about the week, about work and sleep, and what might help in the evenings.",
        "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack."};
    recording_ = new std::vector<float>();
    segments_ = new std::vector<TimedSegment>();
    for (std::size_t i = 0; i < voices.size(); ++i) {
      auto speech = speak(dir, voices[i].first, voices[i].second, texts[i]);
      // Utterances start on a centisecond so that segment times address them exactly.
      recording_->resize((recording_->size() + 159) / 160 * 160, 0.0f);
      const auto start_cs = static_cast<std::int64_t>(recording_->size() / 160);
      recording_->insert(recording_->end(), speech.begin(), speech.end());
      segments_->push_back({start_cs, static_cast<std::int64_t>(recording_->size() / 160), ""});
      recording_->insert(recording_->end(), kSpeechRate * 3 / 10, 0.0f);
    }
    recording_->resize((recording_->size() + 159) / 160 * 160, 0.0f);
  }
  static void TearDownTestSuite() {
    delete recording_;
    delete segments_;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kModel)) << kModel << " is missing: run scripts/engines.sh";
    ASSERT_EQ(segments_->size(), 4u);
  }

  static EmbeddingSettings settings() { return {kModel, "cpu"}; }

  static std::vector<SegmentEmbedding> embed(const std::vector<TimedSegment>& segments) {
    auto result = segment_embedding(settings(), *recording_, kSpeechRate, segments);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<SegmentEmbedding>{});
  }

  static std::vector<float> embed_one(TimedSegment segment) {
    auto result = embed({segment});
    if (result.size() != 1) {
      ADD_FAILURE() << "no embedding for " << segment.start_cs << ".." << segment.end_cs;
      return {};
    }
    return result[0].embedding;
  }

  static std::int64_t recording_end_cs() {
    return static_cast<std::int64_t>(recording_->size() / 160);
  }

  static inline std::vector<float>* recording_ = nullptr;
  static inline std::vector<TimedSegment>* segments_ = nullptr;
};

TEST_F(SpeakerEmbeddingTest, SameVoiceIsCloseAndTwoVoicesAreApart) {
  auto result = embed(*segments_);
  ASSERT_EQ(result.size(), 4u);
  for (std::size_t i = 0; i < result.size(); ++i) {
    EXPECT_EQ(result[i].segment_index, i);
    // The dimension comes from the extractor; for this model it is 192.
    EXPECT_EQ(result[i].embedding.size(), 192u);
  }
  const auto& e = result;
  const float a_a = similarity(e[0].embedding, e[2].embedding);
  const float b_b = similarity(e[1].embedding, e[3].embedding);
  const std::vector<float> across = {
      similarity(e[0].embedding, e[1].embedding), similarity(e[0].embedding, e[3].embedding),
      similarity(e[2].embedding, e[1].embedding), similarity(e[2].embedding, e[3].embedding)};
  std::cout << "same voice: " << a_a << ", " << b_b << "; across:";
  for (float s : across) std::cout << " " << s;
  std::cout << "\n";
  EXPECT_GT(a_a, 0.65f);
  EXPECT_GT(b_b, 0.65f);
  for (float s : across) EXPECT_LT(s, 0.5f);
}

// Every extractor load is costly, so each test asks for all it compares in one call.
TEST_F(SpeakerEmbeddingTest, SegmentBoundsFollowTheSamples) {
  const std::int64_t end = recording_end_cs();
  const std::int64_t first = (*segments_)[0].start_cs;
  // Indices refer to the input list; unusable segments are simply absent.
  const std::vector<TimedSegment> segments = {
      {first, first + 49, ""},       // 0: 7840 samples, under half a second
      {first, first + 50, ""},       // 1: exactly 8000 samples
      {end + 10, end + 200, ""},     // 2: starts beyond the audio
      {first + 80, first + 40, ""},  // 3: ends before it starts
      {-500, first + 100, ""},       // 4: a negative start counts from the first sample
      {end - 100, end + 500, ""},    // 5: cut at the last sample
      {0, first + 100, ""},          // 6: what 4 should be
      {end - 100, end, ""},          // 7: what 5 should be
  };
  auto result = embed(segments);
  std::vector<std::size_t> indices;
  for (const auto& r : result) indices.push_back(r.segment_index);
  ASSERT_EQ(indices, (std::vector<std::size_t>{1, 4, 5, 6, 7}));
  EXPECT_LT(max_difference(result[1].embedding, result[3].embedding), 1e-5f);
  EXPECT_LT(max_difference(result[2].embedding, result[4].embedding), 1e-5f);
}

TEST_F(SpeakerEmbeddingTest, MaxSecondsCapsEachSegment) {
  const TimedSegment whole = (*segments_)[0];
  ASSERT_GT(whole.end_cs - whole.start_cs, 450) << "the utterance should be longer than 4.5 s";
  const TimedSegment first_three_seconds{whole.start_cs, whole.start_cs + 300, ""};
  const auto uncapped = embed({whole, first_three_seconds});
  ASSERT_EQ(uncapped.size(), 2u);
  ASSERT_GT(max_difference(uncapped[0].embedding, uncapped[1].embedding), 1e-3f)
      << "the cap would not be visible";
  {
    EnvOverride cap("TESSARINE_EMB_MAX_SECS", "3");
    EXPECT_LT(max_difference(embed_one(whole), uncapped[1].embedding), 1e-5f);
  }
  for (const char* no_cap : {"0", "-2", "three"}) {
    EnvOverride cap("TESSARINE_EMB_MAX_SECS", no_cap);
    EXPECT_LT(max_difference(embed_one(whole), uncapped[0].embedding), 1e-5f)
        << "value '" << no_cap << "'";
  }
}

TEST_F(SpeakerEmbeddingTest, NoSegmentsGiveAnEmptyResult) {
  EXPECT_TRUE(embed({}).empty());
}

// Extractors side by side must give what one gives, segment for segment, with the progress
// counting every segment once; short and unusable segments stay absent as with one.
TEST_F(SpeakerEmbeddingTest, ExtractorsSideBySideGiveWhatOneGives) {
  // Second-long windows keep the extractors' work small; two windows and one too short per
  // utterance give two extractors a share each.
  std::vector<TimedSegment> segments;
  for (const auto& utterance : *segments_) {
    for (std::int64_t offset : {0, 70}) {
      segments.push_back({utterance.start_cs + offset, utterance.start_cs + offset + 100, ""});
    }
    segments.push_back({utterance.start_cs, utterance.start_cs + 30, ""});  // too short
  }
  ASSERT_GE(segments.size(), 2 * 6u);

  auto one = segment_embedding(settings(), *recording_, kSpeechRate, segments);
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), segments.size() - segments_->size());

  std::vector<std::pair<std::size_t, std::size_t>> progress;
  JobRuntime jobs;
  EmbeddingSettings side_by_side = settings();
  side_by_side.extractors = 2;
  side_by_side.jobs = &jobs;
  side_by_side.on_progress = [&](std::size_t done, std::size_t total) {
    progress.emplace_back(done, total);
  };
  auto two = segment_embedding(side_by_side, *recording_, kSpeechRate, segments);
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), one->size());
  for (std::size_t i = 0; i < one->size(); ++i) {
    EXPECT_EQ((*two)[i].segment_index, (*one)[i].segment_index);
    EXPECT_EQ((*two)[i].embedding, (*one)[i].embedding) << "segment " << (*one)[i].segment_index;
  }
  ASSERT_EQ(progress.size(), segments.size() + 1);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], std::make_pair(i, segments.size()));
  }
}

TEST(SpeakerEmbeddingModel, MissingModelFailsTheCall) {
  ScratchDir dir;
  const std::vector<float> samples(kSpeechRate, 0.1f);
  const std::vector<TimedSegment> segments = {{0, 100, ""}};
  auto result = segment_embedding({dir / "absent.onnx", "cpu"}, samples, kSpeechRate, segments);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Failed to load embedding model: model not found at " + (dir / "absent.onnx").string());
}

// Segments embedded before the call are taken as they are: with every segment known no model
// is loaded and no sample read; with one unknown the model is needed again.
TEST(SpeakerEmbeddingModel, KnownSegmentsAreTakenWithoutTheModel) {
  ScratchDir dir;
  const std::vector<TimedSegment> segments = {{0, 100, ""}, {100, 120, ""}, {150, 400, ""}};
  const KnownEmbeddings known = {
      {{0, 100}, std::vector<float>{1, 0}}, {{100, 120}, std::nullopt}, {{150, 400}, std::vector<float>{0, 1}}};
  EmbeddingSettings settings{dir / "absent.onnx", "cpu"};
  settings.known = &known;
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  settings.on_progress = [&](std::size_t done, std::size_t total) { heard.emplace_back(done, total); };
  auto result = segment_embedding(settings, {}, kSpeechRate, segments);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].segment_index, 0u);
  EXPECT_EQ((*result)[0].embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ((*result)[1].segment_index, 2u);
  EXPECT_EQ((*result)[1].embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(heard, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 3}}));

  const std::vector<TimedSegment> one_more = {{0, 100, ""}, {400, 500, ""}};
  const std::vector<float> samples(kSpeechRate * 5, 0.1f);
  auto needs_model = segment_embedding(settings, samples, kSpeechRate, one_more);
  ASSERT_FALSE(needs_model.has_value());
  EXPECT_TRUE(needs_model.error().starts_with("Failed to load embedding model: model not found"));
}

// A valid ONNX file without the extractor's metadata: handed to the extractor it crashes the
// process, so the digest check must refuse it before anything is loaded.
TEST(SpeakerEmbeddingModel, ModelWithAnotherDigestIsRefusedWithoutLoading) {
  const fs::path fixture = fs::path(TESSARINE_TEST_FIXTURES) / "speaker_id" / "no_metadata.onnx";
  ASSERT_TRUE(fs::exists(fixture));
  const std::vector<float> samples(kSpeechRate, 0.1f);
  const std::vector<TimedSegment> segments = {{0, 100, ""}};
  auto result = segment_embedding({fixture, "cpu"}, samples, kSpeechRate, segments);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to load embedding model: "));
  EXPECT_NE(result.error().find("is not the pinned speaker-embedding model"), std::string::npos)
      << result.error();
}

TEST(SpeakerEmbeddingSettings, ModelPathAndProvider) {
  const fs::path app("/data/app");
  const struct {
    const char* value;
    const char* provider;
  } cases[] = {{nullptr, "cpu"},   {"coreml", "coreml"}, {"CoreML", "cpu"},
               {"coreml ", "cpu"}, {"cuda", "cpu"},      {"", "cpu"}};
  for (const auto& c : cases) {
    EnvOverride env("TESSARINE_EMB_PROVIDER", c.value);
    const auto settings = embedding_settings(app);
    EXPECT_EQ(settings.provider, c.provider) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(settings.model_path,
              app / "speaker-models" / "wespeaker_en_voxceleb_resnet34_LM.onnx");
    EXPECT_EQ(settings.extractors, static_cast<std::uint32_t>(engine_thread_budget()));
  }
}

TEST(CosineSimilarity, Cases) {
  const struct {
    std::vector<float> a, b;
    float expected;
  } cases[] = {
      {{0.3f, -1.2f, 2.0f}, {0.3f, -1.2f, 2.0f}, 1.0f},
      {{1.0f, 2.0f}, {-1.0f, -2.0f}, -1.0f},
      {{1.0f, 0.0f}, {0.0f, 5.0f}, 0.0f},
      {{1.0f, 2.0f}, {0.0f, 0.0f}, 0.0f},
      {{}, {1.0f}, 0.0f},
      // Compared over the shorter length, normalised by the full lengths: 1 / (sqrt 2 * 1).
      {{1.0f, 0.0f, 1.0f}, {1.0f, 0.0f}, 0.70710678f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-6f);
    EXPECT_NEAR(cosine_similarity(c.b, c.a), c.expected, 1e-6f);
  }
}

}  // namespace
}  // namespace tess
