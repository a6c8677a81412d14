// The real whisper.cpp engine with the real speech and voice-activity models.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "transcription/transcription.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

using testing::engine_file;
using testing::espeak_speech;
using testing::ScratchDir;
using testing::word_error_rate;

using testing::kSpeechRate;

const std::string kEngineSpoken =
    "The client described a difficult week at work and trouble sleeping. We talked about "
    "breathing exercises and a short walk every evening. She agreed to keep a journal until "
    "our next session.";

std::string joined(const DecodeResult& result) {
  std::string text;
  for (const auto& s : result.segments) text += s.text + " ";
  return text;
}

struct ModelCase {
  const char* file;
  double max_wer;
};

class SpeechModel : public ::testing::TestWithParam<ModelCase> {};

// The chunk decode parameters transcribe synthetic speech with few word errors (tiny.en mishears
// about one word in five of this text, base about one in twenty);
// times are centiseconds shifted by the offset, and token pieces keep only text tokens.
TEST_P(SpeechModel, TranscribesSpokenTextWithinTheErrorRate) {
  ScratchDir dir;
  // A little slower than espeak-ng's default rate, nearer to a person talking in a session.
  const auto samples = espeak_speech(dir.path(), kEngineSpoken, {"-v", "en-us", "-s", "150"});
  ASSERT_GT(samples.size(), kSpeechRate * 5);
  auto model = WhisperModel::load(engine_file(std::string("models/") + GetParam().file));
  ASSERT_TRUE(model.has_value()) << model.error();

  const std::uint64_t offset_cs = 1000;
  auto result = decode_samples(*model, samples, offset_cs, {.n_threads = 2, .token_timing = true});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_FALSE(result->segments.empty());
  EXPECT_LE(word_error_rate(kEngineSpoken, joined(*result)), GetParam().max_wer) << joined(*result);

  const auto duration_cs = static_cast<std::int64_t>(samples.size() * 100 / kSpeechRate);
  ASSERT_EQ(result->token_pieces.size(), result->segments.size());
  for (std::size_t i = 0; i < result->segments.size(); ++i) {
    const auto& s = result->segments[i];
    EXPECT_GE(s.start_cs, 1000);
    EXPECT_LE(s.start_cs, s.end_cs);
    EXPECT_LE(s.end_cs, 1000 + duration_cs + 100);
    EXPECT_EQ(s.text, std::string(trim_whitespace(s.text)));
    ASSERT_FALSE(result->token_pieces[i].empty());
    std::string from_pieces;
    for (const auto& piece : result->token_pieces[i]) {
      EXPECT_FALSE(piece.text.starts_with("[_") || piece.text.starts_with("<|")) << piece.text;
      EXPECT_GE(piece.start_cs, s.start_cs);
      from_pieces += piece.text;
    }
    EXPECT_EQ(std::string(trim_whitespace(from_pieces)), s.text);
  }
}

INSTANTIATE_TEST_SUITE_P(RealModels, SpeechModel,
                         ::testing::Values(ModelCase{"ggml-tiny.en.bin", 0.3},
                                           ModelCase{"ggml-base.bin", 0.15}),
                         [](const auto& info) {
                           return std::string(info.param.file[5] == 't' ? "TinyEn" : "Base");
                         });

TEST(WhisperModel, RefusesAFileThatIsNotAModel) {
  ScratchDir dir;
  testing::write_bytes(dir / "bogus.bin", std::string(4096, 'x'));
  auto model = WhisperModel::load(dir / "bogus.bin");
  ASSERT_FALSE(model.has_value());
  EXPECT_NE(model.error().find("bogus.bin"), std::string::npos);
  EXPECT_FALSE(WhisperModel::load(dir / "absent.bin").has_value());
}

class SileroDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_silero_vad(engine_file("models/ggml-silero-v6.2.0.bin"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    vad_.emplace(std::move(*loaded));
  }
  std::optional<SileroVad> vad_;
};

// Speech between two seconds of digital silence on each side is found where it is: the spans
// come back in seconds (whisper.cpp reports centiseconds) and cover most of the speech.
TEST_F(SileroDetection, FindsTheSpeechWhereItIs) {
  ScratchDir dir;
  const auto speech = espeak_speech(dir.path(), kEngineSpoken);
  ASSERT_FALSE(speech.empty());
  std::vector<float> samples(2 * kSpeechRate, 0.0f);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.insert(samples.end(), 2 * kSpeechRate, 0.0f);
  const double speech_end = 2.0 + static_cast<double>(speech.size()) / kSpeechRate;

  auto spans = vad_speech_spans(*vad_, samples);
  ASSERT_TRUE(spans.has_value()) << spans.error();
  ASSERT_FALSE(spans->empty());
  double covered = 0;
  for (const auto& span : *spans) {
    EXPECT_GE(span.start_s, 1.5);
    EXPECT_LE(span.end_s, speech_end + 0.5);
    EXPECT_LT(span.start_s, span.end_s);
    covered += span.end_s - span.start_s;
  }
  EXPECT_LT(spans->front().start_s, 3.0);
  EXPECT_GT(covered, 0.6 * (speech_end - 2.0));
  EXPECT_TRUE(vad_has_speech(*vad_, samples));
}

TEST_F(SileroDetection, FindsNoSpeechInSilenceOrNoise) {
  const std::vector<float> silence(10 * kSpeechRate, 0.0f);
  std::vector<float> noise(10 * kSpeechRate);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (auto& x : noise) x = uniform(rng);
  const auto hum = testing::tones(kSpeechRate, 10.0, {50.0}, 0.3f);

  const std::vector<float>* cases[] = {&silence, &noise, &hum};
  for (const auto* samples : cases) {
    auto spans = vad_speech_spans(*vad_, *samples);
    ASSERT_TRUE(spans.has_value()) << spans.error();
    EXPECT_TRUE(spans->empty()) << spans->size() << " spans, first at " << spans->front().start_s;
    EXPECT_FALSE(vad_has_speech(*vad_, *samples));
  }
}

TEST(SileroVad, RefusesAFileThatIsNotAModel) {
  ScratchDir dir;
  testing::write_bytes(dir / "bogus.bin", std::string(4096, 'x'));
  auto vad = load_silero_vad(dir / "bogus.bin");
  ASSERT_FALSE(vad.has_value());
  EXPECT_TRUE(vad.error().starts_with("cannot load Silero VAD model: ")) << vad.error();
  auto not_utf8 = load_silero_vad(dir / std::string("\xff\xfe.bin"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), "VAD model path is not UTF-8");
}

}  // namespace
}  // namespace tess

namespace tess {
namespace {

// Whisper may mark a speaker turn on a segment whose text is blank; the decode drops the
// segment but not the turn, so the speaker-marked text keeps every change of speaker.
TEST(SpeakerTurns, ATurnMarkedOnABlankSegmentIsKept) {
  struct Segment {
    std::string text;  // "" for a blank segment whisper produced
    bool turn;
  };
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"turn on a kept segment", {{"Hello there.", true}, {"Hi.", false}},
       "[Speaker A] Hello there. \n[Speaker B] Hi."},
      {"turn on a blank between", {{"Hello there.", false}, {"", true}, {"Hi.", false}},
       "[Speaker A] Hello there. \n[Speaker B] Hi."},
      {"turn on a blank first", {{"", true}, {"Hi.", false}}, "[Speaker A] \n[Speaker B] Hi."},
      {"two blanks, two turns",
       {{"One.", false}, {"", true}, {"Two.", false}, {"", true}, {"Three.", false}},
       "[Speaker A] One. \n[Speaker B] Two. \n[Speaker A] Three."},
      {"blank without a turn", {{"One.", false}, {"", false}, {"Two.", false}},
       "[Speaker A] One. Two."},
  };
  for (const auto& c : cases) {
    DecodeResult result;
    for (const auto& s : c.segments) {
      result.raw_segments++;
      if (s.text.empty()) {
        keep_blank_speaker_turn(result, s.turn);
        continue;
      }
      result.segments.push_back({0, 0, s.text});
      result.token_pieces.emplace_back();
      result.speaker_turn_next.push_back(s.turn);
    }
    EXPECT_EQ(tdrz_text(result, std::vector<bool>(result.segments.size(), false)), c.text)
        << c.what;
  }
}

// whisper.cpp says why a state could not be made only in its log: that reason is the error,
// once; without one, the plain phrase.
TEST(WhisperState, TheErrorIsWhispersOwnReasonOnce) {
  EXPECT_EQ(whisper_state_error("whisper_init_state: failed to allocate memory for the KV cache\n"),
            "whisper_init_state: failed to allocate memory for the KV cache");
  EXPECT_EQ(whisper_state_error(""), "cannot create whisper state");
  EXPECT_EQ(whisper_state_error("  \n"), "cannot create whisper state");
}

}  // namespace
}  // namespace tess
