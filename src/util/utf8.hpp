// Lossy UTF-8 for text that a library hands over as bytes (engine output).
#pragma once

#include <string>
#include <string_view>

namespace tess {

// The text with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tess
