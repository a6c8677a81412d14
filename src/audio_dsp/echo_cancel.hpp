// Echo cancellation of the far end out of the microphone, both lanes mono at 16000 Hz: the live
// canceller that runs in the microphone callback on the live-transcription lane, and the offline
// canceller that cleans the whole microphone lane of a finished split recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tess {

inline constexpr std::uint32_t kEchoRate = 16000;
inline constexpr std::size_t kEchoFrame = 320;  // 20 ms
// How far the offline reference is moved ahead of the microphone: the loudspeaker-to-microphone
// path plus the capture latency of a typical call set-up.
inline constexpr std::size_t kOfflineReferenceAdvance = 4000;  // 250 ms

// x × 32767, clamped to the 16-bit range and truncated toward zero.
std::int16_t echo_sample_to_i16(float x);
// s ÷ 32768.
float echo_sample_to_float(std::int16_t s);

// The speexdsp echo state with its preprocessor linked to it, so the preprocessor also
// suppresses residual echo. Not copyable; one owner.
class EchoEngine {
 public:
  EchoEngine();
  ~EchoEngine();
  EchoEngine(const EchoEngine&) = delete;
  EchoEngine& operator=(const EchoEngine&) = delete;
  EchoEngine(EchoEngine&&) noexcept;
  EchoEngine& operator=(EchoEngine&&) noexcept;

  // Cancels one frame of kEchoFrame samples; `out` gets the cleaned frame.
  void process(const std::int16_t* mic, const std::int16_t* far, std::int16_t* out);

 private:
  struct States;
  std::unique_ptr<States> s_;
};

// The live canceller's state; created once per recording with a far-end lane.
class LiveEchoCanceller {
 public:
  LiveEchoCanceller();

  // The cleaned microphone samples of every frame this call completes (possibly none); the rest
  // waits for the next call. A far end that lags lets up to two frames of microphone wait, then
  // the microphone is cleaned against silence; a far end that runs ahead is kept to one second.
  std::vector<float> process(std::span<const float> mic, std::span<const float> far);

  std::size_t buffered_mic() const { return mic_.size(); }
  std::size_t buffered_far() const { return far_.size(); }

 private:
  EchoEngine engine_;
  std::vector<std::int16_t> mic_;
  std::vector<std::int16_t> far_;
};

// The same as canceller.process(mic, far).
std::vector<float> live_echo_cancel(LiveEchoCanceller& canceller, std::span<const float> mic,
                                    std::span<const float> far);

// Cleans a whole microphone lane with the far-end lane as reference, moved ahead by
// kOfflineReferenceAdvance. The result has the shorter lane's length; a trailing part-frame keeps
// the raw microphone. Both lanes at 16000 Hz. `progress`, when given, hears the samples done of
// the samples to do, before the first frame and after each one.
using EchoProgress = std::function<void(std::size_t done, std::size_t total)>;
std::vector<float> cancel_echo_offline(std::span<const float> mic, std::span<const float> far,
                                       const EchoProgress& progress = {});

}  // namespace tess
