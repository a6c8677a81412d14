/*
 * Text helpers for note import: lower-casing, line splitting, word counting and a check of the
 * character before a position. The split lines are views into the caller's text, so that text must
 * outlive them. Word counting and the character check step by whole UTF-8 characters, not bytes.
 */
#include "note_import/internal.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess::note_import_detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t newline = text.find('\n', pos);
    std::string_view line = text.substr(
        pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    // Only a line ended by a newline loses its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
  return lines;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8_lossy_at(text, i);
    const bool space = is_unicode_whitespace(ch.c);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += ch.len;
  }
  return words;
}

bool is_alnum_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const std::size_t start = utf8_char_start(text, at - 1);
  const Utf8Char ch = decode_utf8_lossy_at(text, start);
  // The decoded character must end exactly at `at`, so a position inside a multi-byte character
  // gives false.
  return start + ch.len == at && is_unicode_alnum(ch.c);
}

}  // namespace tess::note_import_detail
