// Where the speaker models live and whether they are there.
#pragma once

#include <filesystem>

#include "lib/app.hpp"

namespace tess {

struct SpeakerModelsStatus {
  bool segmentation_ready = false;
  bool embedding_ready = false;
  bool ready = false;
};
Json to_json(const SpeakerModelsStatus& status);

SpeakerModelsStatus speaker_models_status(const std::filesystem::path& app_data);

}  // namespace tess
