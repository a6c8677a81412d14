/*
 * Converts between raw text and the values the sessions code works with: Unicode trimming, and
 * stored times to and from Unix seconds. Trimming decodes one UTF-8 character at a time from each
 * end. The reader parses strictly and relies on civil_days for the calendar check, while the
 * writer produces a padded form that the reader accepts. Nothing here keeps state or throws for
 * bad input; a time that cannot be converted is an empty optional.
 */
#include <fmt/format.h>

#include <chrono>

#include "sessions/internal.hpp"

namespace tess::sessions_detail {
namespace {

// The code point starting at `pos` and its byte length; a malformed sequence is one byte that
// is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  // Plain char may be signed, so bytes from 0x80 up are made unsigned before they are compared or
  // shifted.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text still reports length 1,
  // so a caller that advances by the length moves on.
  if (len == 0 || pos + len > text.size()) return {0xFFFD, 1};
  if (len == 1) return {lead, 1};
  // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, leaving 3, and two
  // shifts by six give U+3000.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = decode_at(text, start);
    // If the decoded length does not end exactly at `end`, the tail is malformed and is kept.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> civil_days(std::int64_t year, unsigned month, unsigned day) {
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                   std::chrono::month(month), std::chrono::day(day)};
  // Catches days the month does not have, such as 30 February, which the range check above lets
  // through.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<std::int64_t> stored_time_seconds(std::string_view text) {
  // Year of four digits; the other fields of one or two digits, as older rows may hold them.
  std::size_t pos = 0;
  auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<unsigned> {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos - start < min_digits) return std::nullopt;
    return value;
  };
  auto separator = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  auto year = number(4, 4);
  if (!year || !separator('-')) return std::nullopt;
  auto month = number(1, 2);
  if (!month || !separator('-')) return std::nullopt;
  auto day = number(1, 2);
  if (!day || !separator(' ')) return std::nullopt;
  auto hour = number(1, 2);
  if (!hour || !separator(':')) return std::nullopt;
  auto minute = number(1, 2);
  if (!minute || !separator(':')) return std::nullopt;
  auto second = number(1, 2);
  // Nothing may follow the seconds, so a text with a trailing "Z" is refused.
  if (!second || pos != text.size()) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto days = civil_days(*year, *month, *day);
  if (!days) return std::nullopt;
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::string> format_stored_time(std::int64_t unix_seconds) {
  // Days of 0000-01-01 and 9999-12-31 since the epoch.
  constexpr std::int64_t kFirstDay = -719528;
  constexpr std::int64_t kLastDay = 2932896;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the previous day: -1 becomes
  // day -1 with 86399 seconds left, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Outside these days the year would not fit the four digits that the reader requires.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace tess::sessions_detail
