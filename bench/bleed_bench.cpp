// The bleed diagnosis over fifty minutes of split audio at 16 kHz (48 million samples a lane):
// levels, the both-active share, the 2001-delay correlation on every fourth sample (about 24
// billion multiply-adds) and the clock-rate search.
//
// Anchor: the same number of multiply-adds done as one plain strided dot product over the same
// lanes, timed in the same run. The program prints the diagnosis's time, its multiply-adds per
// second, and its share of the plain loop's rate (how much the analysis costs beyond its
// arithmetic).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "audio_dsp/bleed.hpp"

namespace {

using namespace tess;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 50ull * 60 * kBleedRate;
constexpr std::size_t kDelays = 2001;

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

double multiply_adds() {
  double total = 0;
  for (std::size_t d = 0; d < kDelays; ++d) {
    const std::size_t delay = d * 4;
    total += static_cast<double>((kSamples - delay + 3) / 4);
  }
  return total;
}

void BM_BleedDiagnosis(benchmark::State& st) {
  const Lanes lanes = make_lanes();
  const double macs = multiply_adds();
  for (auto _ : st) {
    auto from = Clock::now();
    const auto report = analyze_bleed(lanes.mic, lanes.far, 0.0f);
    const double analysis = std::chrono::duration<double>(Clock::now() - from).count();
    benchmark::DoNotOptimize(report);

    from = Clock::now();
    double sink = 0;
    for (std::size_t d = 0; d < kDelays; ++d) {
      double s = 0;
      for (std::size_t j = 0; d * 4 + j < kSamples; j += 4) {
        s += static_cast<double>(lanes.mic[d * 4 + j]) * lanes.far[j];
      }
      sink += s;
    }
    benchmark::DoNotOptimize(sink);
    const double plain = std::chrono::duration<double>(Clock::now() - from).count();

    st.counters["seconds"] = analysis;
    st.counters["macs_per_second"] = macs / analysis;
    st.counters["share_of_plain_rate"] = plain / analysis;
    std::printf(
        "bleed diagnosis of 50 min split audio: %.2f s, %.3g multiply-adds at %.3g per second "
        "(plain strided dot products: %.2f s, %.3g per second; the diagnosis runs at %.0f %% of "
        "that rate); lag %.1f ms, correlation %.3f\n",
        analysis, macs, macs / analysis, plain, macs / plain, 100.0 * plain / analysis,
        report.bleed_lag_ms, report.bleed_correlation);
  }
}
BENCHMARK(BM_BleedDiagnosis)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
