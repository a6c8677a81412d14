// Facts about the application that the interface shows.
#pragma once

#include <string_view>

namespace tess {

inline constexpr std::string_view kBuildChannel = "release";
// A release build; only a development build says otherwise in its diagnostics.
inline constexpr bool kDevBuild = false;

// Whether this build was made for the test rigs (CMake's TESSARINE_TEST_RIG option, off by
// default): only then do the rig's variables mean anything.
#ifdef TESSARINE_TEST_RIG
inline constexpr bool kTestRigBuild = true;
#else
inline constexpr bool kTestRigBuild = false;
#endif

}  // namespace tess
