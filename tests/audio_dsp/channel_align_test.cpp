// Channel alignment on synthetic split lanes: a far end that talks, a microphone that hears it
// as bleed at a known lag and clock error, with near-end speech of its own in between.
#include "audio_dsp/channel_align.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

#include "audio_dsp/lanes.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {


// The far end as it reaches each lane: the microphone hears it as bleed at a fifth of its
// level, on the microphone's clock; the far-end lane carries it `lag` samples later and with
// its own clock running `ratio` fast. The near end talks on the microphone alone.
struct SplitLanes {
  std::vector<float> mic, loopback, source;
};
SplitLanes split_lanes(double seconds, double lag, double ratio, std::uint32_t seed = 7) {
  SplitLanes s;
  s.source = talk(kSpeechRate, seconds, seed);
  const auto near = talk(kSpeechRate, seconds, seed + 100, 0.05f);
  s.mic = mixed(near, s.source, 0.2f);
  s.loopback = recaptured(s.source, lag, ratio);
  return s;
}

// Mean squared difference of the aligned lane from the far end as the microphone has it, over
// the middle of the recording (the warp fills the ends with silence).
double misfit(const std::vector<float>& aligned, const std::vector<float>& source) {
  double d = 0, e = 0;
  for (std::size_t i = source.size() / 10; i < source.size() * 9 / 10; ++i) {
    d += (aligned[i] - source[i]) * (aligned[i] - source[i]);
    e += static_cast<double>(source[i]) * source[i];
  }
  return d / e;
}

TEST(ChannelAlign, AConstantLagIsFoundAndRemoved) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  auto lanes = split_lanes(70.0, 640.0, 1.0);  // 40 ms
  const auto skew = estimate_skew(lanes.mic, lanes.loopback, kSpeechRate);
  ASSERT_TRUE(skew.has_value());
  EXPECT_NEAR(skew->offset, 640.0, 2.0);
  EXPECT_NEAR(skew->drift * 1e6, 0.0, 20.0);
  EXPECT_GE(skew->anchors, 4u);

  EXPECT_GT(misfit(lanes.loopback, lanes.source), 0.5);
  CapturedLog log;
  ASSERT_TRUE(align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate));
  EXPECT_LT(misfit(lanes.loopback, lanes.source), 0.01);
  EXPECT_NE(log.text().find("Diarize[split]: loopback skew 40.0 ms"), std::string::npos)
      << log.text();
}

TEST(ChannelAlign, AOnePercentFastClockIsCorrectedTogetherWithTheLag) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  auto lanes = split_lanes(70.0, 480.0, 1.01);
  const auto rate = estimate_rate_error(lanes.mic, lanes.loopback, kSpeechRate);
  ASSERT_TRUE(rate.found);
  EXPECT_NEAR(rate.ratio, 1.01, 0.0005);

  CapturedLog log;
  ASSERT_TRUE(align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate));
  EXPECT_NE(log.text().find("Align[split]: loopback rate error +1.0"), std::string::npos)
      << log.text();
  // The clock error is gone from the aligned lane.
  const auto after = estimate_rate_error(lanes.mic, lanes.loopback, kSpeechRate);
  ASSERT_TRUE(after.found);
  EXPECT_NEAR(after.ratio, 1.0, 0.002);
}

// The lag (in samples, within ±40) at which a second of the aligned lane best matches the far
// end as the microphone has it, around `centre`.
int residual_lag(const std::vector<float>& aligned, const std::vector<float>& source,
                 std::size_t centre) {
  int best_lag = 0;
  double best = -1.0;
  for (int lag = -40; lag <= 40; ++lag) {
    double s = 0;
    for (std::size_t i = centre - kSpeechRate / 2; i < centre + kSpeechRate / 2; ++i) {
      s += static_cast<double>(source[i]) * aligned[static_cast<std::size_t>(
                                                static_cast<std::ptrdiff_t>(i) + lag)];
    }
    if (s > best) {
      best = s;
      best_lag = lag;
    }
  }
  return best_lag;
}

// Whatever the clock error, the aligned lane sits on the microphone's time line from the start
// of the session to its end, not only on average.
TEST(ChannelAlign, TheLagIsRecoveredAcrossTheSessionAfterAClockError) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  struct Case {
    double lag, ratio;
  } cases[] = {{480.0, 1.005}, {640.0, 1.01}, {320.0, 0.997}, {800.0, 1.0003}, {560.0, 0.9995}};
  for (const auto& c : cases) {
    auto lanes = split_lanes(90.0, c.lag, c.ratio);
    ASSERT_TRUE(align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate)) << c.ratio;
    for (double at : {0.15, 0.5, 0.85}) {
      const auto centre = static_cast<std::size_t>(at * static_cast<double>(lanes.source.size()));
      EXPECT_LE(std::abs(residual_lag(lanes.loopback, lanes.source, centre)), 4)
          << "ratio " << c.ratio << " at " << at;
    }
  }
}

TEST(EnvelopeDrift, AResidualClockErrorIsMeasuredFromTheLoudness) {
  struct Case {
    double seconds, ratio;
    bool found;
  } cases[] = {{90.0, 0.9995, true}, {90.0, 1.0003, true}, {90.0, 1.0, true}, {25.0, 1.0005, false}};
  for (const auto& c : cases) {
    const auto lanes = split_lanes(c.seconds, 480.0, c.ratio);
    const auto drift = estimate_envelope_drift(lanes.mic, lanes.loopback, kSpeechRate);
    ASSERT_EQ(drift.has_value(), c.found) << c.ratio;
    if (c.found) {
      // Tens of ppm: enough that the 5-s anchor windows match again, which place the lane to
      // the sample.
      EXPECT_NEAR(*drift * 1e6, (c.ratio - 1.0) * 1e6, 50.0) << c.ratio;
    }
  }
}

TEST(ChannelAlign, ASmallRateErrorIsLeftToTheOffsetAndDriftFit) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  auto lanes = split_lanes(70.0, 800.0, 1.001);
  CapturedLog log;
  (void)align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate);
  EXPECT_EQ(log.text().find("Align[split]"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Diarize[split]: "), std::string::npos) << log.text();
}

TEST(ChannelAlign, LagsOutsideTheConfidentRangeAndShortOrBleedlessLanesStayUnchanged) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  struct Case {
    const char* what;
    double seconds, lag;
    float loopback_gain;
  } cases[] = {
      {"2 ms lag, below 5 ms", 70.0, 32.0, 1.0f},
      {"negative lag", 70.0, -640.0, 1.0f},
      {"shorter than 30 s", 25.0, 640.0, 1.0f},
      // Every far-end sample below the activity floor: no bleed hop at all.
      {"far end too quiet to count as active", 70.0, 640.0, 1e-5f},
  };
  for (const auto& c : cases) {
    auto lanes = split_lanes(c.seconds, c.lag, 1.0);
    for (float& x : lanes.loopback) x *= c.loopback_gain;
    const auto before = lanes.loopback;
    CapturedLog log;
    EXPECT_FALSE(estimate_skew(lanes.mic, lanes.loopback, kSpeechRate).has_value()) << c.what;
    EXPECT_FALSE(align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate)) << c.what;
    EXPECT_EQ(lanes.loopback, before) << c.what;
    EXPECT_NE(log.text().find("Diarize[split]: no confident skew estimate — channels unchanged"),
              std::string::npos)
        << c.what;
  }
}

TEST(ChannelAlign, TheEnvironmentTurnsAlignmentOffAndTheSearchDebugOn) {
  auto lanes = split_lanes(70.0, 640.0, 1.0);
  const auto before = lanes.loopback;
  {
    EnvOverride off("TESSARINE_NO_SKEW_ALIGN", "1");
    CapturedLog log;
    EXPECT_FALSE(align_loopback_to_mic(lanes.mic, lanes.loopback, kSpeechRate));
    EXPECT_FALSE(align_split_skew(lanes.mic, lanes.loopback, kSpeechRate));
    EXPECT_EQ(lanes.loopback, before);
    EXPECT_NE(log.text().find("Align[split]: alignment disabled by TESSARINE_NO_SKEW_ALIGN"),
              std::string::npos);
    EXPECT_NE(log.text().find("Diarize[split]: skew alignment disabled by TESSARINE_NO_SKEW_ALIGN"),
              std::string::npos);
    EXPECT_EQ(log.text().find("rate error"), std::string::npos);
  }
  {
    // Only exactly "1" switches; the debug lines go to standard error.
    EnvOverride not_off("TESSARINE_NO_SKEW_ALIGN", "true");
    EnvOverride debug("TESSARINE_SKEW_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    auto copy = lanes.loopback;
    EXPECT_TRUE(align_split_skew(lanes.mic, copy, kSpeechRate));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[skew] bleed frames: "), std::string::npos) << err;
    EXPECT_NE(err.find("[skew] anchor @"), std::string::npos) << err;
    // A taken anchor shows its lag in samples and the score of its window.
    EXPECT_TRUE(RE2::PartialMatch(err, R"(\[skew\] anchor @\d+s → \(-?\d+, [01]\.\d{3}\)\n)"))
        << err;
  }
  {
    EnvOverride debug("TESSARINE_SKEW_DEBUG", "yes");
    ::testing::internal::CaptureStderr();
    (void)estimate_skew(lanes.mic, lanes.loopback, kSpeechRate);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(WarpResample, EndsAreFilledWithSilence) {
  std::vector<float> lane(1000);
  for (std::size_t i = 0; i < lane.size(); ++i) lane[i] = static_cast<float>(i + 1);
  auto same = warp_resample(lane, 0.0, 0.0);
  EXPECT_EQ(std::vector<float>(same.begin(), same.end() - 1),
            std::vector<float>(lane.begin(), lane.end() - 1));
  EXPECT_EQ(same.back(), 0.0f);

  auto shifted = warp_resample(lane, 100.0, 0.0);
  EXPECT_EQ(shifted[0], 101.0f);
  EXPECT_EQ(shifted[898], 999.0f);
  for (std::size_t i = 899; i < 1000; ++i) ASSERT_EQ(shifted[i], 0.0f) << i;

  auto half = warp_resample(lane, 0.5, 0.0);
  EXPECT_FLOAT_EQ(half[0], 1.5f);
}

TEST(DecimateEnvelope, AveragesRunsOfTenAndRemovesTheMean) {
  std::vector<double> v(25);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i < 10 ? 1.0 : 3.0;
  const auto d = decimate_envelope(v);
  ASSERT_EQ(d.size(), 2u);  // the trailing five are dropped
  EXPECT_DOUBLE_EQ(d[0], -1.0);
  EXPECT_DOUBLE_EQ(d[1], 1.0);
}

}  // namespace
}  // namespace tess::testing
