// The notes module's log target, shared by its files.
#pragma once

#include <string_view>

namespace tess {

inline constexpr std::string_view kNotesLog = "app_lib::notes";

}  // namespace tess
