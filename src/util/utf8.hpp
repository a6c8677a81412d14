// The one UTF-8 module: decoding a character, validation, lossy repair of bytes that a file, a
// library or an older database hands over, encoding, where characters begin, and the Unicode
// character classes that text parsing asks about. Every well-formedness rule of the application
// lives in decode_utf8_at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess {

// A code point and the byte length of its UTF-8 sequence; a length of 0 when the bytes there
// are not a well-formed sequence.
struct Utf8Char {
  char32_t c;
  std::size_t len;
};

// The character at byte `i` (i < text.size()). Not well-formed, with length 0: a lone
// continuation byte, a lead byte C0, C1 or F5..FF, a sequence cut short by the end of the text
// or by a byte that is not a continuation, an overlong form, a surrogate (U+D800..U+DFFF) and a
// value beyond U+10FFFF.
Utf8Char decode_utf8_at(std::string_view text, std::size_t i);

// One character of a UTF-8 text: its code point and byte length. A byte that begins no
// well-formed sequence is a character of its own, U+FFFD of length 1.
inline Utf8Char decode_utf8_lossy_at(std::string_view text, std::size_t i) {
  const Utf8Char d = decode_utf8_at(text, i);
  return d.len == 0 ? Utf8Char{0xFFFD, 1} : d;
}

// Character boundaries by the form of the bytes alone: a byte 10xxxxxx continues a character,
// any other byte begins one, so a cut at a boundary never splits a character, however the text
// around it is formed.
// The first boundary at or after byte `i`: `i` itself when it begins a character or lies at or
// past the end, else the next byte that begins one, or the text's size.
std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t i);
// The start of the character that holds byte `i` (i < text.size()): `i` stepped back over
// continuation bytes, at most three, since no sequence is longer than four bytes.
std::size_t utf8_char_start(std::string_view text, std::size_t i);

// Whether every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view text);

// The text with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// The same for text the caller owns: valid text is handed back as it is, without a copy.
std::string utf8_lossy(std::string&& text);
inline std::string utf8_lossy(const char* text) {
  return utf8_lossy(std::string_view(text));
}
inline std::string utf8_lossy(const std::string& text) {
  return utf8_lossy(std::string_view(text));
}

// The text as a person could have written it: U+FFFD for every byte that begins no well-formed
// sequence (as utf8_lossy), and without the control characters that no keyboard types and no
// editor shows (NUL and the other C0 controls but tab, line feed and carriage return; DEL; the
// C1 controls U+0080..U+009F).
std::string printable_text(std::string_view text);

// Appends the UTF-8 form of `c`; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Unicode's alphabetic, alphabetic-or-numeric and upper-case classes (the C library's tables
// for UTF-8), independent of the process locale.
bool is_unicode_alpha(char32_t c);
bool is_unicode_alnum(char32_t c);
bool is_unicode_upper(char32_t c);

// Unicode's simple lower-case mapping (one character to one, as the C library's UTF-8 tables
// carry it): 'É' gives 'é', 'Σ' gives 'σ'; a character without a lower-case form is itself.
char32_t to_unicode_lower(char32_t c);
// The text with every character lower-cased by to_unicode_lower. Bytes that begin no
// well-formed sequence are copied as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace tess
