/*
 * Cuts, fills and changes prompt text held as UTF-8. decode_at is the base of the character loops:
 * words and upper step forward by the size it returns, which is at least one even for a broken
 * byte, so they always reach the end. trim, split, split_lines and first_character return views
 * into the caller's text, which must outlive them; fill, replace_all and the case functions return
 * strings of their own. The only shared state is the locale used by upper.
 */
#include "notes/prompt/text_util.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "notes/prompt.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess::prompt_text {
namespace {

// The C library's Unicode case tables, when the UTF-8 locale is present.
locale_t unicode_locale() {
  // Made once, on first use, and kept for the life of the process. newlocale returns zero when the
  // locale is not installed; upper then changes ASCII letters only.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string join(std::span<const std::string> items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

Decoded decode_at(std::string_view s, std::size_t i) {
  const Utf8Char d = decode_utf8_at(s, i);
  if (d.len == 0) return {kInvalid, 1};
  return {d.c, d.len};
}

bool is_unicode_space(char32_t c) {
  return is_unicode_whitespace(c);
}

std::string_view trim_start(std::string_view text) {
  return trim_start_whitespace(text);
}

std::string_view trim(std::string_view text) {
  return trim_whitespace(text);
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Doubled braces are tested before placeholders, so "{{" becomes one brace and does not open a
    // placeholder.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    if (c == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      // At most three digits are read, which keeps the index below 1000 and free of overflow; a
      // longer number is copied as plain text.
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i <= 3) {
        index = index * 10 + static_cast<std::size_t>(text[j] - '0');
        ++j;
      }
      if (j > i + 1 && j < text.size() && text[j] == '}' && index < values.size()) {
        // The value goes straight to the output and scanning resumes after the placeholder, so a
        // "{0}" inside a value is not filled.
        out += *(values.begin() + index);
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match at the same position forever.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != text.npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = unicode_locale();
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code == kInvalid) {
      out += text[i];
    } else if (d.code == U'\u00DF') {
      // The Unicode case tables map one character to one character, so this two-letter result
      // needs its own branch.
      out += "SS";  // sharp s has no single upper-case letter
    } else if (d.code < 0x80 || locale == static_cast<locale_t>(0)) {
      append_utf8(out, d.code >= 'a' && d.code <= 'z' ? d.code - 'a' + 'A' : d.code);
    } else {
      append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(d.code), locale)));
    }
    i += d.size;
  }
  return out;
}

std::string_view first_character(std::string_view text) {
  if (text.empty()) return text;
  return text.substr(0, decode_at(text, 0).size);
}

// Empty pieces are kept: "a,,b" gives three, and a separator at the end gives an empty last piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  auto lines = split(text, '\n');
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

}  // namespace tess::prompt_text

namespace tess {

// Counts the starts of runs without white space. An invalid byte counts as part of a word, so
// damaged text still gets a count.
std::uint64_t words(std::string_view text) {
  std::uint64_t count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [code, size] = prompt_text::decode_at(text, i);
    bool space = code != prompt_text::kInvalid && prompt_text::is_unicode_space(code);
    if (!space && !in_word) ++count;
    in_word = !space;
    i += size;
  }
  return count;
}

}  // namespace tess
