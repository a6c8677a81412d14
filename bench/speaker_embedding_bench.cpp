// What the application's speaker-embedding call adds on top of sherpa-onnx's own extractor,
// measured side by side in one run on the same audio (10 s and 30 s of the noise voice), with the
// CAM++ model from scripts/engines.sh and one extractor thread as the diarization uses it.
// - The application's side: segment_embedding over one segment that covers the audio. Each call
//   checks the model file against its pinned digest, creates its own extractor, computes and
//   destroys it again.
// - The engine's side: sherpa-onnx's C API called directly, as its own header declares it, not
//   through the application's run-time binding, so that the anchor cannot share a fault with
//   what it measures. Like the application's call it creates an extractor for the call, feeds one
//   stream the whole audio, takes its embedding and destroys everything.
// The sides alternate, each first in every other round. Printed: each side's real-time factor
// (wall seconds per audio second) as min, median and max, and the overhead of the medians. Both
// sides must give the same embedding, so that neither can be cheap by doing less.
#include <benchmark/benchmark.h>
#include <sherpa-onnx/c-api/c-api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "noise_voice.hpp"
#include "side_by_side.hpp"
#include "speaker_id/speaker_id.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = tess::bench::kVoiceRate;

// sherpa-onnx alone on mono samples at kRate: one extractor with one thread on the CPU, one
// stream, one embedding. Nothing when the engine gives none.
std::optional<std::vector<float>> engine_alone(const std::vector<float>& samples) {
  const std::string model = tess::bench::embedding_model().string();
  SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
  config.model = model.c_str();
  config.num_threads = 1;
  config.debug = 0;
  config.provider = "cpu";
  const SherpaOnnxSpeakerEmbeddingExtractor* extractor =
      SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
  if (extractor == nullptr) return std::nullopt;
  const std::int32_t dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor);
  std::optional<std::vector<float>> embedding;
  const SherpaOnnxOnlineStream* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor);
  if (stream != nullptr) {
    SherpaOnnxOnlineStreamAcceptWaveform(stream, static_cast<std::int32_t>(kRate), samples.data(),
                                         static_cast<std::int32_t>(samples.size()));
    SherpaOnnxOnlineStreamInputFinished(stream);
    if (dim > 0 && SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor, stream) != 0) {
      const float* vector = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor, stream);
      if (vector != nullptr) {
        embedding.emplace(vector, vector + dim);
        SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(vector);
      }
    }
    SherpaOnnxDestroyOnlineStream(stream);
  }
  SherpaOnnxDestroySpeakerEmbeddingExtractor(extractor);
  return embedding;
}

// Computed here rather than with the application's cosine_similarity, which is under test too.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? dot / std::sqrt(aa * bb) : 0;
}

// The argument is the audio's length in seconds.
void BM_EmbeddingOverEngine(benchmark::State& state) {
  // A cap on the seconds used per segment would hand the application's side less audio.
  ::unsetenv("TESSARINE_EMB_MAX_SECS");
  const double audio_s = static_cast<double>(state.range(0));
  const auto samples = tess::bench::noise_voice(audio_s, 7);
  const std::vector<tess::TimedSegment> whole = {
      {0, static_cast<std::int64_t>(audio_s * 100), ""}};
  const tess::EmbeddingSettings settings{tess::bench::embedding_model(), "cpu"};

  std::vector<double> app_s, engine_s;
  std::vector<float> app_embedding, engine_embedding;
  const auto app_side = [&]() -> std::optional<std::string> {
    const auto t0 = Clock::now();
    auto result = tess::segment_embedding(settings, samples, kRate, whole);
    const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result) return result.error();
    if (result->size() != 1) return std::string("the application gave no embedding");
    app_s.push_back(took);
    app_embedding = std::move(result->front().embedding);
    return std::nullopt;
  };
  const auto engine_side = [&]() -> std::optional<std::string> {
    const auto t0 = Clock::now();
    auto result = engine_alone(samples);
    const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result) return std::string("sherpa-onnx gave no embedding");
    engine_s.push_back(took);
    engine_embedding = std::move(*result);
    return std::nullopt;
  };
  if (!tess::bench::alternate_sides(state, app_side, engine_side)) return;
  // The same model on the same samples: any real difference means the sides did different work.
  const double agreement = cosine(app_embedding, engine_embedding);
  if (agreement < 0.9999) {
    return state.SkipWithError("the application's embedding differs from sherpa-onnx's own");
  }
  state.counters["audio_s"] = audio_s;
  state.counters["cosine"] = agreement;
  const double app_median = tess::bench::set_spread(state, "app", app_s, audio_s);
  const double engine_median = tess::bench::set_spread(state, "engine", engine_s, audio_s);
  state.counters["overhead_pct_median"] = (app_median - engine_median) / engine_median * 100;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  double load[1];
  if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}
BENCHMARK(BM_EmbeddingOverEngine)
    ->Arg(10)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!tess::bench::embedding_model_present()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
