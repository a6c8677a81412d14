#include "util/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace tess {
namespace {

// The UTF-8 character tables of the C library, opened once; "C.UTF-8" is built into it.
locale_t utf8_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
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

}  // namespace tess
