// Files built into the executable from resources/embedded (templates, built-in texts).
#pragma once

#include <optional>
#include <string_view>

namespace tess {

// The bytes of an embedded file by its path below resources/embedded, or nothing.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace tess
