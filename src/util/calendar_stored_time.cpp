/*
 * Converts between stored time texts and seconds since the epoch, without any time zone shift.
 * Reading moves one shared position through the text, field by field, and leaves the existence of
 * the date and time to `civil_days` and `day_seconds`. Writing splits the seconds into a day and a
 * rest and pads the fields, so a text read with short fields comes back in the full-width form.
 */
#include <fmt/format.h>

#include <chrono>

#include "util/calendar.hpp"

namespace tess {

std::optional<std::int64_t> stored_time_seconds(std::string_view text) {
  // Year of four digits; the other fields of one or two digits, as older rows may hold them.
  std::size_t pos = 0;
  // Takes digits from `pos` up to the maximum and leaves `pos` on the next character. A digit too
  // many is caught by the separator after it: in "2024-123" the month reads 12 and the "-" test
  // then meets "3".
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
  // Anything after the seconds, such as a fraction, a zone or a blank, refuses the whole text.
  if (!second || pos != text.size()) return std::nullopt;
  auto days = civil_days(*year, *month, *day);
  auto time = day_seconds(*hour, *minute, *second);
  if (!days || !time) return std::nullopt;
  // "1970-01-02 00:00:01" gives 1 * 86400 + 1 = 86401; dates before 1970 give negative days and
  // still add the time forwards.
  return *days * 86400 + *time;
}

std::optional<std::string> format_stored_time(std::int64_t unix_seconds) {
  // Days of 0000-01-01 and 9999-12-31 since the epoch.
  constexpr std::int64_t kFirstDay = -719528;
  constexpr std::int64_t kLastDay = 2932896;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division rounds towards zero, so instants before 1970 need a borrowed day: -1 splits into day
  // 0 and rest -1, which becomes day -1 and rest 86399, or 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Tested before the calendar conversion, because a chrono year cannot hold what an arbitrary
  // 64-bit instant would give.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace tess
