// The bleed diagnosis over fifty minutes of split audio at 16 kHz (48 million samples a lane):
// levels, the both-active share, the 2001-delay correlation on every fourth sample and the
// clock-rate search.
//
// Anchor: that correlation by its definition, one strided dot product a delay (about 24 billion
// multiply-adds), over the same lanes in the same run. The diagnosis gets it from transforms; the
// program prints both times, the speed-up, and whether both found the same lag. The diagnosis's
// time also holds the levels and the rate search, so the speed-up understates the correlation's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "audio_dsp/bleed.hpp"
#include "audio_dsp/bleed_reference.hpp"

namespace {

using namespace tess;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 50ull * 60 * kBleedRate;

struct Lanes {
  std::vector<float> mic, far;
};

// The far end talks in bursts; the microphone hears it 80 ms late at a third of its level.
Lanes make_lanes() {
  Lanes l;
  l.far.resize(kSamples);
  l.mic.resize(kSamples);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(-0.3f, 0.3f);
  for (std::size_t i = 0; i < kSamples; ++i) {
    const bool talking = (i / (3 * kBleedRate)) % 2 == 0;
    l.far[i] = talking ? unit(rng) : 0.0f;
  }
  for (std::size_t i = 0; i < kSamples; ++i) {
    l.mic[i] = 0.05f * unit(rng) + (i >= 1280 ? l.far[i - 1280] / 3.0f : 0.0f);
  }
  return l;
}

void BM_BleedDiagnosis(benchmark::State& st) {
  const Lanes lanes = make_lanes();
  for (auto _ : st) {
    auto from = Clock::now();
    const auto report = analyze_bleed(lanes.mic, lanes.far, 0.0f);
    const double analysis = std::chrono::duration<double>(Clock::now() - from).count();
    benchmark::DoNotOptimize(report);

    from = Clock::now();
    const auto peak = tess::testing::strongest(
        tess::testing::direct_bleed_correlations(lanes.mic, lanes.far));
    const double direct = std::chrono::duration<double>(Clock::now() - from).count();
    benchmark::DoNotOptimize(peak);

    const float direct_lag_ms = 
        static_cast<float>(peak.delay) / static_cast<float>(kBleedRate) * 1000.0f;
    const bool same_lag = direct_lag_ms == report.bleed_lag_ms;
    st.counters["seconds"] = analysis;
    st.counters["direct_seconds"] = direct;
    st.counters["speed_up"] = direct / analysis;
    st.counters["same_lag"] = same_lag ? 1 : 0;
    std::printf(
        "bleed diagnosis of 50 min split audio: %.2f s (direct correlation alone: %.2f s, %.0fx "
        "slower); lag %.1f ms, correlation %.4f; direct: lag %.1f ms, correlation %.4f (%s lag)\n",
        analysis, direct, direct / analysis, report.bleed_lag_ms, report.bleed_correlation,
        direct_lag_ms, peak.correlation, same_lag ? "same" : "DIFFERENT");
  }
}
BENCHMARK(BM_BleedDiagnosis)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
