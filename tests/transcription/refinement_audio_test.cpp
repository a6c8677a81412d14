// The audio a refinement pass transcribes from a split file: the far end, the microphone lane
// with the far end's echo taken out, summed into one lane and kept within -1 … 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "audio_dsp/lanes.hpp"
#include "support/audio_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "transcription/transcription.hpp"

namespace tess::testing {
namespace {


TEST(RefinementAudio, TheMicrophoneLaneLosesTheEchoBeforeTheLanesAreMixed) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  // The microphone hears nothing but the far end from the speakers, 20 ms late at a fifth.
  const auto far = talk(kSpeechRate, 40.0, 5);
  const auto mic = mixed(std::vector<float>(far.size(), 0.0f), recaptured(far, 320.0, 1.0), 0.2f);
  ScratchDir dir;
  const auto path = dir.path() / "split.wav";
  write_bytes(path, split_wav_bytes(mic, far, kSpeechRate));
  auto audio = prepare_refinement_audio(path, "split");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  ASSERT_EQ(audio->size(), far.size());

  // What is left of the microphone in the mix, over the second half (after convergence).
  std::vector<float> left(audio->size());
  for (std::size_t k = 0; k < left.size(); ++k) left[k] = (*audio)[k] - far[k];
  const double reduction_db =
      10.0 * std::log10(energy(mic, far.size() / 2, far.size()) /
                        std::max(energy(left, far.size() / 2, far.size()), 1e-12));
  EXPECT_GT(reduction_db, 10.0);
}

// A voice heard on one lane only reaches the decoder at its own level, not halved; two loud
// voices at once stay inside the decoder's range.
TEST(RefinementAudio, TheLanesAreSummedAndClampedNotAveraged) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  const std::size_t n = kSpeechRate * 4;
  const auto voice = talk(kSpeechRate, 4.0, 11, 0.5f);
  struct Case {
    const char* what;
    std::vector<float> mic;
    std::vector<float> far;
  };
  const std::vector<float> silent(n, 0.0f);
  const Case cases[] = {
      {"far end only", silent, voice},
      {"microphone only", voice, silent},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / "one_lane.wav";
    write_bytes(path, split_wav_bytes(c.mic, c.far, kSpeechRate));
    auto audio = prepare_refinement_audio(path, "split");
    ASSERT_TRUE(audio.has_value()) << c.what << ": " << audio.error();
    const auto& spoken = c.far == silent ? c.mic : c.far;
    const double ratio = std::sqrt(energy(*audio, 0, n) / energy(spoken, 0, n));
    EXPECT_GT(ratio, 0.8) << c.what << ": the voice reached the mix at " << ratio
                          << " of its level";
  }

  // Two lanes at 0.9 of full scale, uncorrelated, so no echo path links them.
  std::vector<float> loud_mic(n), loud_far(n);
  for (std::size_t i = 0; i < n; ++i) {
    loud_mic[i] = (i / 40) % 2 ? 0.9f : -0.9f;
    loud_far[i] = (i / 57) % 2 ? 0.9f : -0.9f;
  }
  const auto path = dir.path() / "loud.wav";
  write_bytes(path, split_wav_bytes(loud_mic, loud_far, kSpeechRate));
  auto audio = prepare_refinement_audio(path, "split");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  const auto [low, high] = std::minmax_element(audio->begin(), audio->end());
  EXPECT_GE(*low, -1.0f);
  EXPECT_LE(*high, 1.0f);
  EXPECT_TRUE(*high == 1.0f || *low == -1.0f) << "the two lanes together reach full scale";
}

}  // namespace
}  // namespace tess::testing
