#include <fmt/format.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/jobs.hpp"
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

// One segment's embedding from `samples`, whose first sample lies at `offset_cs`; none for a
// segment shorter than half a second there or an unusable answer. `index` names it in the log.
std::optional<std::vector<float>> embed_segment(const speaker_id::EmbeddingExtractor& with,
                                                std::span<const float> samples,
                                                std::uint32_t sample_rate, std::int64_t offset_cs,
                                                const TimedSegment& segment, std::size_t index) {
  const auto min_len = static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.5f);
  const auto cap = sample_cap(sample_rate);
  const std::size_t start = sample_at(segment.start_cs - offset_cs, sample_rate);
  std::size_t end = std::min(sample_at(segment.end_cs - offset_cs, sample_rate), samples.size());
  if (end <= start || end - start < min_len) return std::nullopt;
  if (cap) end = std::min(start + *cap, end);
  auto embedding = with.compute(samples.subspan(start, end - start), sample_rate);
  if (!embedding) return std::nullopt;
  if (!std::all_of(embedding->begin(), embedding->end(),
                   [](float v) { return std::isfinite(v); })) {
    log::warn(kTarget, "Diarize: non-finite embedding for segment {} — dropped", index);
    return std::nullopt;
  }
  return std::move(*embedding);
}

std::expected<speaker_id::EmbeddingExtractor, std::string> load_extractor(
    const EmbeddingSettings& settings) {
  std::error_code ec;
  if (!std::filesystem::exists(settings.model_path, ec)) {
    return std::unexpected(fmt::format("Failed to load embedding model: model not found at {}",
                                       settings.model_path.string()));
  }
  auto extractor = speaker_id::EmbeddingExtractor::create(settings.model_path,
                                                          kEmbeddingModelSha256, settings.provider, 1);
  if (!extractor) {
    return std::unexpected(fmt::format("Failed to load embedding model: {}", extractor.error()));
  }
  return extractor;
}

// Embeds `count` independent items, `embed(extractor, i)` each: extractors of one thread each
// take them in turn side by side (`first` and up to `settings.extractors` - 1 more, fewer for few
// items), so each item's vector is what a lone extractor computes. `one_done` is told after each
// item, whichever extractor finished it, one call at a time.
void embed_side_by_side(
    const EmbeddingSettings& settings, const speaker_id::EmbeddingExtractor& first,
    std::size_t count,
    const std::function<void(const speaker_id::EmbeddingExtractor&, std::size_t)>& embed,
    const std::function<void()>& one_done) {
  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;
  const auto take_items = [&](const speaker_id::EmbeddingExtractor& with, std::stop_token stop) {
    for (std::size_t i = next++; i < count; i = next++) {
      embed(with, i);
      const std::lock_guard lock(done_mutex);
      one_done();
      if (stop.stop_requested()) return;  // the calling thread takes what is left
    }
  };
  const std::size_t helpers =
      settings.jobs == nullptr
          ? 0
          : std::min<std::size_t>(std::max<std::uint32_t>(settings.extractors, 1) - 1,
                                  count / kSegmentsPerExtractor);
  // Joined as they go, before what they use: a helper refused (the quit has begun) or stopped
  // leaves its share to the others.
  std::vector<Job> side;
  for (std::size_t h = 0; h < helpers; ++h) {
    auto started = settings.jobs->start("embed-side", [&](std::stop_token stop) {
      // One that cannot load leaves its share to the others.
      auto own = speaker_id::EmbeddingExtractor::create(settings.model_path,
                                                        kEmbeddingModelSha256, settings.provider, 1);
      if (own) take_items(*own, stop);
    });
    if (started) side.push_back(std::move(*started));
  }
  take_items(first, {});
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
  std::vector<std::optional<std::vector<float>>> found(segments.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (settings.known != nullptr) {
      const auto known = settings.known->find({segments[i].start_cs, segments[i].end_cs});
      if (known != settings.known->end()) {
        found[i] = known->second;
        continue;
      }
    }
    missing.push_back(i);
  }
  std::size_t done = segments.size() - missing.size();
  const auto report = [&](std::size_t count) {
    if (settings.on_progress) settings.on_progress(count, segments.size());
  };
  const auto started = std::chrono::steady_clock::now();
  if (missing.empty() && settings.known != nullptr) {
    report(done);
  } else {
    auto extractor = load_extractor(settings);
    if (!extractor) return std::unexpected(std::move(extractor.error()));
    report(done);
    embed_side_by_side(
        settings, *extractor, missing.size(),
        [&](const speaker_id::EmbeddingExtractor& with, std::size_t m) {
          const std::size_t i = missing[m];
          found[i] = embed_segment(with, samples, sample_rate, 0, segments[i], i);
        },
        [&] { report(++done); });
  }
  std::vector<SegmentEmbedding> result;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) result.push_back(SegmentEmbedding{i, std::move(*found[i])});
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  log::warn(kTarget, "Diarize: extracted {} embeddings in {:.1f}s", result.size(), elapsed.count());
  return result;
}

struct LiveSegmentEmbedder::State {
  struct Chunk {
    std::vector<float> samples;
    std::int64_t offset_cs = 0;
    std::vector<TimedSegment> segments;
  };
  explicit State(EmbeddingSettings given) : settings(std::move(given)) {}

  // Takes the chunks in turn, each left at the front until all its segments are done, so that
  // what a take leaves is exactly the chunks still waiting less the segments already done. The
  // thread runs at the lowest priority, and beside busy programs a model load or one segment can
  // take it many seconds; so the take never waits for it: once taken, what the thread is doing
  // is done again by the taker and its result is dropped.
  void run(const std::stop_token& stop) {
    (void)pthread_setname_np(pthread_self(), "embed-live");
    // This thread alone: the live decodes come first.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    for (;;) {
      std::shared_ptr<const Chunk> chunk;
      {
        std::unique_lock lock(mutex);
        if (!wake.wait(lock, stop, [&] { return taken || !waiting.empty(); }) || taken) return;
        chunk = waiting.front();  // only this thread removes chunks, and only after this one
        busy = true;
      }
      if (!extractor) {
        auto loaded = load_extractor(settings);
        if (!loaded) {
          log::warn(kTarget, "Live embedding: {}; the segments are embedded after Stop",
                    loaded.error());
          const std::lock_guard lock(mutex);
          busy = false;
          return;
        }
        extractor.emplace(std::move(*loaded));
      }
      for (const auto& segment : chunk->segments) {
        if (stop.stop_requested()) return;
        {
          const std::lock_guard lock(mutex);
          if (taken) return;
        }
        auto embedding = embed_segment(*extractor, chunk->samples, 16000, chunk->offset_cs,
                                       segment, counted++);
        const std::lock_guard lock(mutex);
        if (taken) return;
        done[{segment.start_cs, segment.end_cs}] = std::move(embedding);
      }
      const std::lock_guard lock(mutex);
      if (taken) return;
      waiting.pop_front();
      busy = false;
    }
  }

  EmbeddingSettings settings;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::shared_ptr<const Chunk>> waiting;
  KnownEmbeddings done;
  bool started = false;  // a thread runs `run`
  bool busy = false;     // it is loading the model or embedding a chunk
  bool taken = false;    // take() has the results: the thread writes nothing more and ends
  // The thread's alone while it runs; the taker's once it saw the thread idle.
  std::optional<speaker_id::EmbeddingExtractor> extractor;
  std::size_t counted = 0;  // the thread's own count of segments, for its log lines
};

LiveSegmentEmbedder::LiveSegmentEmbedder(EmbeddingSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {
  // Without a job (no runtime given, or the quit has begun) every segment is embedded after
  // Stop. The runtime holds the thread: it ends on its own once taken, or at the quit.
  if (state_->settings.jobs == nullptr) return;
  auto started = state_->settings.jobs->launch(
      "embed-live", [state = state_](std::stop_token stop) { state->run(stop); });
  state_->started = started.has_value();
}

LiveSegmentEmbedder::~LiveSegmentEmbedder() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->taken = true;
  }
  state_->wake.notify_all();
}

void LiveSegmentEmbedder::add(std::vector<float> samples_16k, std::int64_t offset_cs,
                              std::vector<TimedSegment> segments) {
  if (segments.empty() || !state_->started) return;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->taken) return;
    state_->waiting.push_back(std::make_shared<const State::Chunk>(
        State::Chunk{std::move(samples_16k), offset_cs, std::move(segments)}));
  }
  state_->wake.notify_one();
}

std::size_t LiveSegmentEmbedder::embedded() const {
  const std::lock_guard lock(state_->mutex);
  return state_->done.size();
}

std::expected<KnownEmbeddings, std::string> LiveSegmentEmbedder::take(
    const EmbeddingProgress& progress) {
  State& state = *state_;
  std::deque<std::shared_ptr<const State::Chunk>> waiting;
  KnownEmbeddings done;
  std::optional<speaker_id::EmbeddingExtractor> extractor;
  {
    const std::lock_guard lock(state.mutex);
    state.taken = true;
    waiting = state.waiting;
    done = std::move(state.done);
    // An idle thread never touches the extractor again; a busy one keeps its own.
    if (!state.busy && state.extractor) extractor.emplace(std::move(*state.extractor));
  }
  state.wake.notify_all();
  struct Left {
    const State::Chunk* chunk;
    const TimedSegment* segment;
  };
  std::vector<Left> left;
  for (const auto& chunk : waiting) {
    for (const auto& segment : chunk->segments) {
      if (!done.contains({segment.start_cs, segment.end_cs})) left.push_back({chunk.get(), &segment});
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const std::size_t early = done.size();
  std::size_t finished = 0;
  const auto report = [&] {
    if (progress) progress(finished, left.size());
  };
  if (!left.empty()) {
    if (!extractor) {
      auto loaded = load_extractor(state.settings);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      extractor.emplace(std::move(*loaded));
    }
    report();
    std::vector<std::optional<std::vector<float>>> found(left.size());
    embed_side_by_side(
        state.settings, *extractor, left.size(),
        [&](const speaker_id::EmbeddingExtractor& with, std::size_t i) {
          found[i] = embed_segment(with, left[i].chunk->samples, 16000, left[i].chunk->offset_cs,
                                   *left[i].segment, early + i);
        },
        [&] {
          ++finished;
          report();
        });
    for (std::size_t i = 0; i < left.size(); ++i) {
      done[{left[i].segment->start_cs, left[i].segment->end_cs}] = std::move(found[i]);
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  log::warn(kTarget, "Live embedding: {} segments embedded during the recording, {} after it in {:.1f}s",
            early, left.size(), elapsed.count());
  return done;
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
