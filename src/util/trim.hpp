// Trimming of Unicode white space, as user-entered names and codes are stored.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/utf8.hpp"

namespace tess {

// Whether the code point is in the Unicode White_Space set.
bool is_unicode_whitespace(char32_t c);

// `text` without the Unicode white space at both ends. Bytes that are not valid UTF-8 count as
// ordinary characters and are kept.
std::string_view trim_whitespace(std::string_view text);
// `text` without the Unicode white space at its start.
std::string_view trim_start_whitespace(std::string_view text);
// `text` without the ASCII blanks (space, tabs, line ends, form feed) at both ends, for the texts
// of programs and switches rather than of people.
std::string_view trim_ascii(std::string_view text);

}  // namespace tess
