/*
 * Turns written dates and clock times into counts of days and seconds, and back into fixed-width
 * text. The parsers cut their text into plain numbers first and then let `civil_days` decide
 * whether the day exists, so leap years and month lengths are judged in one place. The two range
 * checks take the present as an argument, while `today_civil_days` and `read_session_date` read
 * the system clock, which counts in UTC. No state is kept between calls.
 */
#include "util/calendar.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tess {
namespace {

// One number of a date: an optional "+" and decimal digits that fit in 32 bits.
std::optional<std::uint32_t> date_number(std::string_view piece) {
  // Only one sign is dropped: "+5" reads as 5, while "+" leaves an empty piece and "++5" a
  // non-digit, and both are refused.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value stays below 43 billion and cannot wrap, however
    // long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::int64_t> civil_days(std::int64_t year, unsigned month, unsigned day) {
  // These bounds must come before the chrono types: a month or day beyond 255 would be held there
  // as an unspecified value and might pass as a real one.
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  // Refuses 1900-02-29 but accepts 2000-02-29. Without this test `sys_days` would carry a missing
  // day over into the next month.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<std::int64_t> day_seconds(unsigned hour, unsigned minute, unsigned second) {
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
  // The length is tested first, so the fixed offsets read here and below stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t length) -> std::optional<unsigned> {
    unsigned n = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return n;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  // The year is not held to the record range: "0000-01-01" passes here, and callers that need the
  // range must test it themselves.
  if (!year || !month || !day || !civil_days(*year, *month, *day)) return std::nullopt;
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(*year)),
                                     std::chrono::month(*month), std::chrono::day(*day)};
}

std::string format_iso_date(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::int64_t today_civil_days() {
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

bool session_instant_in_range(std::int64_t seconds, std::int64_t now_seconds) {
  // One year ahead counts a leap day too.
  constexpr std::int64_t kYearAheadSeconds = 366LL * 86400;
  // January 1st of 1900 exists, so the result can be read without a test. The bound is negative:
  // -25567 days, or -2208988800 seconds.
  const std::int64_t earliest = *civil_days(kEarliestRecordYear, 1, 1) * 86400;
  return seconds >= earliest && seconds <= now_seconds + kYearAheadSeconds;
}

bool birth_day_in_range(std::int64_t days, std::int64_t today) {
  return days >= *civil_days(kEarliestRecordYear, 1, 1) && days <= today + 1;
}

std::optional<SessionDate> parse_session_date(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t dash = text.find('-', pos);
    // Refuses a fourth piece, as in "2024-1-2-3", before it would be written past the end of
    // `parts`.
    if (count == parts.size()) return std::nullopt;
    auto number = date_number(text.substr(pos, dash == text.npos ? text.npos : dash - pos));
    if (!number) return std::nullopt;
    parts[count++] = *number;
    if (dash == text.npos) break;
    pos = dash + 1;
  }
  if (count != parts.size()) return std::nullopt;
  auto [year, month, day] = parts;
  if (year < 1900 || year > 2200) return std::nullopt;
  // A day the calendar does not have (February 31st) would be stored and sorted as if it were one.
  if (!civil_days(year, month, day)) return std::nullopt;
  return SessionDate{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

std::expected<SessionDate, std::string> read_session_date(std::string_view text) {
  auto date = parse_session_date(text);
  if (!date) return std::unexpected(std::string(kInvalidSessionDateText));
  const auto days = civil_days(date->year, static_cast<unsigned>(date->month),
                               static_cast<unsigned>(date->day));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The day is judged by its noon, the time `session_noon_timestamp` writes. A day 366 days ahead
  // therefore passes only from 12:00 UTC today.
  if (!days || !session_instant_in_range(*days * 86400 + 12 * 3600, now)) {
    return std::unexpected(std::string(kSessionDateRangeText));
  }
  return *date;
}

std::string session_noon_timestamp(const SessionDate& date) {
  return fmt::format("{:04}-{:02}-{:02} 12:00:00", date.year, date.month, date.day);
}

}  // namespace tess
