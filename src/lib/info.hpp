// Facts about the application that the interface shows.
#pragma once

#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kBuildChannel = "release";

std::vector<CommandSpec> info_commands();

}  // namespace tess
