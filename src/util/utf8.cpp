/*
 * Turns bytes into code points and back, and classifies and lower-cases characters. The
 * validating, repairing, filtering and lower-casing loops walk the text through decode_utf8_at and
 * move on by the length it returns, or by one byte when that length is 0, so broken input cannot
 * stall them. The boundary helpers look only at the form of the bytes and decode nothing. The
 * class tests and the lower-case mapping answer ASCII directly and share one lazily opened C
 * library locale for the rest.
 */
#include "util/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

namespace tess {
namespace {

// The UTF-8 character tables of the C library, opened once; "C.UTF-8" is built into it.
locale_t utf8_locale() {
  // Initialised on the first call, safely across threads, and kept for the life of the process. It
  // is null if the library cannot open the locale, so each caller tests it before use.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t smallest = 0;
  // C0 and C1 could only begin overlong two-byte forms, and leads above F4 only values beyond
  // U+10FFFF, so neither gets a length here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  // Subtracting keeps the test free of overflow, given i < text.size(), and guards the reads of
  // text[i + k] below.
  if (len > text.size() - i) return {0, 0};
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 82
  // AC, c goes 0x2, 0x82, 0x20AC.
  char32_t c = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(text[i + k])) return {0, 0};
    c = (c << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80
  // 80 to 0x110000.
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, len};
}

std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t i) {
  while (i < text.size() && is_continuation(text[i])) ++i;
  return i;
}

std::size_t utf8_char_start(std::string_view text, std::size_t i) {
  // Remembers the starting byte so that a long run of stray continuation bytes is not walked back
  // to its beginning.
  const std::size_t last = i;
  while (i > 0 && last - i < 3 && is_continuation(text[i])) --i;
  return i;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8_at(text, i).len;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8_at(text, i).len;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after a broken one survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string utf8_lossy(std::string&& text) {
  if (is_valid_utf8(text)) return std::move(text);
  return utf8_lossy(std::string_view(text));
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_at(text, i);
    if (d.len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    const bool control = (d.c < 0x20 && d.c != '\t' && d.c != '\n' && d.c != '\r') ||
                         (d.c >= 0x7F && d.c <= 0x9F);
    if (!control) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Substituting first means the branches below see only encodable values, so the output stays
  // well-formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9 the top bits give C3 and the low six give A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t locale = utf8_locale();
  // Without the locale, a character outside ASCII counts as not alphabetic.
  return locale != static_cast<locale_t>(0) && ::iswalpha_l(static_cast<wint_t>(c), locale) != 0;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return is_unicode_alpha(c) || (c >= '0' && c <= '9');
  const locale_t locale = utf8_locale();
  return locale != static_cast<locale_t>(0) && ::iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool is_unicode_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  const locale_t locale = utf8_locale();
  return locale != static_cast<locale_t>(0) && ::iswupper_l(static_cast<wint_t>(c), locale) != 0;
}

char32_t to_unicode_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8_at(text, i);
    if (d.len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // Encoded anew rather than patched in place because the length can change: U+212A takes three
    // bytes, its lower case "k" one.
    append_utf8(out, to_unicode_lower(d.c));
    i += d.len;
  }
  return out;
}

}  // namespace tess
