/*
 * Finds the sherpa-onnx C library at run time, binds its speaker-embedding functions into one
 * table, and wraps a native extractor handle in an object that turns audio samples into an
 * embedding. EmbeddingExtractor::create checks the model's hash, gets the table from
 * load_sherpa_api and asks the library for a handle; compute then opens a stream on that handle
 * for each call and closes it again. The table lives in a function-local static behind a mutex,
 * and extractors hold a plain pointer to it. Failures come back as text in std::expected.
 */
#include "speaker_id/sherpa_onnx.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "download/download.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess::speaker_id {
namespace {

constexpr std::string_view kLibraryName = "libsherpa-onnx-c-api.so";

}  // namespace

namespace {

// Casts the symbol to whatever function-pointer type `out` has, so the field's declaration alone
// fixes the signature: dlsym checks the name, not the parameters. `out` stays as it was when the
// symbol is missing.
template <typename Fn>
bool bind(void* library, const char* name, Fn& out) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

std::expected<SherpaApi, std::string> open_library(const std::filesystem::path& file) {
  // Never closed: see load_sherpa_api.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("cannot load {}: {}", file.string(), why != nullptr ? why : "unknown error"));
  }
  SherpaApi api;
  // The chain stops at the first missing symbol; a partly filled table is never returned.
  const bool complete =
      bind(library, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create_extractor) &&
      bind(library, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy_extractor) &&
      bind(library, "SherpaOnnxSpeakerEmbeddingExtractorDim", api.extractor_dim) &&
      bind(library, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream) &&
      bind(library, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform) &&
      bind(library, "SherpaOnnxOnlineStreamInputFinished", api.input_finished) &&
      bind(library, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready) &&
      bind(library, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute_embedding) &&
      bind(library, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding) &&
      bind(library, "SherpaOnnxDestroyOnlineStream", api.destroy_stream);
  if (!complete) {
    ::dlclose(library);
    return std::unexpected(
        fmt::format("{} lacks a speaker-embedding function of the C API", file.string()));
  }
  return api;
}

}  // namespace

std::vector<std::filesystem::path> sherpa_library_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path());
#ifdef TESSARINE_SHERPA_ONNX_DIR
  dirs.emplace_back(TESSARINE_SHERPA_ONNX_DIR);
#endif
  return dirs;
}

std::expected<const SherpaApi*, std::string> load_sherpa_api() {
  static std::mutex mutex;
  static std::unique_ptr<const SherpaApi> loaded;
  // Held for the whole load, so that of two first callers the second waits and then finds the
  // table set.
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded) return loaded.get();
  const auto dirs = sherpa_library_dirs();
  for (const auto& dir : dirs) {
    const auto file = dir / kLibraryName;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    auto api = open_library(file);
    // A file that exists but does not load ends the search: later folders are not tried, and the
    // caller sees this file's error.
    if (!api) return std::unexpected(api.error());
    loaded = std::make_unique<const SherpaApi>(*api);
    return loaded.get();
  }
  std::string searched;
  for (const auto& dir : dirs) searched += (searched.empty() ? "" : ", ") + dir.string();
  return std::unexpected(fmt::format("{} is in none of these folders: {}", kLibraryName, searched));
}

std::expected<EmbeddingExtractor, std::string> EmbeddingExtractor::create(
    const std::filesystem::path& model, std::string_view pinned_sha256, const std::string& provider,
    std::int32_t num_threads) {
  auto digest = sha256_file(model);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != pinned_sha256) {
    return std::unexpected(
        fmt::format("{} is not the pinned speaker-embedding model (SHA-256 {}, expected {})",
                    model.string(), *digest, pinned_sha256));
  }
  auto api = load_sherpa_api();
  if (!api) return std::unexpected(api.error());
  // The configuration holds bare pointers, so this string needs a name that lasts through the
  // create call.
  const std::string path = model.string();
  const ExtractorConfig config{path.c_str(), num_threads, 0, provider.c_str()};
  const void* handle = (*api)->create_extractor(&config);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("the extractor could not be created from {}", path));
  }
  const std::int32_t dim = (*api)->extractor_dim(handle);
  // No EmbeddingExtractor owns the handle yet, so this path must destroy it itself. The check also
  // protects the cast below, where -1 would become the largest std::size_t.
  if (dim <= 0) {
    (*api)->destroy_extractor(handle);
    return std::unexpected(fmt::format("the extractor reports dimension {} for {}", dim, path));
  }
  return EmbeddingExtractor(*api, handle, static_cast<std::size_t>(dim));
}

EmbeddingExtractor::EmbeddingExtractor(EmbeddingExtractor&& other) noexcept
    : api_(other.api_), handle_(other.handle_), dim_(other.dim_) {
  // Leaves the source without a handle, so its destructor does nothing and the extractor is
  // destroyed once.
  other.handle_ = nullptr;
}

EmbeddingExtractor::~EmbeddingExtractor() {
  if (handle_ != nullptr) api_->destroy_extractor(handle_);
}

std::expected<std::vector<float>, std::string> EmbeddingExtractor::compute(
    std::span<const float> samples, std::uint32_t sample_rate) const {
  static constexpr std::string_view kNotComputed = "Failed to compute speaker embedding";
  // The C API counts samples and the rate in 32-bit integers.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      sample_rate > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(std::string(kNotComputed));
  }
  const void* stream = api_->create_stream(handle_);
  if (stream == nullptr) {
    return std::unexpected(std::string("Failed to create SherpaOnnxOnlineStream"));
  }
  // Starts as the not-ready error and is replaced once the extractor is ready, which lets the
  // paths below meet at destroy_stream.
  std::expected<std::vector<float>, std::string> result =
      std::unexpected(std::string("Embedding extractor is not ready"));
  api_->accept_waveform(stream, static_cast<std::int32_t>(sample_rate), samples.data(),
                        static_cast<std::int32_t>(samples.size()));
  api_->input_finished(stream);
  if (api_->is_ready(handle_, stream) != 0) {
    const float* vector = api_->compute_embedding(handle_, stream);
    if (vector != nullptr) {
      // Copies the values out before the buffer goes back to the library. dim_ must not exceed the
      // length the library wrote.
      result = std::vector<float>(vector, vector + dim_);
      api_->destroy_embedding(vector);
    } else {
      result = std::unexpected(std::string(kNotComputed));
    }
  }
  api_->destroy_stream(stream);
  return result;
}

}  // namespace tess::speaker_id
