// The plain text of an RTF document: what a reader of the document sees, without the tables,
// pictures and hidden destinations that a word processor stores beside it.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/rtf.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

// The characters of Windows code page 1252 at 0x80..0x9F; 0 where the page has none. Its other
// bytes are the Latin-1 characters of the same number.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void append_cp1252(std::string& out, std::string_view bytes) {
  for (char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    char32_t c = u;
    if (u >= 0x80 && u < 0xA0) c = kCp1252High[u - 0x80] != 0 ? kCp1252High[u - 0x80] : 0xFFFD;
    append_utf8(out, c);
  }
}

// Bytes of a hexadecimal escape run in the document's code page, as UTF-8. Code page 1252 (the
// default of RTF) is decoded here; another one through the C library's converter, and when the
// library knows no such page, as 1252.
void append_code_page(std::string& out, std::string_view bytes, int code_page) {
  if (code_page == 1252 || code_page <= 0) return append_cp1252(out, bytes);
  if (code_page == 65001) {
    // Escaped bytes of a UTF-8 page may not form whole characters.
    out += utf8_lossy(bytes);
    return;
  }
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return append_cp1252(out, bytes);
  std::string input(bytes);
  std::string output(bytes.size() * 4 + 8, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* to = output.data();
  std::size_t out_left = output.size();
  while (in_left > 0) {
    if (::iconv(cd, &in, &in_left, &to, &out_left) != static_cast<std::size_t>(-1)) break;
    if (out_left < 4) break;
    // A byte the page does not map stands as the replacement character.
    ++in;
    --in_left;
    const std::string replacement = "\xEF\xBF\xBD";
    for (char r : replacement) {
      *to++ = r;
      --out_left;
    }
  }
  ::iconv_close(cd);
  out.append(output.data(), static_cast<std::size_t>(to - output.data()));
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups whose text a reader never sees: tables, document properties, embedded pictures and
// objects, and the bookkeeping tables of word processors.
bool is_hidden_destination(std::string_view word) {
  static constexpr std::array<std::string_view, 16> kHidden = {
      "fonttbl",   "colortbl",           "stylesheet", "info",        "pict",      "object",
      "listtable", "listoverridetable",  "revtbl",     "rsidtbl",     "generator", "xmlnstbl",
      "themedata", "colorschememapping", "datastore",  "latentstyles"};
  for (auto h : kHidden) {
    if (word == h) return true;
  }
  return word == "pgdsctbl" || word == "filetbl" || word == "private";
}

// Control words that stand for a character of the text.
std::string_view control_word_text(std::string_view word) {
  if (word == "par" || word == "line" || word == "sect" || word == "row") return "\n";
  if (word == "tab" || word == "cell") return "\t";
  if (word == "emdash") return "\xE2\x80\x94";
  if (word == "endash") return "\xE2\x80\x93";
  if (word == "lquote") return "\xE2\x80\x98";
  if (word == "rquote") return "\xE2\x80\x99";
  if (word == "ldblquote") return "\xE2\x80\x9C";
  if (word == "rdblquote") return "\xE2\x80\x9D";
  if (word == "bullet") return "\xE2\x80\xA2";
  if (word == "emspace" || word == "enspace" || word == "qmspace") return " ";
  return {};
}

class RtfReducer {
 public:
  explicit RtfReducer(std::string_view text) : text_(text) {}

  std::string run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '{') {
        flush_bytes();
        groups_.push_back(groups_.back());
        groups_.back().fresh = true;
        continue;
      }
      if (c == '}') {
        flush_bytes();
        // A closing brace without its opening one is a fault of the file; the text goes on.
        if (groups_.size() > 1) groups_.pop_back();
        continue;
      }
      if (c == '\\') {
        control();
        continue;
      }
      // Line breaks of the file only wrap its source; paragraphs are \par.
      if (c == '\r' || c == '\n') continue;
      groups_.back().fresh = false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain_non_ascii();
        continue;
      }
      if (take_fallback()) continue;
      write(std::string_view(&text_[pos_ - 1], 1));
    }
    flush_bytes();
    if (out_.ends_with('\n')) out_.pop_back();
    return std::move(out_);
  }

 private:
  struct Group {
    bool hidden = false;
    int fallback_count = 1;  // \ucN: the characters that stand in for each \uN
    bool fresh = true;       // nothing read yet in this group: a destination word may follow
  };

  bool hidden() const { return groups_.back().hidden; }

  // Byte length of the non-ASCII character at `at`: a whole UTF-8 sequence, or one byte that
  // begins none.
  std::size_t character_length(std::size_t at) const {
    return decode_utf8_lossy_at(text_, at).len;
  }

  // A non-ASCII character written as itself (the file is UTF-8 text): one character of the text,
  // and so one stand-in of a Unicode escape. A byte that begins no UTF-8 sequence is a byte of the
  // document's code page.
  void plain_non_ascii() {
    const std::size_t at = pos_ - 1;
    const Utf8Char d = decode_utf8_at(text_, at);
    pos_ = at + (d.len == 0 ? 1 : d.len);
    if (take_fallback() || hidden()) return;
    if (d.len == 0) {
      bytes_ += text_[at];
      return;
    }
    write(text_.substr(at, d.len));
  }

  // Skips one stand-in character after a Unicode escape; true when it did.
  bool take_fallback() {
    if (fallback_left_ == 0) return false;
    --fallback_left_;
    return true;
  }

  void write(std::string_view text) {
    flush_bytes();
    if (!hidden()) out_ += text;
  }

  void flush_bytes() {
    if (bytes_.empty()) return;
    append_code_page(out_, bytes_, code_page_);
    bytes_.clear();
  }

  void unicode(long value) {
    if (value < 0) value += 65536;
    const auto c = static_cast<char32_t>(value);
    fallback_left_ = groups_.back().fallback_count;
    if (hidden()) return;
    flush_bytes();
    if (c >= 0xD800 && c <= 0xDBFF) {
      high_surrogate_ = c;
      return;
    }
    if (c >= 0xDC00 && c <= 0xDFFF && high_surrogate_ != 0) {
      append_utf8(out_, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (c - 0xDC00));
      high_surrogate_ = 0;
      return;
    }
    high_surrogate_ = 0;
    append_utf8(out_, c);
  }

  void control() {
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    const bool fresh = groups_.back().fresh;
    groups_.back().fresh = false;
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A backslash before a non-ASCII character is a control symbol that means nothing; the
      // whole character goes with it, not its first byte alone.
      pos_ += character_length(pos_);
      (void)take_fallback();
      return;
    }
    if (!is_ascii_letter(c)) {
      ++pos_;
      control_symbol(c, fresh);
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_ascii_letter(text_[pos_])) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    std::optional<long> param;
    const std::size_t number = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // The whole run of digits belongs to the word, however long: a parameter that stops at
    // some length would leave the rest of the run as text. Its value is read from the first
    // nine digits, beyond anything a real parameter needs.
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    if (pos_ > digits) {
      const std::string_view run = text_.substr(digits, std::min<std::size_t>(pos_ - digits, 9));
      long value = 0;
      for (char d : run) value = value * 10 + (d - '0');
      param = text_[number] == '-' ? -value : value;
    } else {
      pos_ = number;
    }
    if (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    control_word(word, param, fresh);
  }

  void control_symbol(char c, bool fresh) {
    switch (c) {
      case '\\':
      case '{':
      case '}':
        if (!take_fallback()) write(std::string_view(&c, 1));
        return;
      case '*':
        if (fresh) groups_.back().hidden = true;
        return;
      case '\'': {
        const int hi = pos_ < text_.size() ? hex_value(text_[pos_]) : -1;
        const int lo = pos_ + 1 < text_.size() ? hex_value(text_[pos_ + 1]) : -1;
        if (hi < 0 || lo < 0) return;
        pos_ += 2;
        if (take_fallback() || hidden()) return;
        bytes_ += static_cast<char>(hi * 16 + lo);
        return;
      }
      case '~':
        if (!take_fallback()) write("\xC2\xA0");
        return;
      case '_':
        if (!take_fallback()) write("-");
        return;
      case '\n':
      case '\r':
        write("\n");
        return;
      default:
        return;  // \- (optional hyphen), \| and the like show nothing
    }
  }

  void control_word(std::string_view word, std::optional<long> param, bool fresh) {
    if (word == "bin") {
      // Raw bytes follow; their count is the parameter.
      const auto count = static_cast<std::size_t>(std::max(0L, param.value_or(0)));
      pos_ = std::min(text_.size(), pos_ + count);
      return;
    }
    if (word == "u" && param) {
      if (!take_fallback()) unicode(*param);
      return;
    }
    if (take_fallback()) return;
    if (word == "uc") {
      groups_.back().fallback_count = static_cast<int>(std::max(0L, param.value_or(1)));
    } else if (word == "ansicpg" && param) {
      code_page_ = static_cast<int>(*param);
    } else if (is_hidden_destination(word)) {
      // Only as the first word of a group; elsewhere the word means nothing to the text.
      if (fresh || word == "fonttbl" || word == "colortbl") groups_.back().hidden = true;
    } else if (auto text = control_word_text(word); !text.empty()) {
      write(text);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Group> groups_{Group{}};
  std::string out_;
  std::string bytes_;
  int code_page_ = 1252;
  int fallback_left_ = 0;
  char32_t high_surrogate_ = 0;
};

}  // namespace

std::string rtf_to_text(std::string_view text) {
  return utf8_lossy(RtfReducer(text).run());
}

}  // namespace tess
