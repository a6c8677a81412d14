/*
 * Converts float lanes to 16-bit frames of kEchoFrame samples, runs each frame through the
 * speexdsp canceller and its preprocessor, and converts the result back to float. The live path
 * queues both lanes between calls and pairs them first in, first out, while the offline path
 * shifts the far lane once and then walks it in whole frames. Frames must reach one engine in time
 * order, because the adaptive filter carries what it has learned from one frame to the next.
 */
#include "audio_dsp/echo_cancel.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace tess {
namespace {

constexpr int kFilterLength = 8192;  // 512 ms of echo path
constexpr std::size_t kMaxWaitingMic = 2 * kEchoFrame;
constexpr std::size_t kMaxFarAhead = kEchoRate;  // one second

}  // namespace

// Full scale is 32767 on both sides: 0.5 scales to 16383.5 and gives 16383, -1.0 gives -32767, and
// only input below -1.0 can reach -32768. The clamp has to precede the cast, since converting an
// out-of-range value to an integer is undefined.
std::int16_t echo_sample_to_i16(float x) {
  if (std::isnan(x)) return 0;  // a cast of NaN to an integer is undefined
  const double scaled = std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

// The divisor differs from the 32767 used on the way in, so 1.0 comes back as about 0.99997 and
// the result stays within [-1, 1).
float echo_sample_to_float(std::int16_t s) {
  return static_cast<float>(s) / 32768.0f;
}

struct EchoEngine::States {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  ~States() {
    // The preprocessor refers to the echo state, so it goes first.
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    if (echo != nullptr) speex_echo_state_destroy(echo);
  }
};

EchoEngine::EchoEngine() : s_(std::make_unique<States>()) {
  s_->echo = speex_echo_state_init(static_cast<int>(kEchoFrame), kFilterLength);
  int rate = static_cast<int>(kEchoRate);
  speex_echo_ctl(s_->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  s_->pre = speex_preprocess_state_init(static_cast<int>(kEchoFrame), static_cast<int>(kEchoRate));
  speex_preprocess_ctl(s_->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, s_->echo);
}

EchoEngine::~EchoEngine() = default;
EchoEngine::EchoEngine(EchoEngine&&) noexcept = default;
EchoEngine& EchoEngine::operator=(EchoEngine&&) noexcept = default;

void EchoEngine::process(const std::int16_t* mic, const std::int16_t* far, std::int16_t* out) {
  speex_echo_cancellation(s_->echo, mic, far, out);
  // Works in place on the frame just cancelled, so it must follow the cancellation, whose echo
  // state it consults for the residual echo.
  speex_preprocess_run(s_->pre, out);
}

LiveEchoCanceller::LiveEchoCanceller() {
  mic_.reserve(1280);
  far_.reserve(1280);
}

std::vector<float> LiveEchoCanceller::process(std::span<const float> mic,
                                              std::span<const float> far) {
  for (float x : mic) mic_.push_back(echo_sample_to_i16(x));
  for (float x : far) far_.push_back(echo_sample_to_i16(x));

  std::vector<float> result;
  result.reserve(mic_.size() - mic_.size() % kEchoFrame);
  static const std::int16_t kSilence[kEchoFrame] = {};
  std::int16_t out[kEchoFrame];
  // Used samples are only counted inside the loop, so each queue is shifted once at the end rather
  // than once per frame.
  std::size_t mic_used = 0;
  std::size_t far_used = 0;
  while (mic_.size() - mic_used >= kEchoFrame) {
    if (far_.size() - far_used >= kEchoFrame) {
      engine_.process(mic_.data() + mic_used, far_.data() + far_used, out);
      // With 1000 microphone samples and no far end, two frames go against silence (1000, then 680
      // waiting) and the last 360 stay queued.
      far_used += kEchoFrame;
    } else if (mic_.size() - mic_used <= kMaxWaitingMic) {
      break;  // wait for the far end to catch up
    } else {
      engine_.process(mic_.data() + mic_used, kSilence, out);
    }
    mic_used += kEchoFrame;
    for (std::int16_t s : out) result.push_back(echo_sample_to_float(s));
  }
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(mic_used));
  far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(far_used));
  // A surplus builds up here only when the microphone has less than a frame left; the oldest far
  // samples are the ones dropped.
  if (far_.size() > kMaxFarAhead) {
    far_.erase(far_.begin(), far_.end() - static_cast<std::ptrdiff_t>(kMaxFarAhead));
  }
  return result;
}

std::vector<float> live_echo_cancel(LiveEchoCanceller& canceller, std::span<const float> mic,
                                    std::span<const float> far) {
  return canceller.process(mic, far);
}

std::vector<float> cancel_echo_offline(std::span<const float> mic, std::span<const float> far,
                                       const EchoProgress& progress) {
  const std::size_t n = std::min(mic.size(), far.size());
  std::vector<std::int16_t> mic16(n);
  for (std::size_t i = 0; i < n; ++i) mic16[i] = echo_sample_to_i16(mic[i]);
  std::vector<std::int16_t> reference(n, 0);
  // The last 4000 reference samples stay silent, and so does the whole reference when n is 4000 or
  // less. Adding on the left side avoids an unsigned underflow of n minus the advance.
  for (std::size_t i = 0; i + kOfflineReferenceAdvance < n; ++i) {
    reference[i] = echo_sample_to_i16(far[i + kOfflineReferenceAdvance]);
  }
  std::vector<float> result(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(n));
  EchoEngine engine;
  std::int16_t out[kEchoFrame];
  if (progress) progress(0, n);
  // For n = 1000 the frames start at 0, 320 and 640, so samples 960 to 999 keep the microphone
  // values copied above and the last progress report says 960.
  for (std::size_t d = 0; d + kEchoFrame <= n; d += kEchoFrame) {
    engine.process(mic16.data() + d, reference.data() + d, out);
    for (std::size_t k = 0; k < kEchoFrame; ++k) result[d + k] = echo_sample_to_float(out[k]);
    if (progress) progress(d + kEchoFrame, n);
  }
  return result;
}

}  // namespace tess
