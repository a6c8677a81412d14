// Diarization time per minute of a mixed recording, with the real extractor and the CAM++ model
// from scripts/engines.sh, and the share of it spent in embedding extraction.
//
// Each iteration runs the two stages of diarize_mix in turn on the same minute and clock both:
// the extraction (segment_embedding) and the clustering, naming and turn building after it
// (turns_from_embeddings). The share is the extraction's part of the sum, so it is measured
// inside the one run and lies between 0 and 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "noise_voice.hpp"
#include "speaker_id/diarize.hpp"

namespace {

constexpr std::uint32_t kRate = tess::bench::kVoiceRate;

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
    const float envelope = tess::bench::speech_envelope(i);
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

const tess::EmbeddingSettings kSettings{tess::bench::embedding_model(), "cpu"};

void BM_DiarizeMixedMinute(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::optional<tess::EnrolledVoice> none;
  double extraction_s = 0;
  double labelling_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto embedded = tess::segment_embedding(kSettings, data().samples, kRate, data().segments);
    const auto t1 = Clock::now();
    if (!embedded) {
      state.SkipWithError(embedded.error().c_str());
      return;
    }
    auto turns = tess::turns_from_embeddings(*embedded, data().segments, none, "", 2, "individual");
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(turns.data());
    extraction_s += std::chrono::duration<double>(t1 - t0).count();
    labelling_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  const double total_ms = (extraction_s + labelling_s) / n * 1000;
  state.counters["ms_per_minute"] = total_ms;
  state.counters["extraction_ms"] = extraction_s / n * 1000;
  state.counters["extraction_share"] = extraction_s / (extraction_s + labelling_s);
  std::cout << "diarization: " << total_ms << " ms per minute of mixed recording; embedding "
            << "extraction " << extraction_s / n * 1000 << " ms of it, a share of "
            << extraction_s / (extraction_s + labelling_s) << "; "
            << std::thread::hardware_concurrency() << " cores\n";
}

BENCHMARK(BM_DiarizeMixedMinute)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!tess::bench::embedding_model_present()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
