// The speaker-embedding extractor of sherpa-onnx's C API, loaded at run time. Private to
// speaker_id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::speaker_id {

// The declarations of the C API this module calls, as its header gives them. The handles are
// opaque; only the configuration record's layout matters.
struct ExtractorConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};
using CreateExtractorFn = const void* (*)(const ExtractorConfig*);
using DestroyExtractorFn = void (*)(const void*);
using ExtractorDimFn = std::int32_t (*)(const void*);
using CreateStreamFn = const void* (*)(const void*);
using AcceptWaveformFn = void (*)(const void*, std::int32_t, const float*, std::int32_t);
using InputFinishedFn = void (*)(const void*);
using IsReadyFn = std::int32_t (*)(const void*, const void*);
using ComputeEmbeddingFn = const float* (*)(const void*, const void*);
using DestroyEmbeddingFn = void (*)(const float*);
using DestroyStreamFn = void (*)(const void*);

// The entry points bound from the loaded library.
struct SherpaApi {
  CreateExtractorFn create_extractor = nullptr;
  DestroyExtractorFn destroy_extractor = nullptr;
  ExtractorDimFn extractor_dim = nullptr;
  CreateStreamFn create_stream = nullptr;
  AcceptWaveformFn accept_waveform = nullptr;
  InputFinishedFn input_finished = nullptr;
  IsReadyFn is_ready = nullptr;
  ComputeEmbeddingFn compute_embedding = nullptr;
  DestroyEmbeddingFn destroy_embedding = nullptr;
  DestroyStreamFn destroy_stream = nullptr;
};

// The folders searched for `libsherpa-onnx-c-api.so` (with `libonnxruntime.so` beside it), in
// order: the executable's own folder, then the engines folder the build was configured with.
std::vector<std::filesystem::path> sherpa_library_dirs();

// Loads the C API library once per process from the first folder of sherpa_library_dirs() that
// holds it. The library stays loaded until the process ends: onnxruntime keeps global state
// that does not survive being unloaded. A failure is not remembered, so a later call retries.
std::expected<const SherpaApi*, std::string> load_sherpa_api();

// One extractor: created from a model file, used and destroyed on one thread.
class EmbeddingExtractor {
 public:
  // The extractor crashes the process on a model whose metadata it does not expect (a valid
  // ONNX file without `framework` faults in the dimension call, one without `output_dim` exits),
  // so a file is handed to it only when its SHA-256 is `pinned_sha256`.
  static std::expected<EmbeddingExtractor, std::string> create(const std::filesystem::path& model,
                                                               std::string_view pinned_sha256,
                                                               const std::string& provider,
                                                               std::int32_t num_threads);

  // An extractor over entry points already bound and a handle they created; it destroys the
  // handle. The loaded library's table is the one the application uses; a test may pass its own
  // to play what the real extractor does not do on cue (a failed stream, a not-ready one).
  static EmbeddingExtractor over(const SherpaApi* api, const void* handle, std::size_t dim) {
    return EmbeddingExtractor(api, handle, dim);
  }

  EmbeddingExtractor(EmbeddingExtractor&& other) noexcept;
  EmbeddingExtractor& operator=(EmbeddingExtractor&&) = delete;
  EmbeddingExtractor(const EmbeddingExtractor&) = delete;
  EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;
  ~EmbeddingExtractor();

  // The embedding length the model reports.
  std::size_t dim() const { return dim_; }

  // The embedding of mono samples at `sample_rate`, or why the extractor gave none: "Failed to
  // create SherpaOnnxOnlineStream", "Embedding extractor is not ready" or "Failed to compute
  // speaker embedding".
  std::expected<std::vector<float>, std::string> compute(std::span<const float> samples,
                                                         std::uint32_t sample_rate) const;

 private:
  EmbeddingExtractor(const SherpaApi* api, const void* handle, std::size_t dim)
      : api_(api), handle_(handle), dim_(dim) {}
  const SherpaApi* api_;
  const void* handle_;
  std::size_t dim_;
};

}  // namespace tess::speaker_id
