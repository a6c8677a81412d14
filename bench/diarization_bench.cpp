// Diarization time per minute of a mixed recording, with the real extractor and the CAM++ model
// from scripts/engines.sh, and the share of it spent in embedding extraction.
//
// Anchor: segment_embedding alone over the same minute and the same segments, which is the
// extraction that diarization runs first. The diarization run adds clustering, naming and turn
// building; the printed ratio is the anchor's time over the diarization's, the extraction share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "speaker_id/diarize.hpp"

namespace {

constexpr std::uint32_t kRate = 16000;
const std::filesystem::path kModel =
    std::filesystem::path(TESSARINE_ENGINES_DIR) / "models" / "campplus_cn_en_common.onnx";

// One minute of two alternating "voices" (noise through two different smoothing filters with a
// speech-like envelope) in segments of 4 s, as whisper cuts a conversation. The extractor's cost
// does not depend on what is said.
struct Minute {
  std::vector<float> samples;
  std::vector<tess::TimedSegment> segments;
};

Minute minute() {
  Minute m;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  m.samples.resize(60 * kRate);
  float low = 0.0f;
  for (std::size_t i = 0; i < m.samples.size(); ++i) {
    const bool second_voice = (i / (4 * kRate)) % 2 == 1;
    const float envelope = (i / (kRate / 4)) % 2 == 0 ? 1.0f : 0.2f;
    const float n = noise(rng);
    low = second_voice ? 0.5f * low + 0.5f * n : 0.9f * low + 0.1f * n;
    m.samples[i] = envelope * (second_voice ? n - low : low * 4.0f);
  }
  for (std::int64_t start = 0; start < 6000; start += 400) {
    m.segments.push_back({start, start + 400, "words"});
  }
  return m;
}

const Minute& data() {
  static const Minute m = minute();
  return m;
}

const tess::EmbeddingSettings kSettings{kModel, "cpu"};

void BM_EmbeddingExtractionAnchor(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tess::segment_embedding(kSettings, data().samples, kRate, data().segments);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
}

void BM_DiarizeMixedMinute(benchmark::State& state) {
  const std::optional<tess::EnrolledVoice> none;
  for (auto _ : state) {
    auto turns = tess::diarize_mix(kSettings, none, data().samples, kRate, data().segments, "", 2,
                                   "individual");
    if (!turns) {
      state.SkipWithError(turns.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(turns->data());
  }
}

BENCHMARK(BM_EmbeddingExtractionAnchor)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DiarizeMixedMinute)->Unit(benchmark::kMillisecond)->MinTime(3.0);

class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const double ms = run.GetAdjustedRealTime();
      if (run.benchmark_name().find("Anchor") != std::string::npos) {
        anchor_ms_ = ms;
      } else if (anchor_ms_ > 0) {
        std::cout << "diarization: " << ms << " ms per minute of mixed recording; embedding "
                  << "extraction " << anchor_ms_ << " ms of it, a share of " << anchor_ms_ / ms
                  << "; " << std::thread::hardware_concurrency() << " cores\n";
      }
    }
  }

 private:
  double anchor_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::filesystem::exists(kModel)) {
    std::cerr << kModel << " is missing: run scripts/engines.sh\n";
    return 1;
  }
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
