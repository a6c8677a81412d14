/*
 * Tells whether the two speaker model files are in place, as a plain yes or no or as a per-file
 * status that converts to JSON. Only presence is checked, on disk at each call; digests are the
 * download's concern.
 */
#include "speaker_id/models.hpp"

#include <system_error>

#include "lib/app.hpp"
#include "speaker_id/diarize.hpp"

namespace tess {

namespace {

// Any entry at the path counts; a file-system error counts as missing.
bool entry_exists(const std::filesystem::path& path) {
  // Links are followed, so one whose target is gone counts as missing.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

bool sherpa_models_ready(const std::filesystem::path& app_data) {
  const auto dir = speaker_models_dir(app_data);
  if (!entry_exists(dir / kSegmentationModelFile)) return false;
  return entry_exists(dir / kEmbeddingModelFile);
}

bool sherpa_models_ready(AppHandle& app) {
  auto app_data = app.app_data_dir();
  // An unknown app-data folder counts as not ready.
  return app_data && sherpa_models_ready(*app_data);
}

SpeakerModelsStatus speaker_models_status(const std::filesystem::path& app_data) {
  const auto dir = speaker_models_dir(app_data);
  SpeakerModelsStatus status;
  // Both files are always looked up, so the status shows which one is missing.
  status.segmentation_ready = entry_exists(dir / kSegmentationModelFile);
  status.embedding_ready = entry_exists(dir / kEmbeddingModelFile);
  status.ready = status.segmentation_ready && status.embedding_ready;
  return status;
}

Json to_json(const SpeakerModelsStatus& status) {
  Json j;
  j["segmentation_ready"] = status.segmentation_ready;
  j["embedding_ready"] = status.embedding_ready;
  j["ready"] = status.ready;
  return j;
}

}  // namespace tess
