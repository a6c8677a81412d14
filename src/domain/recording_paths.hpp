// Where recordings lie: the folder `recordings` inside the app-data folder, and a recording's
// path as its session stores it (relative to the app-data folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

inline constexpr std::string_view kRecordingsFolder = "recordings";

inline std::filesystem::path recordings_folder(const std::filesystem::path& app_data) {
  return app_data / kRecordingsFolder;
}

// The recording's path as stored on its session: relative to the app-data folder, which must
// contain it. Nothing when it does not, or when nothing is left of the path below it.
std::optional<std::string> relative_audio_path(const std::filesystem::path& audio,
                                               const std::filesystem::path& app_data);

}  // namespace tess
