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

// A voice heard on one lane only reaches the decoder at its own level, not halved; a lane
// louder than full scale is held at it.
TEST(RefinementAudio, TheLanesAreSummedAndClampedNotAveraged) {
  EnvOverride on("TESSARINE_NO_SKEW_ALIGN", nullptr);
  const std::size_t n = kSpeechRate * 4;
  const std::vector<float> silent(n, 0.0f);
  ScratchDir dir;
  const auto path = dir.path() / "far_only.wav";

  const auto voice = talk(kSpeechRate, 4.0, 11, 0.5f);
  write_bytes(path, split_wav_bytes(silent, voice, kSpeechRate));
  auto audio = prepare_refinement_audio(path, "split");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  const double ratio = std::sqrt(energy(*audio, 0, n) / energy(voice, 0, n));
  EXPECT_GT(ratio, 0.8) << "the far end's voice reached the mix at " << ratio << " of its level; "
                        << audio->size() << " of " << n << " samples";

  std::vector<float> loud(n);
  for (std::size_t i = 0; i < n; ++i) loud[i] = (i / 40) % 2 ? 1.5f : -1.5f;
  write_bytes(path, split_wav_bytes(silent, loud, kSpeechRate));
  audio = prepare_refinement_audio(path, "split");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  const auto [low, high] = std::minmax_element(audio->begin(), audio->end());
  EXPECT_EQ(*high, 1.0f);
  EXPECT_EQ(*low, -1.0f);
}

}  // namespace
}  // namespace tess::testing
