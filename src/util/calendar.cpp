#include "util/calendar.hpp"

#include <fmt/format.h>

namespace tess {

std::optional<std::int64_t> civil_days(std::int64_t year, unsigned month, unsigned day) {
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<std::int64_t> day_seconds(unsigned hour, unsigned minute, unsigned second) {
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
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
  const std::int64_t earliest = *civil_days(kEarliestRecordYear, 1, 1) * 86400;
  return seconds >= earliest && seconds <= now_seconds + kYearAheadSeconds;
}

bool birth_day_in_range(std::int64_t days, std::int64_t today) {
  return days >= *civil_days(kEarliestRecordYear, 1, 1) && days <= today + 1;
}

}  // namespace tess
