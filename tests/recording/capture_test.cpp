// The microphone callback, its resampler and the shared level and far-end values, driven block
// by block without a sound server.
#include "recording/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/audio_fixtures.hpp"
#include "support/services_app.hpp"
#include "support/test_app.hpp"
#include "util/tuning.hpp"

namespace tess::testing {
namespace {

class MicCallbackTest : public ::testing::Test {
 protected:
  MicCallbackState make(std::uint16_t channels, std::uint32_t rate, bool with_lane = true,
                        bool with_writer = false) {
    MicCallbackState::Config c;
    c.app = &t.app();
    if (with_lane) {
      lane = std::make_shared<ChunkBuffer>(rate);
      c.primary_lane = lane;
    }
    if (with_writer) {
      auto w = AudioFileWriter::create(dir / "rec.m4a", rate, 1);
      EXPECT_TRUE(w.has_value());
      writer = std::make_shared<SharedWriter>(std::move(*w));
      c.writer = writer;
    }
    c.activity = activity = std::make_shared<CaptureActivity>(rate);
    c.paused = paused;
    c.channels = channels;
    c.sample_rate = rate;
    return MicCallbackState(std::move(c));
  }
  std::vector<float> lane_samples() {
    auto d = lane->data.lock();
    return (*d)->samples;
  }
  std::vector<float> levels() {
    std::vector<float> out;
    for (const auto& e : t.events().events()) {
      if (e.name == "recording-level") out.push_back(e.payload["level"].get<float>());
    }
    return out;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : t.events().events()) n += e.name == name;
    return n;
  }

  TestApp t;
  ScratchDir dir;
  std::shared_ptr<ChunkBuffer> lane;
  std::shared_ptr<SharedWriter> writer;
  std::shared_ptr<CaptureActivity> activity;
  SharedFlag paused = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(MicCallbackTest, StereoFramesFoldToTheirMeanAndAPartFrameCountsByTheFullWidth) {
  auto mic = make(2, 48000);
  const std::vector<float> block{0.5f, 0.3f, -0.2f, 0.2f, 0.6f};
  mic.on_mic_data(block);
  const auto got = lane_samples();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FLOAT_EQ(got[0], 0.4f);
  EXPECT_FLOAT_EQ(got[1], 0.0f);
  EXPECT_FLOAT_EQ(got[2], 0.3f);
  EXPECT_EQ(activity->mic_samples.load(), 3u);
}

TEST_F(MicCallbackTest, APausedBlockChangesNothing) {
  auto mic = make(1, 44100, true, true);
  paused->store(true);
  const auto loud = tones(44100, 0.1, {440.0});
  mic.on_mic_data(loud);
  EXPECT_TRUE(lane_samples().empty());
  EXPECT_EQ(activity->mic_samples.load(), 0u);
  EXPECT_EQ(count("recording-level"), 0u);
  paused->store(false);
  mic.on_mic_data(loud);
  EXPECT_EQ(lane_samples().size(), loud.size());
  EXPECT_EQ(activity->mic_samples.load(), loud.size());
  EXPECT_EQ(activity->mic_voiced_samples.load(), loud.size());
}

TEST_F(MicCallbackTest, LevelFollowsTheBlocksRms) {
  auto mic = make(1, 48000);
  // Blocks of 100 ms: each is longer than the meter's window and is reported.
  mic.on_mic_data(std::vector<float>(4800, 1.0f));  // full scale
  mic.on_mic_data(std::vector<float>(4800, 0.1f));  // RMS 0.1
  mic.on_mic_data(std::vector<float>{});            // empty: adds no time
  mic.on_mic_data(std::vector<float>(4800, 0.0f));  // silence
  const auto got = levels();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 1.0f, 1e-6);
  EXPECT_NEAR(got[1], std::log10(1.9f), 1e-4);
  EXPECT_EQ(got[2], 0.0f);
  // The payload carries the float's own short form.
  EXPECT_EQ(level_payload(0.25f).dump(), R"({"level":0.25})");
  EXPECT_EQ(level_payload(std::numeric_limits<float>::quiet_NaN()).dump(), R"({"level":null})");
}

TEST_F(MicCallbackTest, LevelEventsKeepToTheMetersRateAndCarryTheLoudestOfTheirWindow) {
  // The sound server's pace: 384-frame blocks, 125 a second at 48 kHz, for two seconds.
  auto mic = make(1, 48000, false);
  for (int i = 0; i < 250; ++i) {
    const float amplitude = i == 101 ? 1.0f : 0.01f;  // one loud block inside a window
    mic.on_mic_data(std::vector<float>(384, amplitude));
  }
  const auto got = levels();
  EXPECT_GE(got.size(), 2u * kLevelEventsPerSecond - 1);
  EXPECT_LE(got.size(), 2u * kLevelEventsPerSecond + 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](float l) { return l > 0.99f; }), 1);
}

TEST(LevelThrottle, ReportsTheFirstBlockAtOnceAndOneLevelPerWindowWhateverTheBlockSize) {
  struct Case {
    std::size_t block;
    int blocks;
    std::size_t expected;
  };
  // At 48 kHz a window is 1600 samples.
  const Case cases[] = {
      {1600, 10, 10},  // one window per block
      {800, 10, 6},    // the first, then every second block
      {48000, 3, 3},   // a long block is one report, not a backlog
      {1, 1601, 2},    // the first sample, then the window's end
      {0, 5, 1},       // empty blocks add no time
  };
  for (const auto& c : cases) {
    LevelThrottle throttle(48000);
    std::size_t reported = 0;
    for (int i = 0; i < c.blocks; ++i) reported += throttle.offer(0.5f, c.block).has_value();
    EXPECT_EQ(reported, c.expected) << c.block << " x " << c.blocks;
  }
  LevelThrottle throttle(48000);
  ASSERT_TRUE(throttle.offer(0.1f, 1).has_value());
  EXPECT_FALSE(throttle.offer(0.9f, 800).has_value());
  EXPECT_EQ(throttle.offer(0.2f, 800), 0.9f);  // the peak of the window, not the last block
  EXPECT_FALSE(throttle.offer(std::numeric_limits<float>::quiet_NaN(), 800).has_value());
  auto nan = throttle.offer(0.3f, 800);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST_F(MicCallbackTest, DigitalSilenceWarnsOncePerRunAfterFifteenSeconds) {
  CapturedLog log;
  auto mic = make(1, 48000, false);
  const std::vector<float> silent(48000, 0.0f);
  for (int i = 0; i < 15; ++i) mic.on_mic_data(silent);  // exactly 720000: not yet
  EXPECT_EQ(count("mic-quiet-warning"), 0u);
  mic.on_mic_data(std::vector<float>(1, 0.0f));
  EXPECT_EQ(count("mic-quiet-warning"), 1u);
  for (int i = 0; i < 20; ++i) mic.on_mic_data(silent);
  EXPECT_EQ(count("mic-quiet-warning"), 1u);
  // An empty block neither resets nor grows the run; a sound re-arms the warning.
  mic.on_mic_data(std::vector<float>{});
  mic.on_mic_data(std::vector<float>(480, 0.01f));
  for (int i = 0; i < 15; ++i) mic.on_mic_data(silent);
  EXPECT_EQ(count("mic-quiet-warning"), 1u);
  mic.on_mic_data(silent);
  EXPECT_EQ(count("mic-quiet-warning"), 2u);
  EXPECT_NE(log.text().find("Mic digitally silent for 15s (RMS < 1e-5)"), std::string::npos);
  EXPECT_EQ(log.text().find("Mic floor"), std::string::npos);  // 51 s so far
  for (int i = 0; i < 9; ++i) mic.on_mic_data(silent);
  // Sixty seconds of audio close the floor window with its quiet minimum.
  EXPECT_NE(log.text().find("Mic floor (60s window): min RMS 0.000000"), std::string::npos);
}

TEST_F(MicCallbackTest, WriteErrorsAreCountedAndOnlyTheFirstIsLogged) {
  CapturedLog log;
  auto mic = make(1, 48000, false, true);
  const auto block = tones(48000, 0.05, {300.0});
  mic.on_mic_data(block);
  {
    // A spent writer left in its slot refuses every write, as a full disk would.
    auto slot = writer->writer.lock();
    ASSERT_TRUE(std::move(***slot).finalize().has_value());
  }
  for (int i = 0; i < 3; ++i) mic.on_mic_data(block);
  EXPECT_EQ(writer->write_errors.load(), 3u);
  const auto text = log.text();
  const auto first = text.find("Recording file write failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Recording file write failed", first + 1), std::string::npos);
  // Meters and counters go on regardless.
  EXPECT_EQ(count("recording-level"), 4u);
}

TEST_F(MicCallbackTest, AFinalizedWriterIsSkippedWithoutAnError) {
  auto mic = make(1, 48000, false, true);
  {
    auto slot = writer->writer.lock();
    (*slot)->reset();
  }
  mic.on_mic_data(tones(48000, 0.05, {300.0}));
  EXPECT_EQ(writer->write_errors.load(), 0u);
}

TEST(StreamingResampler, KeepsItsPlaceAcrossBlocks) {
  StreamingResampler r(3.0);
  std::vector<float> out;
  r.process(std::vector<float>{0, 1, 2, 3}, out);
  r.process(std::vector<float>{4, 5, 6, 7}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 3, 6}));

  // A fractional step interpolates across the seam with the kept last sample.
  StreamingResampler half(1.5);
  std::vector<float> got;
  half.process(std::vector<float>{0, 10}, got);   // position 0
  half.process(std::vector<float>{20, 30}, got);  // 1.5 -> between 10 and 20, then 3.0 is the end
  half.process(std::vector<float>{40, 50}, got);
  EXPECT_EQ(got, (std::vector<float>{0, 15, 30, 45}));
}

TEST(FarEndThreshold, ParsesMinutesAndSaturates) {
  struct Case {
    const char* value;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {nullptr, 600},
      {"15", 900},
      {" 15 ", 900},
      {"+15", 900},
      {"0", 600},
      {"-5", 600},
      {"abc", 600},
      {"", 600},
      {"1.5", 600},
      {"99999999999999999999999", 600},
      {"307445734561825861", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("TESSARINE_FAR_END_LOST_MINUTES");
    } else {
      ::setenv("TESSARINE_FAR_END_LOST_MINUTES", c.value, 1);
    }
    EXPECT_EQ(far_end_lost_threshold_secs(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TESSARINE_FAR_END_LOST_MINUTES");
}

// The threshold follows the environment at each stop, also after the start-up snapshot of the
// switches has been taken (in a child process, so that no other test sees the snapshot).
TEST(FarEndThreshold, IsReadAtEachStopNotFromTheStartUpSnapshot) {
  EXPECT_EXIT(
      {
        ::unsetenv("TESSARINE_FAR_END_LOST_MINUTES");
        (void)fix_process_tuning();
        ::setenv("TESSARINE_FAR_END_LOST_MINUTES", "15", 1);
        const bool first = far_end_lost_threshold_secs() == 900;
        ::setenv("TESSARINE_FAR_END_LOST_MINUTES", "2", 1);
        const bool second = far_end_lost_threshold_secs() == 120;
        std::_Exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FormatMmSs, WholeMinutesAreNotCapped) {
  EXPECT_EQ(format_mm_ss(0), "00:00");
  EXPECT_EQ(format_mm_ss(59), "00:59");
  EXPECT_EQ(format_mm_ss(75), "01:15");
  EXPECT_EQ(format_mm_ss(3725), "62:05");
  EXPECT_EQ(format_mm_ss(6000), "100:00");
}

}  // namespace
}  // namespace tess::testing
