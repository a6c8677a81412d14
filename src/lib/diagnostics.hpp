// The diagnostics switch: the marker file `.diagnostics_disabled` in the app-data folder turns
// file logging off from the next start.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kDiagnosticsMarker = ".diagnostics_disabled";

bool diagnostics_marker_present(const std::filesystem::path& folder);

// Starts the file logger unless the marker is present. Answers whether a logger now runs, or
// the error that stops start-up.
std::expected<bool, std::string> start_logging(const std::filesystem::path& app_data,
                                               const std::filesystem::path& log_dir);

std::vector<CommandSpec> diagnostics_commands();

}  // namespace tess
