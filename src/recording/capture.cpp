// Microphone capture: the sound server's callback that copies each block into a ring, the
// capture writer that takes them from it to write the file, meter the level, watch for silence
// and fill the live lanes, and the keeper thread that owns the stream until the stop.
#include "recording/capture.hpp"

#include <bit>
#include <cmath>
#include <thread>

#include "lib/log.hpp"
#include "recording/sample_ring.hpp"

namespace tess {
namespace {

// How much audio the ring between the callback and the capture writer holds: a writer stalled
// this long by the disk or the machine still loses nothing.
constexpr std::size_t kCaptureRingSeconds = 20;
// How often the capture writer looks for blocks; the sound server hands one over about every
// 10 ms.
constexpr std::chrono::milliseconds kCaptureWriterPause{5};


constexpr float kVoicedRms = 0.005f;
constexpr float kDigitalSilenceRms = 1e-5f;
constexpr std::uint64_t kQuietWarnSeconds = 15;
constexpr std::uint64_t kFloorWindowSeconds = 60;

}  // namespace

std::size_t FarEndBuffer::drain_reference_samples(std::size_t n, std::vector<float>& out) {
  auto q = samples.lock();
  if (!q) return 0;
  const std::size_t k = std::min(n, (*q)->size());
  out.insert(out.end(), (*q)->begin(), (*q)->begin() + static_cast<std::ptrdiff_t>(k));
  (*q)->erase((*q)->begin(), (*q)->begin() + static_cast<std::ptrdiff_t>(k));
  return k;
}

void StreamingResampler::process(std::span<const float> x, std::vector<float>& out) {
  const std::size_t n = x.size();
  if (n == 0) return;
  if (!primed) {
    last = x[0];
    primed = true;
  }
  double a = pos;
  const double end = static_cast<double>(n) - 1.0;
  while (a < end) {
    if (a < 0.0) {
      out.push_back(last + (x[0] - last) * static_cast<float>(a + 1.0));
    } else {
      const auto i = static_cast<std::size_t>(std::floor(a));
      out.push_back(x[i] + (x[i + 1] - x[i]) * static_cast<float>(a - static_cast<double>(i)));
    }
    a += step;
  }
  pos = a - static_cast<double>(n);
  last = x[n - 1];
}

LevelThrottle::LevelThrottle(std::uint32_t sample_rate)
    : window_(std::max<std::uint64_t>(1, sample_rate / kLevelEventsPerSecond)) {}

std::optional<float> LevelThrottle::offer(float level, std::size_t samples) {
  // A level that is not a number stays so for its window: the meter is told, not misled.
  if (std::isnan(level) || level > loudest_) loudest_ = level;
  pending_ += samples;
  if (!first_ && pending_ < window_) return std::nullopt;
  first_ = false;
  // The remainder carries over, so the rate holds whatever the block size.
  pending_ %= window_;
  const float out = loudest_;
  loudest_ = 0.0f;
  return out;
}

MicCallbackState::MicCallbackState(Config config)
    : c_(std::move(config)),
      mic_resampler_(static_cast<double>(c_.sample_rate) / kLaneRate),
      far_resampler_(static_cast<double>(c_.sample_rate) / kLaneRate),
      level_throttle_(c_.sample_rate) {}

void MicCallbackState::write_file(std::span<const float> samples) {
  if (!c_.writer) return;
  auto slot = c_.writer->writer.lock();
  if (!slot || !**slot) return;
  if (auto written = (**slot)->write(samples); !written) {
    // The first failure is worth an error line; the rest are counted for the stop to report,
    // and later blocks are still written.
    if (c_.writer->write_errors.fetch_add(1) == 0) {
      log::error(kRecordingLog, "Recording file write failed: {}", written.error());
    }
  }
}

void MicCallbackState::on_mic_data(std::span<const float> block) {
  if (c_.paused && c_.paused->load()) return;

  // Mono: each frame's channels averaged (a trailing part-frame too, by the full count).
  std::span<const float> mic = block;
  if (c_.channels >= 2) {
    const std::size_t ch = c_.channels;
    mono_.clear();
    for (std::size_t at = 0; at < block.size(); at += ch) {
      float sum = 0.0f;
      for (std::size_t j = at; j < std::min(block.size(), at + ch); ++j) sum += block[j];
      mono_.push_back(sum / static_cast<float>(ch));
    }
    mic = mono_;
  }
  const std::size_t n = mic.size();

  far_.clear();
  std::size_t k = 0;
  if (c_.far_end) k = c_.far_end->drain_reference_samples(n, far_);

  std::span<const float> mix = mic;
  if (c_.far_end) {
    mix_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      mix_[i] = std::clamp(mic[i] + (i < k ? far_[i] : 0.0f), -1.0f, 1.0f);
    }
    mix = mix_;
  }

  if (c_.split) {
    if (k > 0 && c_.far_end_delivered) c_.far_end_delivered->store(true);
    frames_.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      frames_[2 * i] = mic[i];
      frames_[2 * i + 1] = i < k ? far_[i] : 0.0f;
    }
    write_file(frames_);
  } else {
    write_file(mix);
  }

  if (c_.loopback_lane) {
    far_.resize(n, 0.0f);
    mic_16k_.clear();
    far_16k_.clear();
    mic_resampler_.process(mic, mic_16k_);
    far_resampler_.process(far_, far_16k_);
    if (!echo_) echo_ = std::make_unique<LiveEchoCanceller>();
    const auto cleaned = live_echo_cancel(*echo_, mic_16k_, far_16k_);
    if (auto d = c_.primary_lane->data.lock()) {
      (*d)->samples.insert((*d)->samples.end(), cleaned.begin(), cleaned.end());
    }
    if (auto d = c_.loopback_lane->data.lock()) {
      (*d)->samples.insert((*d)->samples.end(), far_16k_.begin(), far_16k_.end());
    }
  } else if (c_.primary_lane) {
    if (auto d = c_.primary_lane->data.lock()) {
      (*d)->samples.insert((*d)->samples.end(), mix.begin(), mix.end());
    }
  }

  if (auto level = level_throttle_.offer(display_level(mix), mix.size());
      level && c_.app != nullptr) {
    (void)c_.app->emit("recording-level", level_payload(*level));
  }
  keep_activity(mic);
}

void MicCallbackState::keep_activity(std::span<const float> mic) {
  const std::uint64_t n = mic.size();
  const float b = n > 0 ? std::min(block_rms(mic), 1.0f) : 0.0f;
  if (c_.activity) {
    if (n > 0) c_.activity->mark_first_block();
    c_.activity->mic_samples.fetch_add(n);
    if (n > 0 && b >= kVoicedRms) c_.activity->mic_voiced_samples.fetch_add(n);
  }
  if (n > 0 && b >= kDigitalSilenceRms) {
    quiet_run_samples_.store(0);
    quiet_warned_.store(false);
  } else {
    const std::uint64_t run = quiet_run_samples_.fetch_add(n) + n;
    if (run > kQuietWarnSeconds * c_.sample_rate && !quiet_warned_.exchange(true)) {
      log::warn(kRecordingLog,
                "Mic digitally silent for 15s (RMS < 1e-5) — device muted or disconnected");
      if (c_.app != nullptr) (void)c_.app->emit("mic-quiet-warning", level_payload(b));
    }
  }

  const std::uint32_t bits = std::bit_cast<std::uint32_t>(b);
  std::uint32_t current = floor_min_rms_.load();
  while (bits < current && !floor_min_rms_.compare_exchange_weak(current, bits)) {
  }
  if (floor_window_samples_.fetch_add(n) + n >= kFloorWindowSeconds * c_.sample_rate) {
    floor_window_samples_.store(0);
    const float floor = std::bit_cast<float>(floor_min_rms_.exchange(0xFFFFFFFFu));
    log::warn(kRecordingLog, "Mic floor (60s window): min RMS {:.6f}", floor);
  }
}

void MicCallbackState::on_mic_error(const std::string& error) {
  log::error(kRecordingLog, "Audio capture error: {}", error);
}

std::expected<Job, std::string> start_mic_capture(JobRuntime& jobs, MicCaptureArgs args) {
  auto format = args.backend->default_input_config(args.device);
  if (!format) return std::unexpected(fmt::format("Cannot access microphone: {}", format.error()));
  args.state.channels = format->channels;
  args.state.sample_rate = format->sample_rate;
  const std::size_t frame = std::max<std::size_t>(format->channels, 1);
  const SharedFlag paused = args.state.paused;
  const std::shared_ptr<CaptureActivity> activity = args.state.activity;
  auto state = std::make_shared<MicCallbackState>(std::move(args.state));
  auto ring = std::make_shared<SampleRing>(static_cast<std::size_t>(format->sample_rate) * frame *
                                           kCaptureRingSeconds);

  // The capture writer: everything the recording does with a block (mixing, the file, the live
  // lanes, echo cancelling, the meter) on a thread of its own. At its stop it takes what is
  // still waiting, so the file keeps every block the callback handed over.
  auto writer = jobs.start("capture-writer", [state, ring, frame](std::stop_token stop) {
    std::vector<float> block;
    while (true) {
      const bool last = stop.stop_requested();
      if (ring->pop(block, frame) > 0) state->on_mic_data(block);
      if (last) break;
      std::this_thread::sleep_for(kCaptureWriterPause);
    }
    if (ring->dropped() > 0) {
      log::error(kRecordingLog, "Capture writer fell behind: {} sample(s) were dropped",
                 ring->dropped());
    }
  });
  if (!writer) return std::unexpected(std::move(writer.error()));

  // The sound server's thread only copies into the ring: a pause drops the block at once, and
  // the recording's clock starts with the first block.
  platform::CaptureCallbacks callbacks;
  callbacks.on_data = [ring, paused, activity](std::span<const float> block) {
    if (paused && paused->load()) return;
    if (activity && !block.empty()) activity->mark_first_block();
    (void)ring->push(block);
  };
  callbacks.on_error = [state](const std::string& e) { state->on_mic_error(e); };
  auto stream = args.backend->open_input(args.device, *format, std::move(callbacks));
  // A failed start leaves nothing running: the far-end capture handed in ends with `args`, the
  // writer with its job.
  if (!stream) {
    return std::unexpected(fmt::format(
        "Failed to open microphone: {}. Check the sound settings that this microphone is "
        "connected and not muted, and that no other program holds it.",
        stream.error()));
  }
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());

  return jobs.start("capture-keeper", [stream = std::move(*stream),
                                       writer = std::move(*writer),
                                       loopback = std::move(args.loopback),
                                       stop_rx = std::move(args.stop_rx),
                                       done_tx = std::move(args.done_tx)](std::stop_token) mutable {
    // The recording's release ends the wait, the quit included: it lets the recording go.
    (void)stop_rx.wait();
    stream.reset();
    // No block arrives any more: the writer finishes what waits, while the far end's reference
    // is still there for it.
    writer.request_stop();
    writer.join();
    loopback.stop();
    loopback.stream.reset();
    done_tx.send();
  });
}

}  // namespace tess
