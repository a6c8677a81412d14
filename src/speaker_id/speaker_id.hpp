// Speaker identification: speaker embeddings of stretches of a recording, computed on the
// machine by sherpa-onnx's speaker-embedding extractor, and the similarity between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/timed_segment.hpp"

namespace tess {

class JobRuntime;

// The folder of the speaker models inside the app-data folder, and the files in it.
inline constexpr std::string_view kSpeakerModelsFolder = "speaker-models";
inline constexpr std::string_view kEmbeddingModelFile = "wespeaker_en_voxceleb_resnet34_LM.onnx";
inline constexpr std::string_view kSegmentationModelFile =
    "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";

// The speaker-embedding model the extractor is allowed to load: the CAM++ model (3D-Speaker,
// 192 values per embedding) in ONNX form with sherpa-onnx's metadata. The extractor takes the
// process down on a model it does not expect, so any other file is refused before loading.
inline constexpr std::string_view kEmbeddingModelSha256 =
    "c37e3fdc462ecb4b8e6a9ab2ce7617be0d0777b91c65b4b244dffee88a848d6b";

std::filesystem::path speaker_models_dir(const std::filesystem::path& app_data);

// How far an embedding pass is: `done` of `total` segments, called on the pass's own thread.
using EmbeddingProgress = std::function<void(std::size_t done, std::size_t total)>;

// A segment's start and end in centiseconds, as embeddings already computed are looked up by.
using SegmentTimes = std::pair<std::int64_t, std::int64_t>;
// Embeddings already computed, by their segment's times; nothing for a segment found unusable
// (shorter than half a second, or no usable answer).
using KnownEmbeddings = std::map<SegmentTimes, std::optional<std::vector<float>>>;

// The extractor settings of one call.
struct EmbeddingSettings {
  std::filesystem::path model_path;
  std::string provider;  // "cpu", or "coreml" when TESSARINE_EMB_PROVIDER asks for it exactly
  // Told before the first segment and after each one; none by default.
  EmbeddingProgress on_progress{};
  // Extractors of one thread each that embed the segments side by side (at least one; fewer for
  // few segments). The application's settings take the engines' thread budget.
  std::uint32_t extractors = 1;
  // Segments embedded before the call (a live recording's, as its decodes came in), taken as
  // they are: a call that finds every segment here loads no model at all.
  const KnownEmbeddings* known = nullptr;
  // Where the side-by-side extractors and the live embedder run. Without it the calling thread
  // embeds everything with one extractor, and a live embedder embeds only when it is taken.
  JobRuntime* jobs = nullptr;
};

// The settings for the app-data folder: its embedding model, and the provider that the tuning
// switches ask for.
EmbeddingSettings embedding_settings(const std::filesystem::path& app_data);

// The embedding of one input segment; `segment_index` is its position in the input list.
struct SegmentEmbedding {
  std::size_t segment_index = 0;
  std::vector<float> embedding;
};

// One embedding per usable segment of `samples` (mono, `sample_rate` Hz), in segment order.
// Segments shorter than half a second, or that yield no embedding, are left out; the length of
// every embedding is the one the extractor reports. TESSARINE_EMB_MAX_SECS, when a number
// above 0, caps how many seconds of each segment are used. Each call creates its own extractors
// and destroys them before returning, and tells `settings.on_progress` how many segments are
// done. Fails only when the model cannot be loaded.
std::expected<std::vector<SegmentEmbedding>, std::string> segment_embedding(
    const EmbeddingSettings& settings, std::span<const float> samples, std::uint32_t sample_rate,
    std::span<const TimedSegment> segments);

// Embeds a live recording's segments while it is being recorded, as each decoded chunk comes
// in, so that the labelling after Stop finds them done: one extractor of one thread, on a thread
// at the lowest priority, so that it takes only what the live decodes leave. The model is loaded
// with the first chunk that has a segment.
class LiveSegmentEmbedder {
 public:
  explicit LiveSegmentEmbedder(EmbeddingSettings settings);
  ~LiveSegmentEmbedder();
  LiveSegmentEmbedder(const LiveSegmentEmbedder&) = delete;
  LiveSegmentEmbedder& operator=(const LiveSegmentEmbedder&) = delete;

  // One decoded chunk: its mono 16 kHz samples, the recording time of its first sample, and the
  // segments found in it (recording times).
  void add(std::vector<float> samples_16k, std::int64_t offset_cs,
           std::vector<TimedSegment> segments);
  // How many of the segments given are embedded so far.
  std::size_t embedded() const;
  // Ends the embedding in the background and embeds what it had not reached on the calling
  // thread, with the settings' extractors side by side, telling `progress` how many of those
  // are done: every segment given is then in the answer. Fails only when the model cannot be
  // loaded. Called once.
  std::expected<KnownEmbeddings, std::string> take(const EmbeddingProgress& progress = {});

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the background thread, which may outlive this
};

// The dot product over the shorter length, divided by the product of both full norms; 0 when
// either vector has no length. In 32-bit floats throughout.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace tess
