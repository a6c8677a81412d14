// What the benchmarks share that time the application against an engine used alone: how the
// two sides take turns, and how each side's timed rounds are reported, so that every such
// benchmark measures and prints its sides the same way and their figures can be read together.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tess::bench {

// Runs both sides once in each round of the benchmark loop, each side first in every other
// round, so neither pays the machine's warm-up alone. A side answers an error text or nothing;
// the first error skips the benchmark with it, and the answer is then false.
template <typename AppSide, typename EngineSide>
bool alternate_sides(benchmark::State& state, AppSide&& app_side, EngineSide&& engine_side) {
  bool engine_first = false;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool engine_now = (side == 0) == engine_first;
      if (auto failed = engine_now ? engine_side() : app_side()) {
        state.SkipWithError(failed->c_str());
        return false;
      }
    }
    engine_first = !engine_first;
  }
  return true;
}

// Prints a side's min, median and max as real-time factors (`{name}_rtf_min` and so on: wall
// seconds per second of audio); answers the median's seconds.
inline double set_spread(benchmark::State& state, const char* name, std::vector<double> seconds,
                         double audio_s) {
  std::sort(seconds.begin(), seconds.end());
  const auto counter = [&](const char* what, double s) {
    state.counters[fmt::format("{}_rtf_{}", name, what)] = s / audio_s;
  };
  const double median = seconds[seconds.size() / 2];
  counter("min", seconds.front());
  counter("median", median);
  counter("max", seconds.back());
  return median;
}

}  // namespace tess::bench
