// Text helpers of the prompt assembly: Unicode white space, placeholders, case mapping.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::prompt_text {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code;     // kInvalid for a byte that starts no valid sequence
  std::size_t size;  // bytes taken
};

// The character that starts at byte i of s (i below the size).
Decoded decode_at(std::string_view s, std::size_t i);

// Unicode White_Space (among them U+00A0, U+1680, U+2000..U+200A, U+3000).
bool is_unicode_space(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Fills {0}, {1}, ... with the values ({{ and }} give a literal brace). A placeholder without a
// value is left as it stands, so a text never fails to fill.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values);

// Every occurrence of `from` replaced by `to`, scanning left to right without re-reading output.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::string ascii_lower(std::string_view text);

// The items with the separator between them.
std::string join(std::span<const std::string> items, std::string_view separator);

// Upper case character by character; invalid bytes are kept as they are.
std::string upper(std::string_view text);

// The first character (one UTF-8 sequence, or one byte when invalid); empty for empty text.
std::string_view first_character(std::string_view text);

// The pieces between separators (one piece for a text without any).
std::vector<std::string_view> split(std::string_view text, char separator);

// Lines ending at line feeds; a carriage return just before a line feed is dropped with it.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tess::prompt_text
