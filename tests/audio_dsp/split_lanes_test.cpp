// The cleaning shared by the whole-recording paths of a split file: a far-end lane on its own
// fast clock, heard by the microphone as echo, is first put onto the microphone's time line so
// that the offline canceller can remove the echo from the whole session.
#include "audio_dsp/split_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "audio_dsp/echo_cancel.hpp"
#include "audio_dsp/lanes.hpp"
#include "support/scoped_env.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {


struct Lanes {
  std::vector<float> near, mic, loopback;
};

// The near end talks only in the first ten seconds; afterwards the microphone hears nothing but
// the far end's echo, a fifth of its level. The far-end lane is 30 ms late and 1 % fast.
Lanes session() {
  Lanes l;
  const double seconds = 80.0;
  const auto source = talk(kSpeechRate, seconds, 21);
  l.near = talk(kSpeechRate, seconds, 121, 0.05f);
  std::fill(l.near.begin() + 10 * kSpeechRate, l.near.end(), 0.0f);
  l.mic = mixed(l.near, source, 0.2f);
  l.loopback = recaptured(source, 480.0, 1.01);
  return l;
}

// The echo left in the microphone lane over the last half of the session, in dB under the raw
// echo there.
double echo_reduction_db(const Lanes& raw, const std::vector<float>& cleaned) {
  const std::size_t from = raw.mic.size() / 2;
  const std::size_t to = std::min(cleaned.size(), raw.mic.size()) / kEchoFrame * kEchoFrame;
  return 10.0 * std::log10(energy(raw.mic, from, to) / std::max(energy(cleaned, from, to), 1e-12));
}

TEST(CleanSplitLanes, AlignmentLetsTheCancellerRemoveTheEchoOfADriftingFarEnd) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  const Lanes raw = session();

  // The canceller alone: the lane drifts 0.8 s away over the session, out of the filter's span.
  const double unaligned_db = echo_reduction_db(raw, cancel_echo_offline(raw.mic, raw.loopback));

  auto mic = raw.mic;
  auto far = raw.loopback;
  clean_split_lanes(mic, far);
  const double aligned_db = echo_reduction_db(raw, mic);
  std::cout << "echo reduction over the second half: " << aligned_db << " dB aligned, "
            << unaligned_db << " dB unaligned\n";
  EXPECT_GT(aligned_db, 10.0);
  EXPECT_GT(aligned_db, unaligned_db + 6.0);
  EXPECT_NE(far, raw.loopback);
  EXPECT_EQ(far.size(), raw.loopback.size());
}

TEST(CleanSplitLanes, WithoutEchoCancellingOnlyTheFarEndLaneChanges) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  const Lanes raw = session();
  auto mic = raw.mic;
  auto far = raw.loopback;
  clean_split_lanes(mic, far, false);
  EXPECT_EQ(mic, raw.mic);
  EXPECT_NE(far, raw.loopback);

  // Switched off, the far-end lane stays as recorded and the echo is still cancelled against it.
  EnvOverride off("TESSARINE_NO_SKEW_ALIGN", "1");
  mic = raw.mic;
  far = raw.loopback;
  clean_split_lanes(mic, far);
  EXPECT_EQ(far, raw.loopback);
  EXPECT_EQ(mic, cancel_echo_offline(raw.mic, raw.loopback));
}

}  // namespace
}  // namespace tess::testing
