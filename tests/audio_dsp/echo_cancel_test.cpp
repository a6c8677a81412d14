// The echo cancellers on a microphone lane made of near-end speech plus a delayed, attenuated
// copy of the far end, and the buffering and reference-shift rules around the library.
#include "audio_dsp/echo_cancel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {


std::vector<float> spoken(const std::filesystem::path& dir, const std::string& name,
                          const std::string& text) {
  const auto wav = dir / (name + ".wav");
  EXPECT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' '" + text + "'").c_str()), 0);
  auto audio = read_wav_file(wav);
  EXPECT_TRUE(audio.has_value());
  if (!audio) return {};
  auto at_16k = resample_to_16k(channel(audio->samples, audio->channels, 0), audio->sample_rate);
  EXPECT_TRUE(at_16k.has_value());
  return at_16k.value_or(std::vector<float>{});
}

// `clip` laid end to end with a pause after each, until `seconds` are filled.
std::vector<float> repeated(const std::vector<float>& clip, double seconds, double pause) {
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(seconds * kSpeechRate);
  while (out.size() < n) {
    out.insert(out.end(), clip.begin(), clip.end());
    out.resize(out.size() + static_cast<std::size_t>(pause * kSpeechRate), 0.0f);
  }
  out.resize(n);
  return out;
}

double kept_energy(std::span<const float> x, std::span<const std::uint8_t> keep) {
  double e = 0;
  for (std::size_t i = 0; i < x.size() && i < keep.size(); ++i) {
    if (keep[i]) e += static_cast<double>(x[i]) * x[i];
  }
  return e;
}

// A conversation: the far end talks throughout; the near end only in two stretches late in the
// session, after the canceller has had time to converge.
struct Conversation {
  std::vector<float> far, near;
  std::vector<std::uint8_t>
      far_only;  // samples well after convergence where only the echo is heard
  std::vector<std::uint8_t> near_talks;
};

class EchoCancelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScratchDir dir;
    auto far_clip = spoken(dir.path(), "far",
                           "I have been feeling more anxious at work since the move and I am "
                           "not sleeping well.");
    auto near_clip = spoken(dir.path(), "near", "Tell me more about what happens at night.");
    c_ = new Conversation();
    c_->far = repeated(far_clip, 40.0, 0.4);
    c_->near.assign(c_->far.size(), 0.0f);
    for (double at : {24.0, 33.0}) {
      const auto from = static_cast<std::size_t>(at * kSpeechRate);
      for (std::size_t i = 0; i < near_clip.size() && from + i < c_->near.size(); ++i) {
        c_->near[from + i] = near_clip[i];
      }
    }
    c_->far_only.assign(c_->far.size(), 0);
    c_->near_talks.assign(c_->far.size(), 0);
    for (std::size_t i = 0; i < c_->far.size(); ++i) {
      // A margin of 0.3 s around the near end's speech keeps its tails out of the echo measure.
      bool near_close = false;
      for (double at : {24.0, 33.0}) {
        const double t = static_cast<double>(i) / kSpeechRate;
        const double len = static_cast<double>(near_clip.size()) / kSpeechRate;
        near_close |= t > at - 0.3 && t < at + len + 0.3;
        if (t >= at && t < at + len) c_->near_talks[i] = 1;
      }
      c_->far_only[i] = static_cast<double>(i) / kSpeechRate > 12.0 && !near_close ? 1 : 0;
    }
  }
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }
  static Conversation* c_;
};
Conversation* EchoCancelTest::c_ = nullptr;

// The echo's energy in the far-only stretches before and after, in dB.
double reduction_db(std::span<const float> mic, std::span<const float> out,
                    std::span<const std::uint8_t> keep) {
  return 10.0 * std::log10(kept_energy(mic, keep) / std::max(kept_energy(out, keep), 1e-12));
}

TEST_F(EchoCancelTest, LiveCancellerRemovesTheEchoOfTheFarEndAndKeepsTheNearEnd) {
  // The loudspeaker-to-microphone path: 40 ms late at half the level.
  const std::size_t delay = 640;
  std::vector<float> mic(c_->far.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = c_->near[i] + (i >= delay ? 0.5f * c_->far[i - delay] : 0.0f);
  }
  LiveEchoCanceller canceller;
  std::vector<float> out;
  // Blocks of 10 ms as the capture delivers them, far end and microphone in step.
  for (std::size_t at = 0; at < mic.size(); at += 160) {
    const std::size_t n = std::min<std::size_t>(160, mic.size() - at);
    auto cleaned = live_echo_cancel(canceller, std::span(mic).subspan(at, n),
                                    std::span(c_->far).subspan(at, n));
    out.insert(out.end(), cleaned.begin(), cleaned.end());
  }
  ASSERT_EQ(out.size(), mic.size() / kEchoFrame * kEchoFrame);
  const double echo_db = reduction_db(std::span(mic).first(out.size()), out, c_->far_only);
  const double near_db = reduction_db(std::span(c_->near).first(out.size()), out, c_->near_talks);
  std::cout << "live echo reduction after convergence: " << echo_db << " dB; near end changed by "
            << -near_db << " dB\n";
  EXPECT_GT(echo_db, 10.0);
  // The near end's speech is still there (double talk loses some level, not the voice).
  EXPECT_LT(near_db, 10.0);
}

TEST_F(EchoCancelTest, OfflineCancellerAimsAheadOfAFarEndLaneThatLagsTheEcho) {
  // In a split file the far-end lane comes out later than the microphone hears it: here by 100
  // ms, which the canceller's 250 ms reference advance covers.
  const std::size_t lane_lag = 1600;
  std::vector<float> mic(c_->far.size() - lane_lag);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = c_->near[i] + 0.5f * c_->far[i + lane_lag];
  std::vector<float> far_lane(c_->far.begin(), c_->far.end());
  const auto out = cancel_echo_offline(mic, far_lane);
  ASSERT_EQ(out.size(), mic.size());
  const double echo_db = reduction_db(mic, out, c_->far_only);
  std::cout << "offline echo reduction after convergence: " << echo_db << " dB\n";
  EXPECT_GT(echo_db, 10.0);
}

TEST(EchoConversion, FloatsBecomeSixteenBitsClampedAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {-1.5f, -32768}, {1.5f, 32767},
               {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(echo_sample_to_i16(c.in), c.out) << c.in;
  // What a broken device may deliver: silence for NaN (a cast of NaN is undefined), the ends of
  // the range for infinities.
  const Case odd[] = {{std::numeric_limits<float>::quiet_NaN(), 0},
                      {-std::numeric_limits<float>::quiet_NaN(), 0},
                      {std::numeric_limits<float>::infinity(), 32767},
                      {-std::numeric_limits<float>::infinity(), -32768}};
  for (const auto& c : odd) EXPECT_EQ(echo_sample_to_i16(c.in), c.out) << c.in;
  EXPECT_FLOAT_EQ(echo_sample_to_float(32767), 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(echo_sample_to_float(-32768), -1.0f);
}

TEST(LiveEchoBuffering, FramesWaitForTheFarEndThenFallBackToSilence) {
  const std::vector<float> hundred(100, 0.1f);
  {
    LiveEchoCanceller c;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(live_echo_cancel(c, hundred, hundred).empty());
    EXPECT_EQ(live_echo_cancel(c, hundred, hundred).size(), 320u);
    EXPECT_EQ(c.buffered_mic(), 80u);
    EXPECT_EQ(c.buffered_far(), 80u);
  }
  {
    // No far end: up to two frames wait; the call that brings more cleans against silence until
    // less than a frame is left.
    LiveEchoCanceller c;
    const std::vector<float> none;
    const std::vector<float> block(320, 0.1f);
    EXPECT_TRUE(live_echo_cancel(c, block, none).empty());
    EXPECT_TRUE(live_echo_cancel(c, block, none).empty());
    EXPECT_EQ(c.buffered_mic(), 640u);
    const std::vector<float> more(100, 0.1f);
    EXPECT_EQ(live_echo_cancel(c, more, none).size(), 320u);
    EXPECT_EQ(c.buffered_mic(), 420u);
  }
  {
    // A far end that runs ahead keeps only its newest second.
    LiveEchoCanceller c;
    std::vector<float> far(20000);
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<float>(i) / 40000.0f;
    EXPECT_TRUE(live_echo_cancel(c, {}, far).empty());
    EXPECT_EQ(c.buffered_far(), 16000u);
  }
}

TEST(OfflineEcho, TheReferenceIsTheFarEndAQuarterSecondAheadAndTheTailStaysRaw) {
  std::vector<float> mic(5000), far(5000);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    far[i] = 0.3f * static_cast<float>(std::sin(0.031 * static_cast<double>(i)));
  }
  const auto out = cancel_echo_offline(mic, far);
  ASSERT_EQ(out.size(), 5000u);
  // 15 whole frames are processed; the last 200 samples are the raw microphone.
  for (std::size_t i = 4800; i < 5000; ++i) ASSERT_EQ(out[i], mic[i]) << i;
  EXPECT_NE(std::vector<float>(out.begin(), out.begin() + 4800),
            std::vector<float>(mic.begin(), mic.begin() + 4800));

  // How far it is, told before the first frame and after each one; the raw tail is never done.
  std::vector<std::size_t> done;
  EXPECT_EQ(cancel_echo_offline(mic, far,
                                [&done](std::size_t samples, std::size_t total) {
                                  EXPECT_EQ(total, 5000u);
                                  done.push_back(samples);
                                }),
            out);
  std::vector<std::size_t> frames;
  for (std::size_t at = 0; at <= 4800; at += 320) frames.push_back(at);
  EXPECT_EQ(done, frames);

  // Only far[4000, 5000) reaches the canceller: changing the far end before it changes nothing,
  // changing it after does.
  auto early = far;
  for (std::size_t i = 0; i < 4000; ++i) early[i] = -early[i];
  EXPECT_EQ(cancel_echo_offline(mic, early), out);
  auto late = far;
  for (std::size_t i = 4000; i < 5000; ++i) late[i] = 0.0f;
  EXPECT_NE(cancel_echo_offline(mic, late), out);

  // Lanes of 3000: the reference is silence whatever the far end holds.
  const std::vector<float> short_mic(mic.begin(), mic.begin() + 3000);
  EXPECT_EQ(cancel_echo_offline(short_mic, std::vector<float>(far.begin(), far.begin() + 3000)),
            cancel_echo_offline(short_mic, std::vector<float>(3000, 0.0f)));

  // Unequal lengths: the shorter one's.
  EXPECT_EQ(cancel_echo_offline(mic, std::vector<float>(far.begin(), far.begin() + 1234)).size(),
            1234u);
}

}  // namespace
}  // namespace tess::testing
