// The audio a refinement pass transcribes from a split file: the far end, the microphone lane
// with the far end's echo taken out, averaged into one lane.
#include <gtest/gtest.h>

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
  for (std::size_t k = 0; k < left.size(); ++k) left[k] = 2.0f * (*audio)[k] - far[k];
  const double reduction_db =
      10.0 * std::log10(energy(mic, far.size() / 2, far.size()) /
                        std::max(energy(left, far.size() / 2, far.size()), 1e-12));
  EXPECT_GT(reduction_db, 10.0);
}

}  // namespace
}  // namespace tess::testing
