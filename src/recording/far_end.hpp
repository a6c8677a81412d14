// The far end of a telehealth recording (private to the recording module): what the computer
// plays, captured either per program (every program but this one and its children) or from the
// default output's monitor, converted to mono at the microphone's rate and queued for the
// microphone callback, which writes it into the right channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"

namespace tess {

// The far-end queue holds 100 ms at 48 kHz: the pairing with the microphone stays close.
inline constexpr std::size_t kFarEndCapacity = 4800;

// Names of microphones that are virtual audio devices: someone who routes the call into the
// microphone already has the far end in it.
inline constexpr std::string_view kVirtualDeviceNames[] = {
    "blackhole",   "vb-audio",    "vb audio", "virtual cable", "cable output",
    "cable input", "voicemeeter", "loopback", "soundflower"};

// Whether the device name (in any letter case) marks a virtual audio device.
bool is_virtual_device_name(std::string_view name);

// Appends the block and drops the oldest samples beyond kFarEndCapacity; a poisoned lock loses
// the block.
void append_far_end(FarEndBuffer& buffer, std::span<const float> block);

// The one-minute statistics of the far end's loudness, logged once per window.
struct FarEndFloorStats {
  explicit FarEndFloorStats(std::uint32_t mic_rate);
  FarEndFloorStats(const FarEndFloorStats&) = delete;
  FarEndFloorStats& operator=(const FarEndFloorStats&) = delete;
  // Flushes a partial window of at least ten seconds.
  ~FarEndFloorStats();

  void add_period(std::uint64_t samples, float rms);

  std::uint64_t window_limit;
  std::uint64_t partial_minimum;
  std::uint64_t window_samples = 0;
  std::uint32_t rate;
  float min_rms = std::numeric_limits<float>::max();
  float max_rms = 0.0f;
  std::uint32_t zero_periods = 0;
  std::uint32_t periods = 0;

 private:
  void reset();
};

// The metering both far-end producers run over each converted block: once per second of audio
// the level event, the floor statistics and the "far end heard" snapshot.
struct FarEndMeter {
  FarEndMeter(AppHandle* app, std::shared_ptr<CaptureActivity> activity, std::uint32_t mic_rate);
  void period_step(std::span<const float> block);

  AppHandle* app;
  std::shared_ptr<CaptureActivity> activity;
  std::uint32_t mic_rate;
  double sum_squares = 0.0;
  std::uint64_t period_samples = 0;
  FarEndFloorStats floor;
};

// Linear interpolation with a delay of one input sample, so that a block needs nothing from the
// next one: output position v interpolates input position v − 1.
struct FarEndResampler {
  explicit FarEndResampler(double step_) : step(step_) {}
  void process(std::span<const float> input, std::vector<float>& output);
  double step;
  double pos = 0.0;
  float last = 0.0f;
};

// What the endpoint-loopback stream's callbacks own.
struct LoopbackCallbackState {
  LoopbackCallbackState(AppHandle* app, SharedFlag paused,
                        std::shared_ptr<CaptureActivity> activity,
                        std::shared_ptr<FarEndBuffer> far_end, SharedFlag far_end_died,
                        std::uint16_t channels, std::uint32_t loopback_rate,
                        std::uint32_t mic_rate);
  void on_loopback_data(std::span<const float> block);
  void on_loopback_error(const std::string& error);

  SharedFlag paused;
  SharedFlag far_end_died;
  std::shared_ptr<FarEndBuffer> far_end;
  std::uint16_t channels;
  std::uint32_t loopback_rate;
  std::uint32_t mic_rate;
  FarEndResampler resampler;
  FarEndMeter meter;
  std::vector<float> mono, converted;
};

// What the process-loopback thread owns.
struct ProcessLoopbackContext {
  ProcessLoopbackContext(AppHandle* app, SharedFlag paused,
                         std::shared_ptr<CaptureActivity> activity,
                         std::shared_ptr<FarEndBuffer> far_end, std::uint32_t mic_rate);
  SharedFlag paused;
  std::shared_ptr<FarEndBuffer> far_end;
  FarEndResampler resampler;
  FarEndMeter meter;
};

// Thread names on this platform hold at most 15 characters.
inline constexpr const char* kProcessLoopbackThread = "proc-loopback";
inline constexpr auto kProcessLoopbackStartup = std::chrono::seconds(8);

// Whether a playback stream of that process is the far end: every process but this one and its
// descendants. A stream that names no process is taken.
bool is_other_process(std::optional<std::uint32_t> pid);

// Starts the thread that records every other program's playback and waits for its start-up
// report. A start that does not report in time sets the stop flag before it answers, so a late
// start never captures. `thread_done`, when given, receives a signal that closes when the thread
// has ended. The thread is a job of `jobs`; the quit sets the stop flag.
std::expected<void, std::string> start_process_loopback(
    JobRuntime& jobs, std::shared_ptr<platform::AudioBackend> backend, SharedFlag stop_flag,
    std::unique_ptr<ProcessLoopbackContext> context,
    std::chrono::milliseconds startup_limit = kProcessLoopbackStartup,
    std::optional<SignalReceiver>* thread_done = nullptr);

}  // namespace tess
