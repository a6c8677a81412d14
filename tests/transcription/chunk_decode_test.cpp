// The gates in front of a live chunk's decode, the voice-activity set-up, and chunk offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

const fs::path kVadModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / std::string(kVadModelFile);
using testing::kTinyModel;

TEST(ChunkOffset, IsTheStartSampleInCentisecondsAtTheChunksRate) {
  struct Case {
    std::uint64_t start;
    std::uint32_t rate;
    std::uint64_t cs;
  };
  // The offset is start * 100 / rate, rounded down: 159 samples at 16000 are 0.99 and give 0, 160
  // give 1, and 47999 at 48000 are 99.99 and give 99.
  const Case cases[] = {
      {441000, 44100, 1000}, {0, 16000, 0}, {159, 16000, 0}, {160, 16000, 1}, {47999, 48000, 99}};
  for (const auto& c : cases) EXPECT_EQ(chunk_offset_cs(c.start, c.rate), c.cs) << c.start;
}

TEST(VadSetupOrder, DetectionNeedsTheExactSwitchAndAVerifiedModel) {
  testing::TempDir dir;
  const fs::path corrupt = dir.path() / "silero.bin";
  ASSERT_TRUE(write_file_bytes(corrupt, "not the pinned model").has_value());
  struct Case {
    const char* flag;
    const char* model;  // TESSARINE_WHISPER_VAD_MODEL
    bool enabled;
    std::string log_line;
  };
  // The cases keep only pointers into these strings, so the strings must live until the loop is
  // done.
  const std::string corrupt_path = corrupt.string();
  const std::string good_path = testing::engine_file("models/" + std::string(kVadModelFile));
  const std::string missing_path = (dir.path() / "absent.bin").string();
  // Only "1" turns detection on; "true" and "yes" do not, even with a good model. The last two
  // cases have the switch right and fail on the model, each with its own log line.
  const Case cases[] = {
      {nullptr, good_path.c_str(), false, "Whisper VAD (Silero): disabled"},
      {"true", good_path.c_str(), false, "Whisper VAD (Silero): disabled"},
      {"yes", good_path.c_str(), false, "Whisper VAD (Silero): disabled"},
      {"1", good_path.c_str(), true, "Whisper VAD (Silero): enabled"},
      // The resources might hold a good copy; a named file that fails its check still wins.
      {"1", corrupt_path.c_str(), false, "— running without VAD"},
      {"1", missing_path.c_str(), false, "Whisper VAD (Silero): model not found (looked in ["},
  };
  testing::TestApp t;
  for (const auto& c : cases) {
    testing::CapturedLog log;
    // Both overrides last for one round, so no case sees the values of the one before. A null flag
    // stands for an unset variable.
    EnvOverride flag("TESSARINE_WHISPER_VAD", c.flag);
    EnvOverride model("TESSARINE_WHISPER_VAD_MODEL", c.model);
    auto setup = configure_whisper_vad(t.app());
    EXPECT_EQ(setup.has_value(), c.enabled) << (c.flag ? c.flag : "unset") << " " << c.model;
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    if (setup) {
      EXPECT_EQ(setup->model, fs::path(c.model));
      // A fresh set-up starts its counters at zero.
      EXPECT_EQ(setup->stats->runs.load(), 0u);
    }
  }
}

// Both models are loaded once and shared by the tests of this suite. They are static because the
// suite hooks are, and optional so that the tear-down can release them before static objects are
// destroyed.
class ChunkGates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = WhisperModel::load(kTinyModel);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    model_.emplace(std::move(*loaded));
    auto vad = load_silero_vad(kVadModel);
    ASSERT_TRUE(vad.has_value()) << vad.error();
    vad_.emplace(std::move(*vad));
  }
  static void TearDownTestSuite() {
    model_.reset();
    vad_.reset();
  }
  static inline std::optional<WhisperModel> model_;
  static inline std::optional<SileroVad> vad_;
};

// A tone whose loudest half-second has exactly this RMS.
std::vector<float> tone_at_rms(std::size_t n, double rms) {
  // A sine's RMS is its peak divided by the root of two, so the peak is rms * 1.414, about 0.00297
  // for 0.0021. Half a second holds 220 full cycles of 440 Hz, so the RMS is the same in each such
  // window.
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(rms * std::sqrt(2.0) * std::sin(2 * M_PI * 440.0 * i / 16000.0));
  }
  return out;
}

TEST_F(ChunkGates, ShortOrQuietChunksNeverReachTheDetectorOrTheModel) {
  // Each refused chunk fails one gate only: 511 samples are loud enough but too short, and two
  // seconds at 0.0019 are long enough but too quiet. The run counter shows that the detector was
  // not asked.
  VadStats stats;
  EXPECT_FALSE(
      decode_chunk(*model_, &*vad_, &stats, std::vector<float>(511, 0.3f), 0, false, false));
  EXPECT_FALSE(decode_chunk(*model_, &*vad_, &stats, tone_at_rms(32000, 0.0019), 0, false, false));
  EXPECT_EQ(stats.runs.load(), 0u);
  // At the floor the chunk passes the loudness gate and reaches the detector.
  EXPECT_FALSE(decode_chunk(*model_, &*vad_, &stats, tone_at_rms(32000, 0.0021), 0, false, false));
  EXPECT_EQ(stats.runs.load(), 1u);
  // A run that finds no speech is counted in both numbers, and the chunk is not decoded.
  EXPECT_EQ(stats.silent.load(), 1u) << "a steady tone is no speech";
}

TEST_F(ChunkGates, SpeechIsDecodedWithAbsoluteTimesAndAlignedTokenPieces) {
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(dir.path(), "We talked about the garden and the dog.");
  VadStats stats;
  std::string failure;
  // The offset of 1000 centiseconds puts the chunk ten seconds into the recording, so a time below
  // 1000 would mean that it was not added. The first flag asks for token pieces.
  auto decoded = decode_chunk(*model_, &*vad_, &stats, speech, 1000, true, false, &failure);
  ASSERT_TRUE(decoded.has_value()) << failure;
  EXPECT_TRUE(failure.empty());
  EXPECT_EQ(stats.runs.load(), 1u);
  EXPECT_EQ(stats.silent.load(), 0u);
  ASSERT_EQ(decoded->token_pieces.size(), decoded->segments.size());
  for (std::size_t i = 0; i < decoded->segments.size(); ++i) {
    EXPECT_GE(decoded->segments[i].start_cs, 1000);
    EXPECT_FALSE(decoded->token_pieces[i].empty());
    for (const auto& token : decoded->token_pieces[i]) {
      // The model's own markers, such as times and control tokens, must not appear among the
      // pieces.
      EXPECT_FALSE(token.text.starts_with("[_") || token.text.starts_with("<|")) << token.text;
      EXPECT_GE(token.start_cs, 1000);
    }
  }
  // Mixed chunks carry no token pieces unless the stream refinement asks for them, yet one
  // (empty) list per segment all the same.
  auto plain = decode_chunk(*model_, nullptr, nullptr, speech, 0, false, false);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->token_pieces.size(), plain->segments.size());
  for (const auto& list : plain->token_pieces) EXPECT_TRUE(list.empty());
  // Set after the models were loaded and still effective, so the variable is not read at load
  // time. The flags are the same as above; only this changes the result.
  EnvOverride refine("TESSARINE_STREAM_REFINE", "1");
  auto refined = decode_chunk(*model_, nullptr, nullptr, speech, 0, false, false);
  ASSERT_TRUE(refined.has_value());
  EXPECT_FALSE(refined->token_pieces.front().empty());
}

}  // namespace
}  // namespace tess
