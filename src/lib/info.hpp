// Facts about the application that the interface shows.
#pragma once

#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kBuildChannel = "release";
// A release build; only a development build says otherwise in its diagnostics.
inline constexpr bool kDevBuild = false;

std::vector<CommandSpec> info_commands();

}  // namespace tess
