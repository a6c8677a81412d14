/*
 * Checks the general helpers: character counting, hex, identifiers, timestamps, the poisoning
 * lock, calendar arithmetic, session dates and folder creation. Most tests compare results with
 * fixed values, and a refusal shows as an empty optional or an error result. The two folder tests
 * work on the real file system, under randomly named roots that they remove at the end.
 */
#include "util/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/calendar.hpp"

namespace tess {
namespace {

TEST(TruncateChars, CountsScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The last row splits its literal because a hex escape takes in any hex digits that follow, and
  // b is one.
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"", 4, ""},
      {"abc", 0, ""},
      {"d\xC3\xA9j\xC3\xA0", 2, "d\xC3\xA9"},           // é is two bytes, one character
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // €
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},     // an emoji outside the BMP
      {"a\xFF"
       "b",
       2, "a\xFF"},  // a stray byte counts as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
  // Six bytes but four characters, since two of them take two bytes.
  EXPECT_EQ(char_count("d\xC3\xA9j\xC3\xA0"), 4u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);
}

TEST(Hex, LowercaseHighNibbleFirstAndRoundTrips) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x12};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff12");
  EXPECT_EQ(hex_encode(std::string_view("\x01\xAB", 2)), "01ab");
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string. Upper and lower case digits may be mixed.
  EXPECT_EQ(*hex_decode("000FA0ff12"), std::string("\x00\x0f\xa0\xff\x12", 5));
  // An odd number of digits is refused, as are characters that are no hex digits.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Uuid, IsVersionFourAndUnique) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtcTimestamp, FixedWidthUtcForm) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01 00:00:00");
  // The last second of 2025, so a slip of one second would change the year.
  EXPECT_EQ(utc_timestamp(1767225599), "2025-12-31 23:59:59");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29 00:00:00");
  EXPECT_EQ(utc_timestamp().size(), 19u);
}

TEST(Guarded, FailedHolderPoisonsEveryLaterLock) {
  Guarded<int> value(1);
  {
    // The block releases the guard before the next lock. The first * reaches the guard in the
    // result, the second the value.
    auto g = value.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
  }
  EXPECT_EQ(**value.lock(), 2);
  try {
    auto g = value.lock();
    **g = 3;
    // Thrown while g is alive, so the guard is destroyed by unwinding, and that poisons the lock.
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // Asks twice because a refused lock must not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto g = value.lock();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
}

TEST(Guarded, GuardTakenDuringUnwindingIsNotPoisonedByThatException) {
  Guarded<int> value(0);
  struct Cleanup {
    Guarded<int>& v;
    // Runs while "x" is unwinding, so the guard is both taken and released with an exception in
    // flight. Only an exception that starts during the hold may poison, so a guard can't just ask
    // whether one is active.
    ~Cleanup() {
      auto g = v.lock();
      if (g) **g = 9;
    }
  };
  try {
    Cleanup c{value};
    throw std::runtime_error("x");
  } catch (...) {
  }
  auto g = value.lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 9);
}

TEST(Calendar, OnlyDaysAndTimesThatExistHaveAValue) {
  struct Day {
    std::int64_t year;
    unsigned month, day;
    std::optional<std::int64_t> days;
  };
  // Days count from 1970-01-01, so the day before is -1. 2000 has a February 29 and 1900 has none,
  // as century years are leap years only when divisible by 400.
  const Day days[] = {
      {1970, 1, 1, 0},   {2024, 2, 29, 19782}, {2000, 2, 29, 11016}, {1969, 12, 31, -1},
      {2025, 2, 29, {}}, {1900, 2, 29, {}},    {2025, 4, 31, {}},    {2025, 13, 1, {}},
      {2025, 0, 10, {}}, {2025, 1, 0, {}},     {2025, 1, 32, {}},    {40000, 1, 1, {}},
  };
  for (const auto& d : days) {
    EXPECT_EQ(civil_days(d.year, d.month, d.day), d.days)
        << d.year << "-" << d.month << "-" << d.day;
  }
  struct Time {
    unsigned hour, minute, second;
    std::optional<std::int64_t> seconds;
  };
  // 12:30:15 is 43200 + 1800 + 15 = 45015. A leap second, 23:59:60, has no value.
  const Time times[] = {{0, 0, 0, 0},     {23, 59, 59, 86399}, {12, 30, 15, 45015},
                        {23, 59, 60, {}}, {10, 60, 0, {}},     {24, 0, 0, {}}};
  for (const auto& t : times) {
    EXPECT_EQ(day_seconds(t.hour, t.minute, t.second), t.seconds)
        << t.hour << ":" << t.minute << ":" << t.second;
  }
}

TEST(ParseSessionDate, RealCalendarDaysOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> noon;
  };
  // Years run from 1900 to 2200. A part may have leading zeros and one plus sign, but not two, and
  // spaces are refused.
  const std::vector<Case> cases = {
      {"2025-03-04", "2025-03-04 12:00:00"},
      {"2025-1-5", "2025-01-05 12:00:00"},
      {"+2025-+1-+5", "2025-01-05 12:00:00"},
      {"02025-001-005", "2025-01-05 12:00:00"},
      {"1900-01-01", "1900-01-01 12:00:00"},
      {"2200-12-31", "2200-12-31 12:00:00"},
      {"2024-02-29", "2024-02-29 12:00:00"},
      {"2025-02-29", std::nullopt},
      {"2025-02-31", std::nullopt},
      {"2025-04-31", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"1899-12-31", std::nullopt},
      {"2201-01-01", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-1-0", std::nullopt},
      {"2025-01", std::nullopt},
      {"2025-01-01-01", std::nullopt},
      {" 2025-01-01", std::nullopt},
      {"2025-01-01 ", std::nullopt},
      {"2025-++1-01", std::nullopt},
      {"2025-+-01", std::nullopt},
      {"2025--01", std::nullopt},
      {"2025-01-4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto date = parse_session_date(c.text);
    // Stops on a mismatch, so c.noon is known to hold a value when it is read below.
    ASSERT_EQ(date.has_value(), c.noon.has_value()) << c.text;
    if (date) {
      EXPECT_EQ(session_noon_timestamp(*date), *c.noon) << c.text;
    }
  }
  // Zero-padded noon times keep text order in time order.
  EXPECT_LT(session_noon_timestamp(*parse_session_date("2025-9-5")),
            session_noon_timestamp(*parse_session_date("2025-10-1")));
}

TEST(EnsurePrivateFolder, MakesTheFolderAndClosesAnExistingOne) {
  const auto root = std::filesystem::temp_directory_path() / ("tess-private-" + uuid_v4());
  const auto folder = root / "a" / "b";
  // With no mask in force, the 0700 below must come from the function and not from the process
  // settings. The old mask is put back before any assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto made = ensure_private_folder(folder);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permission bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(folder), 0700u);
  std::filesystem::permissions(folder, std::filesystem::perms(0775));
  ASSERT_TRUE(ensure_private_folder(folder).has_value());
  EXPECT_EQ(mode(folder), 0700u);
  // A file in the folder's place is refused, not replaced.
  std::ofstream(root / "file") << "x";
  auto refused = ensure_private_folder(root / "file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::not_a_directory));
  std::filesystem::remove_all(root);
}

TEST(DataFolder, AFolderThatCannotBeMadeIsSaidInWordsWithoutItsPath) {
  const auto root = std::filesystem::path(::testing::TempDir()) / ("data-folder-" + uuid_v4());
  std::filesystem::create_directories(root);
  ASSERT_TRUE(create_data_folder(root / "a" / "b").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
  ASSERT_TRUE(create_data_folder(root / "a").has_value());  // already there
  // A plain file where a parent folder is needed makes the creation below fail.
  std::ofstream(root / "models") << "";
  auto refused = create_data_folder(root / "models" / "whisper");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Tessarine could not create a folder it needs in its data folder (Not a directory). "
            "Check that the disk has room and that no file stands where the folder goes, then "
            "try again.");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tess
