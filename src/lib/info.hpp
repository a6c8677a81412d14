// Facts about the application that the interface shows.
#pragma once

#include <string_view>

namespace tess {

inline constexpr std::string_view kBuildChannel = "release";
// A release build; only a development build says otherwise in its diagnostics.
inline constexpr bool kDevBuild = false;

}  // namespace tess
