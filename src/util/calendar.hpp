// Dates and times of day that the calendar really has. Every date or time the back end reads
// from outside (dates of birth, session dates and times, stored time stamps) goes through these
// checks, so a day like 2025-02-29 or a second of 60 is refused the same way everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// Days since 1970-01-01 of that day of the proleptic Gregorian calendar; nothing when the day
// does not exist (month 13, February 29th of a common year, day 0).
std::optional<std::int64_t> civil_days(std::int64_t year, unsigned month, unsigned day);

// Seconds since midnight of a time on the 24-hour clock; nothing for an hour above 23 or a
// minute or second above 59. A leap second (:60) is refused: stored times could not hold it
// and would sort it after the next minute's first second.
std::optional<std::int64_t> day_seconds(unsigned hour, unsigned minute, unsigned second);

// A date written exactly as four digits, "-", two digits, "-", two digits that names a real
// day; nothing otherwise (no trimming).
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
std::string format_iso_date(std::chrono::year_month_day date);

// The dates a record may name. A session lies between 1900-01-01 and one year after now (a
// session may be planned ahead, not decades ahead); a date of birth between 1900-01-01 and
// today. Anything outside is a typing slip ("0000-01-01", "82026-12-15") and is refused, never
// stored and never replaced by the current time.
inline constexpr std::int64_t kEarliestRecordYear = 1900;
inline constexpr std::string_view kSessionDateRangeText =
    "A session date must be between 1900 and one year from today.";
inline constexpr std::string_view kBirthDateRangeText =
    "Date of birth must be between 1900 and today.";

// Days since 1970-01-01 of today, in UTC.
std::int64_t today_civil_days();
// Whether a session instant (seconds since the epoch) lies in the session range around now.
bool session_instant_in_range(std::int64_t seconds, std::int64_t now_seconds);
// Whether a day (days since the epoch) is a possible date of birth when today is `today`; a
// day ahead is allowed so that a local date east of UTC is not refused.
bool birth_day_in_range(std::int64_t days, std::int64_t today);

// A calendar day as a session date names it.
struct SessionDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// A year-month-day date of three decimal numbers joined by "-" (each may carry one leading "+"
// and needs no leading zeros) that names a real calendar day between 1900 and 2200.
std::optional<SessionDate> parse_session_date(std::string_view text);
inline constexpr std::string_view kInvalidSessionDateText =
    "Invalid session date (expected YYYY-MM-DD).";
// A session date as `parse_session_date` reads it that also lies in the session range above;
// the answer's error says which of the two it failed.
std::expected<SessionDate, std::string> read_session_date(std::string_view text);
// Noon of that day in the stored form, zero-padded so that text order stays time order.
std::string session_noon_timestamp(const SessionDate& date);

// Seconds since the epoch of a stored "%Y-%m-%d %H:%M:%S" text without zone (the year of four
// digits, the other fields of one or two, as older rows may hold them); nothing for another form
// or a date or time that does not exist.
std::optional<std::int64_t> stored_time_seconds(std::string_view text);
// The stored form of an instant; nothing outside the years 0 to 9999, which the fixed-width
// form cannot hold.
std::optional<std::string> format_stored_time(std::int64_t unix_seconds);

}  // namespace tess
