/*
 * Trims by narrowing a view over the caller's bytes: nothing is copied, and a result is valid only
 * as long as the text behind it. The Unicode trims decode one UTF-8 character at a time, forwards
 * from the front and by trial lengths from the back.
 */
#include "util/trim.hpp"

#include <cctype>
#include <cstdint>

namespace tess {
namespace {

// Length of the white-space character that ends at `end`, or 0.
std::size_t whitespace_ending_at(std::string_view text, std::size_t end);

}  // namespace

namespace {

std::size_t whitespace_ending_at(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    // A start is tried 1 to 4 bytes back and counts only when the character decoded there ends
    // exactly at `end`. For U+3000 (E3 80 80), lengths 1 and 2 begin on a continuation byte, and
    // length 3 fits.
    const auto d = decode_utf8_at(text, end - len);
    if (d.len == len) return is_unicode_whitespace(d.c) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (d.len == 0 || !is_unicode_whitespace(d.c)) break;
    begin += d.len;
  }
  return text.substr(begin);
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_start_whitespace(text);
  const std::size_t begin = 0;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = whitespace_ending_at(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  // Without the cast a byte from 0x80 up could be a negative char, for which std::isspace is
  // undefined.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace tess
