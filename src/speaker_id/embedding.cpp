#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/log.hpp"
#include "speaker_id/internal.hpp"
#include "speaker_id/sherpa_onnx.hpp"
#include "speaker_id/speaker_id.hpp"
#include "util/cpu.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

using speaker_id::kTarget;

// Below this many segments per extractor, loading one more costs about what it saves.
constexpr std::size_t kSegmentsPerExtractor = 8;

// The cap in samples from TESSARINE_EMB_MAX_SECS, none when it is not set to a length.
std::optional<std::size_t> sample_cap(std::uint32_t sample_rate) {
  const auto seconds = process_tuning().embedding_max_seconds;
  if (!seconds) return std::nullopt;
  return static_cast<std::size_t>(*seconds * sample_rate);
}

// A centisecond time as a sample position, in 32-bit floats as the rest of the system computes
// it, never below 0.
std::size_t sample_at(std::int64_t cs, std::uint32_t sample_rate) {
  const float position =
      std::trunc(static_cast<float>(sample_rate) * static_cast<float>(cs) / 100.0f);
  return position > 0 ? static_cast<std::size_t>(position) : 0;
}

}  // namespace

std::filesystem::path speaker_models_dir(const std::filesystem::path& app_data) {
  return app_data / kSpeakerModelsFolder;
}

EmbeddingSettings embedding_settings(const std::filesystem::path& app_data) {
  return EmbeddingSettings{speaker_models_dir(app_data) / kEmbeddingModelFile,
                           process_tuning().embedding_provider, {},
                           static_cast<std::uint32_t>(engine_thread_budget())};
}

std::expected<std::vector<SegmentEmbedding>, std::string> segment_embedding(
    const EmbeddingSettings& settings, std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments) {
  const auto min_len = static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.5f);
  const auto cap = sample_cap(sample_rate);

  std::error_code ec;
  if (!std::filesystem::exists(settings.model_path, ec)) {
    return std::unexpected(fmt::format("Failed to load embedding model: model not found at {}",
                                       settings.model_path.string()));
  }
  auto extractor = speaker_id::EmbeddingExtractor::create(
      settings.model_path, kEmbeddingModelSha256, settings.provider, 1);
  if (!extractor) {
    return std::unexpected(fmt::format("Failed to load embedding model: {}", extractor.error()));
  }

  const auto started = std::chrono::steady_clock::now();
  // One segment's embedding, or none for a segment too short or an unusable answer.
  const auto embed = [&](const speaker_id::EmbeddingExtractor& with,
                         std::size_t i) -> std::optional<std::vector<float>> {
    const std::size_t start = sample_at(segments[i].start_cs, sample_rate);
    std::size_t end = std::min(sample_at(segments[i].end_cs, sample_rate), samples.size());
    if (end <= start || end - start < min_len) return std::nullopt;
    if (cap) end = std::min(start + *cap, end);
    auto embedding = with.compute(samples.subspan(start, end - start), sample_rate);
    if (!embedding) return std::nullopt;
    if (!std::all_of(embedding->begin(), embedding->end(),
                     [](float v) { return std::isfinite(v); })) {
      log::warn(kTarget, "Diarize: non-finite embedding for segment {} — dropped", i);
      return std::nullopt;
    }
    return embedding;
  };
  // Segments are embedded independently, so extractors of one thread each take them in turn
  // side by side; each segment's vector is what a lone extractor computes. The progress count
  // rises by one per finished segment whichever extractor finished it.
  std::vector<std::optional<std::vector<float>>> found(segments.size());
  std::atomic<std::size_t> next{0};
  std::mutex progress_mutex;
  std::size_t done = 0;
  const auto report = [&](std::size_t count) {
    if (settings.on_progress) settings.on_progress(count, segments.size());
  };
  const auto take_segments = [&](const speaker_id::EmbeddingExtractor& with) {
    for (std::size_t i = next++; i < segments.size(); i = next++) {
      found[i] = embed(with, i);
      const std::lock_guard lock(progress_mutex);
      report(++done);
    }
  };
  report(0);
  {
    const std::size_t helpers =
        std::min<std::size_t>(std::max<std::uint32_t>(settings.extractors, 1) - 1,
                              segments.size() / kSegmentsPerExtractor);
    std::vector<std::jthread> side;
    for (std::size_t h = 0; h < helpers; ++h) {
      side.emplace_back([&] {
        // One that cannot load leaves its share to the others.
        auto own = speaker_id::EmbeddingExtractor::create(settings.model_path,
                                                          kEmbeddingModelSha256, settings.provider, 1);
        if (own) take_segments(*own);
      });
    }
    take_segments(*extractor);
  }
  std::vector<SegmentEmbedding> result;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) result.push_back(SegmentEmbedding{i, std::move(*found[i])});
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  log::warn(kTarget, "Diarize: extracted {} embeddings in {:.1f}s", result.size(), elapsed.count());
  return result;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  float dot = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += a[i] * b[i];
  float norm_a = 0.0f;
  for (float v : a) norm_a += v * v;
  float norm_b = 0.0f;
  for (float v : b) norm_b += v * v;
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace tess
