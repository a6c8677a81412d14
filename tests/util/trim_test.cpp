#include "util/trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tess {
namespace {

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  Ann  ", "Ann"},
      {"\t\r\n\v\fAnn Lee\n", "Ann Lee"},
      {"\u00a0\u2003Zoë\u3000\u2029", "Zoë"},
      {"\u0085x\u1680", "x"},
      {"   ", ""},
      {"", ""},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is not white space
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong blank is not a character
      {"x\xa0", "x\xa0"},          // a stray continuation byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace tess
