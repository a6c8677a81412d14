// The capture path of one recording over ten minutes of 48 kHz stereo input: the fold to mono,
// the level meter and silence watch, the live-transcription buffer, and AAC encoding into the
// recording file, block by block as the sound server delivers them (20 ms blocks).
//
// Anchor: the audio's own duration. The program prints the CPU time the path took as a share
// of that duration; the goal is at most 5 % of one core. The same run also times the path
// without the encoder, so the two shares can be compared side by side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <numbers>

#include "recording/capture.hpp"
#include "util/util.hpp"

namespace {

using namespace tess;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 600.0;
constexpr std::size_t kBlockFrames = 960;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Speech-like input: a tone whose loudness rises and falls every few seconds, with pauses.
std::vector<float> synthetic_block(std::size_t index) {
  std::vector<float> block(kBlockFrames * kChannels);
  for (std::size_t f = 0; f < kBlockFrames; ++f) {
    const double t = static_cast<double>(index * kBlockFrames + f) / kRate;
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * t / 6.0));
    const float x = static_cast<float>(0.3 * envelope * std::sin(2 * std::numbers::pi * 220 * t));
    block[f * kChannels] = x;
    block[f * kChannels + 1] = 0.8f * x;
  }
  return block;
}

double run_path(bool with_encoder) {
  const auto dir = std::filesystem::temp_directory_path() / ("tess-bench-" + uuid_v4());
  std::filesystem::create_directories(dir);
  MicCallbackState::Config c;
  std::shared_ptr<SharedWriter> shared;
  if (with_encoder) {
    auto writer = AudioFileWriter::create(dir / "bench.m4a", kRate, 1);
    if (!writer) return -1;
    shared = std::make_shared<SharedWriter>(std::move(*writer));
    c.writer = shared;
  }
  auto lane = std::make_shared<ChunkBuffer>(kRate);
  c.primary_lane = lane;
  c.activity = std::make_shared<CaptureActivity>(kRate);
  c.paused = std::make_shared<std::atomic<bool>>(false);
  c.channels = kChannels;
  c.sample_rate = kRate;
  MicCallbackState state(std::move(c));

  const auto blocks = static_cast<std::size_t>(kSeconds * kRate / kBlockFrames);
  std::vector<std::vector<float>> pattern;
  for (std::size_t i = 0; i < 300; ++i) pattern.push_back(synthetic_block(i));  // 6 s, repeated
  const double from = cpu_seconds();
  for (std::size_t i = 0; i < blocks; ++i) {
    state.on_mic_data(pattern[i % pattern.size()]);
    // The flusher empties the lane about every 30 s.
    if (i % 1500 == 1499) (void)take_remaining_samples(*lane);
  }
  if (shared) {
    auto slot = shared->writer.lock();
    if (slot && **slot) (void)std::move(***slot).finalize();
  }
  const double used = cpu_seconds() - from;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return used;
}

void BM_CapturePath(benchmark::State& st) {
  for (auto _ : st) {
    const double full = run_path(true);
    const double without_encoder = run_path(false);
    st.counters["cpu_share_pct"] = 100.0 * full / kSeconds;
    st.counters["cpu_share_no_encoder_pct"] = 100.0 * without_encoder / kSeconds;
    std::printf(
        "capture path: %.3f s CPU for %.0f s of 48 kHz stereo = %.2f %% of one core "
        "(without AAC encoding: %.2f %%; goal: at most 5 %%)\n",
        full, kSeconds, 100.0 * full / kSeconds, 100.0 * without_encoder / kSeconds);
  }
}
BENCHMARK(BM_CapturePath)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
