// Where the speaker models live and whether they are there.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "speaker_id/diarize.hpp"

namespace tess {

class AppDb;

struct SpeakerModelsStatus {
  bool segmentation_ready = false;
  bool embedding_ready = false;
  bool ready = false;
};
Json to_json(const SpeakerModelsStatus& status);

SpeakerModelsStatus speaker_models_status(const std::filesystem::path& app_data);

// Where the speaker models come from on the download host, and the digests they must have.
struct SpeakerModelSources {
  std::string embedding_path = "/campplus_cn_en_common.onnx";
  std::string embedding_pin = std::string(kEmbeddingModelSha256);
  std::string segmentation_archive_path = "/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
  std::string segmentation_archive_pin =
      "30b6cecbf01549c0c5606cc7651e0cc148fc2b22bac35c6d85de16d6fa3ecb63";
  // The model inside the archive. Nothing loads it, but it must be the published one.
  std::string segmentation_pin = "6817f8ae626759231442696255c31a145265f467275921e5d678ac80f7ca707a";
};

// Fetches whichever speaker model is missing (or is not its pinned file) into the speaker-models
// folder, from the download host stored in the settings.
std::expected<void, std::string> download_sherpa_models(AppHandle& app, AppDb& db,
                                                        const SpeakerModelSources& sources = {},
                                                        std::stop_token stop = {});

}  // namespace tess
