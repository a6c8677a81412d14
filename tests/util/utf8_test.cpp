#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/util.hpp"

namespace tess {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

struct Malformed {
  const char* what;
  std::string bytes;
  std::string repaired;
};

// Each malformed form is refused by validation and repaired one U+FFFD per byte that begins no
// well-formed sequence, keeping the text around it.
TEST(Utf8, MalformedFormsAreRefusedAndRepairedBytewise) {
  const Malformed cases[] = {
      {"lone continuation", "a\x80z", "a" + fffd(1) + "z"},
      {"continuation run", "\xBF\xBF", fffd(2)},
      {"overlong slash, two bytes", "\xC0\xAF", fffd(2)},
      {"overlong C1 lead", "\xC1\xBF", fffd(2)},
      {"overlong three bytes", "\xE0\x80\xAF", fffd(3)},
      {"overlong four bytes", "\xF0\x80\x80\xAF", fffd(4)},
      {"high surrogate", "\xED\xA0\x80", fffd(3)},
      {"low surrogate", "\xED\xBF\xBF", fffd(3)},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"lead F5", "\xF5\x80\x80\x80", fffd(4)},
      {"lead F8", "\xF8\x88\x80\x80\x80", fffd(5)},
      {"lead FF", "x\xFF", "x" + fffd(1)},
      {"truncated at the end", "caf\xC3", "caf" + fffd(1)},
      {"truncated four-byte", "\xF0\x9F\x98", fffd(3)},
      {"cut by ASCII", "\xE2\x80z", fffd(2) + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.what;
    EXPECT_EQ(utf8_lossy(std::string_view(c.bytes)), c.repaired) << c.what;
    EXPECT_EQ(utf8_lossy(std::string(c.bytes)), c.repaired) << c.what;
    EXPECT_TRUE(is_valid_utf8(c.repaired)) << c.what;
  }
}

TEST(Utf8, WellFormedTextPassesUnchangedWithItsCodePoints) {
  struct Case {
    std::string bytes;
    char32_t first;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_valid_utf8(c.bytes)) << c.bytes;
    EXPECT_EQ(utf8_lossy(std::string_view(c.bytes)), c.bytes);
    const Utf8Char d = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(d.c, c.first);
    EXPECT_EQ(d.len, c.len);
    std::string encoded;
    append_utf8(encoded, c.first);
    EXPECT_EQ(encoded, c.bytes);
  }
}

TEST(Utf8, LossyStepAndCountTreatEachBadByteAsOneCharacter) {
  const std::string text = "a\xC0\xAF\xC3\xA9\xF0\x9F";
  EXPECT_EQ(decode_utf8_lossy_at(text, 1).c, U'\uFFFD');
  EXPECT_EQ(decode_utf8_lossy_at(text, 1).len, 1U);
  EXPECT_EQ(decode_utf8_lossy_at(text, 3).c, U'\u00E9');
  EXPECT_EQ(char_count(text), 6U);  // a, two bad bytes, é, two bad bytes
  EXPECT_EQ(truncate_chars(text, 4), "a\xC0\xAF\xC3\xA9");
}

TEST(Utf8, EncodingRefusesWhatIsNoScalarValue) {
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, kFffd);
  }
}

// A boundary is wherever a byte is not 10xxxxxx: a character is never split, and a stray
// continuation byte is stepped over like the tail of a character.
TEST(Utf8, BoundariesFollowTheFormOfTheBytes) {
  // a, é (2 bytes), € (3), U+1F600 (4), a stray continuation byte, z.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z";
  struct Case {
    std::size_t i;
    std::size_t start;  // utf8_char_start
    std::size_t next;   // utf8_boundary_at_or_after
  };
  const Case cases[] = {
      {0, 0, 0},   {1, 1, 1},  {2, 1, 3},  {3, 3, 3},  {4, 3, 6},  {5, 3, 6},
      {6, 6, 6},   {7, 6, 11}, {8, 6, 11}, {9, 6, 11},
      {10, 7, 11},  // never more than three bytes back
      {11, 11, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_start(text, c.i), c.start) << c.i;
    EXPECT_EQ(utf8_boundary_at_or_after(text, c.i), c.next) << c.i;
  }
  // At and past the end the position stands; a text of continuation bytes alone has its only
  // boundaries at its two ends.
  EXPECT_EQ(utf8_boundary_at_or_after(text, text.size()), text.size());
  EXPECT_EQ(utf8_boundary_at_or_after(text, text.size() + 1), text.size() + 1);
  EXPECT_EQ(utf8_boundary_at_or_after("\x80\x80", 0), 2U);
  EXPECT_EQ(utf8_char_start("\x80\x80", 1), 0U);
}

// Lower-casing maps each character of any script by itself and leaves the bytes of a malformed
// sequence as they were, so a stray byte never turns into something else.
TEST(Utf8, LowerCasingCoversEveryScriptAndKeepsMalformedBytes) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Hello, WORLD 42", "hello, world 42"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"МОСКВА", "москва"},
      {"ǅ", "ǆ"},
      {"日本語", "日本語"},
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.text), c.lower) << c.text;
  EXPECT_EQ(to_unicode_lower(U'\u0130'), U'i');  // the simple mapping: one character to one
}

TEST(Utf8, PrintableTextKeepsWhatAPersonWritesAndDropsControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Tab\tand\r\nlines\n", "Tab\tand\r\nlines\n"},
      {std::string("a\0b\x01" "c\x1b[0m\x7f", 10), "abc[0m"},
      {"next\xC2\x85line\xC2\x9F!", "nextline!"},               // C1 controls
      {"caf\xC3\xA9 \xC2\xA0\xEF\xBB\xBF\xE2\x80\xA8", "caf\xC3\xA9 \xC2\xA0\xEF\xBB\xBF\xE2\x80\xA8"},
      {"bad \xC2 byte \xFF", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},  // repaired, not dropped
      {std::string(100000, '\0'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tess
