// UTF-8 helpers: lossy repair of bytes that a library hands over, stepping through characters,
// encoding, and the Unicode character classes that text parsing asks about.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/trim.hpp"

namespace tess {

// The text with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// One character of a UTF-8 text: its code point and byte length. A byte that begins no
// well-formed sequence is a character of its own, U+FFFD of length 1.
inline Utf8Char decode_utf8_lossy_at(std::string_view text, std::size_t i) {
  const Utf8Char d = decode_utf8_at(text, i);
  return d.len == 0 ? Utf8Char{0xFFFD, 1} : d;
}

// Appends the UTF-8 form of `c`; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Unicode's alphabetic, alphabetic-or-numeric and upper-case classes (the C library's tables
// for UTF-8), independent of the process locale.
bool is_unicode_alpha(char32_t c);
bool is_unicode_alnum(char32_t c);
bool is_unicode_upper(char32_t c);

}  // namespace tess
