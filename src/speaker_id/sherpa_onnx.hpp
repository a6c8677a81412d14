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

struct SherpaApi;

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
