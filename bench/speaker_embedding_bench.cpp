// Embedding time per second of audio with the real extractor and the CAM++ model from
// scripts/engines.sh, one extractor thread as the diarization uses it.
//
// Anchor: a call with a single half-second segment, which is mostly the cost of checking and
// loading the model (every call loads its own extractor). The same run then times calls over
// longer audio; the printed ratio is the extra time per second of audio over that anchor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "noise_voice.hpp"
#include "speaker_id/speaker_id.hpp"

namespace {

constexpr std::uint32_t kRate = tess::bench::kVoiceRate;

void embed(benchmark::State& state, double seconds) {
  const auto samples = tess::bench::noise_voice(seconds, 7);
  const std::vector<tess::TimedSegment> segments = {
      {0, static_cast<std::int64_t>(seconds * 100), ""}};
  const tess::EmbeddingSettings settings{tess::bench::embedding_model(), "cpu"};
  for (auto _ : state) {
    auto result = tess::segment_embedding(settings, samples, kRate, segments);
    if (!result || result->size() != 1) {
      state.SkipWithError(result ? "no embedding" : result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->front().embedding.data());
  }
  state.counters["audio_s"] = seconds;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_EmbedHalfSecondAnchor(benchmark::State& state) {
  embed(state, 0.5);
}
void BM_Embed10s(benchmark::State& state) {
  embed(state, 10.0);
}
void BM_Embed30s(benchmark::State& state) {
  embed(state, 30.0);
}

BENCHMARK(BM_EmbedHalfSecondAnchor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Embed10s)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Embed30s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the per-second cost measured from the runs above, side by side with the anchor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const double ms = run.GetAdjustedRealTime();
      const auto name = run.benchmark_name();
      if (name.find("Anchor") != std::string::npos) {
        anchor_ms_ = ms;
      } else if (anchor_ms_ > 0) {
        const double seconds = run.counters.at("audio_s");
        const double per_second = (ms - anchor_ms_) / (seconds - 0.5);
        std::cout << name << ": " << per_second << " ms per second of audio beyond the anchor ("
                  << anchor_ms_ << " ms per call), " << 1000.0 / per_second
                  << " audio seconds per second; " << std::thread::hardware_concurrency()
                  << " cores\n";
      }
    }
  }

 private:
  double anchor_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!tess::bench::embedding_model_present()) return 1;
  std::cout << "cores: " << std::thread::hardware_concurrency() << "\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
