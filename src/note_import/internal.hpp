// Text helpers shared by the readers and the parsing of imported notes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Whether a short line names a note section by itself ("SUBJECTIVE", "Plan of Treatment"): at
// most three words whose letters are those of a heading of more than one letter.
bool is_heading_text(std::string_view line);

namespace note_import_detail {

inline constexpr std::string_view kEmDash = "\xE2\x80\x94";

// ASCII capitals lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The lines of a text: split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// Words separated by Unicode white space.
std::size_t word_count(std::string_view text);

// Whether the character that ends right before `at` is a letter or digit (Unicode classes).
bool is_alnum_before(std::string_view text, std::size_t at);

}  // namespace note_import_detail
}  // namespace tess
