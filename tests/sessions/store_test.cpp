/*
 * Exercises session storage end to end: creation, billing codes, timestamps, offices, listing and
 * the updates made once audio is attached. Database tests write through the library functions,
 * then compare both the returned Session and the raw row, because the two differ in form: rows
 * hold UTC text without a suffix, while a Session carries the same text with a trailing Z.
 * Table-driven tests loop over cases that pair an input with a stored value or an exact error
 * text, so changing a message breaks them. Timestamp and date parsing is tested without a
 * database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"
#include "util/calendar.hpp"

namespace tess::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so SetUp runs again and a test starts with
// one patient and no sessions. Rows do accumulate between the cases of a loop inside one test.
class StoreTest : public SessionsTest {
 protected:
  // A failed query yields -1, which no real count can equal, so a check against 0 fails instead of
  // passing by accident.
  std::int64_t session_count() {
    auto n = db->with([](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    });
    return n.value_or(-1);
  }
};

// The code is trimmed first, and a blank result counts as not given, so "   " for an individual
// session falls back to 90837. The fallback depends on the type: 90847 for couples, 90853 for
// group. Unknown codes are refused, and the error quotes the trimmed text: " 99999 " is reported
// as 99999.
TEST_F(StoreTest, BillingCodeTrimmedUnknownOrDefaultedPerSessionType) {
  struct Case {
    std::string session_type;
    std::optional<std::string> code;
    std::optional<std::string> stored;  // nothing: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"individual", " 90834\t", "90834", ""},
      {"individual", "\u00A090785 ", "90785", ""},  // an add-on code is a catalog code too
      {"individual", std::nullopt, "90837", ""},
      {"individual", "", "90837", ""},
      {"individual", "   ", "90837", ""},
      {"couples", std::nullopt, "90847", ""},
      {"group", "  ", "90853", ""},
      {"individual", " 99999 ", std::nullopt, "Unknown CPT code: 99999"},
      {"group", "90837x", std::nullopt, "Unknown CPT code: 90837x"},
  };
  for (const auto& c : cases) {
    // Earlier cases have already inserted rows, so a refused case is measured against the count
    // just before it, not against zero.
    std::int64_t before = session_count();
    auto created = create_session(
        *db, {.patient_id = patient, .session_type = c.session_type, .cpt_code = c.code});
    if (c.stored) {
      // GoogleTest evaluates the streamed message only when the assertion fails, so error() is
      // read only when there is an error.
      ASSERT_TRUE(created.has_value()) << created.error();
      EXPECT_EQ(created->cpt_code, c.stored)
          << c.session_type << " «" << c.code.value_or("-") << "»";
      EXPECT_EQ(column(created->id, "cpt_code"), c.stored);
      EXPECT_EQ(created->session_type, c.session_type);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), c.error);
      EXPECT_EQ(session_count(), before);
    }
  }
}

TEST_F(StoreTest, ConfiguredDefaultOfTheTypeWinsOverTheBuiltIn) {
  // The setting is saved with spaces around it and still yields 90846, so the configured default
  // is trimmed like a code given by the caller. The key ends in the session type, which is why
  // individual sessions keep 90837.
  ASSERT_TRUE(set_config_value(*db, "cpt_default_couples", " 90846 ").has_value());
  EXPECT_EQ(create({.session_type = "couples"}).cpt_code, "90846");
  EXPECT_EQ(create({.session_type = "individual"}).cpt_code, "90837");
  // A given code wins over the configured default.
  EXPECT_EQ(create({.session_type = "couples", .cpt_code = "90847"}).cpt_code, "90847");
}

// 10:00 at offset -05:00 becomes 15:00 UTC, and the fraction in 10:50:00.75 is dropped, not
// rounded. The entered start also becomes recorded_at.
TEST_F(StoreTest, TimesAreStoredInUtcAndMakeTheSessionExplicit) {
  Session s =
      create({.times = SessionTimes{"2025-03-04T10:00:00-05:00", "2025-03-04T10:50:00.75-05:00"}});
  EXPECT_EQ(column(s.id, "started_at"), "2025-03-04 15:00:00");
  EXPECT_EQ(column(s.id, "ended_at"), "2025-03-04 15:50:00");
  EXPECT_EQ(column(s.id, "recorded_at"), "2025-03-04 15:00:00");
  EXPECT_EQ(s.started_at, "2025-03-04 15:00:00Z");
  EXPECT_EQ(s.ended_at, "2025-03-04 15:50:00Z");
  EXPECT_EQ(s.recorded_at, s.started_at);
  EXPECT_TRUE(s.times_explicit);
  // Entering times does not advance the status; the session can still have a recording attached.
  EXPECT_EQ(s.status, "recording");
}

TEST_F(StoreTest, BadTimesWriteNothing) {
  struct Case {
    SessionTimes times;
    std::string error;
  };
  // The end must be strictly later than the start, compared as instants: 16:00+01:00 is 15:00Z, so
  // it equals the start and is refused. When both texts are bad, the start is the one reported.
  // The last end fails for lacking seconds and an offset.
  const std::vector<Case> cases = {
      {{"2025-03-04T15:00:00Z", "2025-03-04T15:00:00Z"},
       "Session end time must be after the start time."},
      // Equal instants written with different offsets are still equal.
      {{"2025-03-04T15:00:00Z", "2025-03-04T16:00:00+01:00"},
       "Session end time must be after the start time."},
      {{"2025-03-04T15:00:00Z", "2025-03-04T14:00:00Z"},
       "Session end time must be after the start time."},
      {{"yesterday", "also bad"}, "Not a valid timestamp: yesterday"},
      {{"2025-03-04T15:00:00Z", "2025-03-04 16:00"}, "Not a valid timestamp: 2025-03-04 16:00"},
  };
  for (const auto& c : cases) {
    auto created = create_session(*db, {.patient_id = patient, .times = c.times});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
  }
  // The billing check comes first.
  auto both = create_session(
      *db, {.patient_id = patient, .times = SessionTimes{"bad", "bad"}, .cpt_code = "1"});
  EXPECT_EQ(both.error(), "Unknown CPT code: 1");
  // None of the attempts above succeeded, so one count at the end covers them all.
  EXPECT_EQ(session_count(), 0);
}

TEST(ParseSessionTimestamp, Rfc3339WithOffsetToStoredUtc) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;
  };
  // The offset is subtracted to reach UTC: 10:00+05:30 gives 04:30, and 23:30-01:00 on 31 December
  // rolls into the next year. A lowercase t or z, or a space as separator, is accepted. The offset
  // is mandatory and needs its colon, second 60 is refused, and surrounding spaces are not
  // trimmed.
  const std::vector<Case> cases = {
      {"2025-03-04T10:00:00-05:00", "2025-03-04 15:00:00"},
      {"2025-03-04T10:00:00+05:30", "2025-03-04 04:30:00"},
      {"2025-03-04t10:00:00z", "2025-03-04 10:00:00"},
      {"2025-03-04 10:00:00Z", "2025-03-04 10:00:00"},
      {"2025-03-04T10:00:00.999999Z", "2025-03-04 10:00:00"},
      {"2025-12-31T23:30:00-01:00", "2026-01-01 00:30:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29 12:00:00"},
      {"2025-03-01T00:30:00+01:00", "2025-02-28 23:30:00"},
      {"2025-02-29T12:00:00Z", std::nullopt},
      {"2025-04-31T12:00:00Z", std::nullopt},
      {"2025-13-01T12:00:00Z", std::nullopt},
      {"2025-03-04T24:00:00Z", std::nullopt},
      {"2025-03-04T10:60:00Z", std::nullopt},
      {"2025-03-04T10:00:60Z", std::nullopt},
      {"2025-03-04T10:00:00", std::nullopt},
      {"2025-03-04T10:00:00+0500", std::nullopt},
      {"2025-03-04T10:00:00+24:00", std::nullopt},
      {"2025-03-04T10:00:00.Z", std::nullopt},
      {"2025-3-4T10:00:00Z", std::nullopt},
      {"2025-03-04", std::nullopt},
      {" 2025-03-04T10:00:00Z", std::nullopt},
      {"2025-03-04T10:00:00Z ", std::nullopt},
      {"0000-01-01T00:30:00+01:00", std::nullopt},  // before year 0 in UTC
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stored = parse_session_timestamp(c.text);
    if (c.stored) {
      ASSERT_TRUE(stored.has_value()) << c.text << ": " << stored.error();
      EXPECT_EQ(*stored, *c.stored) << c.text;
    } else {
      ASSERT_FALSE(stored.has_value()) << c.text << " -> " << *stored;
      // The error repeats the input untouched, including any leading or trailing space.
      EXPECT_EQ(stored.error(), "Not a valid timestamp: " + c.text);
    }
  }
}

// A date-time written "YYYY-MM-DDTHH:MM:SSZ" that lies `days` from now, in UTC.
std::string utc_days_from_now(int days) {
  // Flooring to whole seconds first keeps fractions out of the formatted text. Adding days moves
  // the instant by multiples of 24 hours, so the UTC time of day stays the same.
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                  std::chrono::days(days);
  // Splitting at UTC midnight gives the calendar date from one part and the time of day from the
  // remainder.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

TEST(SessionTimestamps, OnlyDatesBetween1900AndAYearAheadAreSessionTimes) {
  const std::string range = "A session date must be between 1900 and one year from today.";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The bounds apply after conversion to UTC: 1900-01-01T00:30+01:00 is 23:30 on 31 December 1899.
  // Offsets of 300 and 400 days stay well clear of the one-year limit, whether that year has 365
  // or 366 days, and are computed at run time so the cases do not age.
  const std::vector<Case> cases = {
      {"0000-01-01T12:00:00Z", false},
      {"0001-06-15T12:00:00Z", false},
      {"1899-12-31T23:59:59Z", false},
      {"1900-01-01T00:30:00+01:00", false},  // still 1899 in UTC
      {"1900-01-01T00:00:00Z", true},
      {"1982-12-15T10:00:00Z", true},
      {utc_days_from_now(0), true},
      {utc_days_from_now(300), true},
      {utc_days_from_now(400), false},
      {"9999-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    auto stored = parse_session_timestamp(c.text);
    EXPECT_EQ(stored.has_value(), c.accepted) << c.text;
    // An unexpected refusal was already reported by the check above; the message is compared only
    // where a refusal was expected.
    if (!stored && !c.accepted) {
      EXPECT_EQ(stored.error(), "Not a possible session time: " + c.text + ". " + range);
    }
  }
  // What does not parse says so, whatever its year.
  EXPECT_EQ(parse_session_timestamp("9999-12-31T23:59:60Z").error(),
            "Not a valid timestamp: 9999-12-31T23:59:60Z");
}

TEST(SessionDates, ReadSessionDateTellsAMalformedDateFromOneOutOfRange) {
  // The first ten characters of the timestamp are its YYYY-MM-DD part.
  const auto ahead = [](int days) { return utc_days_from_now(days).substr(0, 10); };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The two messages do not split simply by range: a date too far ahead gets the range message,
  // but 1899-12-31 gets the format message, as does a five-digit year or 30 February.
  const std::vector<Case> cases = {
      {"1900-01-01", ""},
      {"2026-02-28", ""},
      {ahead(300), ""},
      {ahead(400), "A session date must be between 1900 and one year from today."},
      {"2199-01-01", "A session date must be between 1900 and one year from today."},
      {"1899-12-31", "Invalid session date (expected YYYY-MM-DD)."},
      {"82026-12-15", "Invalid session date (expected YYYY-MM-DD)."},
      {"2026-02-30", "Invalid session date (expected YYYY-MM-DD)."},
      {"12/15/2026", "Invalid session date (expected YYYY-MM-DD)."},
  };
  for (const auto& c : cases) {
    auto date = read_session_date(c.text);
    EXPECT_EQ(date.has_value(), c.error.empty()) << c.text;
    // If a date expected to pass is refused, its error is compared with the empty string, so the
    // failure output shows the actual message.
    if (!date) {
      EXPECT_EQ(date.error(), c.error) << c.text;
    }
  }
}

TEST_F(StoreTest, OfficeIsTheActiveDefaultAtCreation) {
  EXPECT_EQ(create().office_id, std::nullopt);
  exec(
      "INSERT INTO offices (id, name, is_default, archived_at) VALUES ('o-old', 'Old', 1, "
      "'2025-01-01 00:00:00');");
  // The only office is flagged as default but archived, so it is passed over and the session has
  // no office.
  EXPECT_EQ(create().office_id, std::nullopt);
  exec("INSERT INTO offices (id, name, is_default) VALUES ('o1', 'Main', 1);");
  Session first = create();
  EXPECT_EQ(first.office_id, "o1");
  exec("UPDATE offices SET is_default = 0 WHERE id = 'o1';");
  exec("INSERT INTO offices (id, name, is_default) VALUES ('o2', 'Annex', 1);");
  EXPECT_EQ(create().office_id, "o2");
  // The office is saved with the session when it is created, so moving the default to o2 leaves
  // the earlier session at o1.
  EXPECT_EQ(load(first.id).office_id, "o1");
}

// These values get past the checks in create_session and are refused by the database constraints,
// whose SQLite text is returned to the caller. The CHECK message is matched by its fixed part
// only, since SQLite adds details of the constraint after it.
TEST_F(StoreTest, EngineRefusalsAreAnsweredAndWriteNothing) {
  auto orphan = create_session(*db, {.patient_id = "nobody"});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  auto bad_type = create_session(*db, {.patient_id = patient, .session_type = "family"});
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_NE(bad_type.error().find("CHECK constraint failed"), std::string::npos)
      << bad_type.error();
  auto bad_setting = create_session(*db, {.patient_id = patient, .session_setting = "phone"});
  ASSERT_FALSE(bad_setting.has_value());
  EXPECT_NE(bad_setting.error().find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(session_count(), 0);
}

// The outer result says whether the query worked, the inner one whether a row was found.
// load_session treats a missing id as a successful empty answer, whereas read_session turns it
// into an error.
TEST_F(StoreTest, LoadOfAMissingIdIsNothing) {
  auto missing = load_session(*db, "no-such-id");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  auto gone = db->with([](SqlConnection& c) { return read_session(c, "no-such-id"); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Query returned no rows");
}

TEST_F(StoreTest, ListIsNewestFirstWithTiesByCreationThenId) {
  std::string other = add_patient("p2", "Sam Roe");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(create().id);
  std::string foreign = create({.patient_id = other}).id;
  // ids[0]: newest recording; ids[1] and ids[2] share recorded_at, ids[2] created later;
  // ids[3] and ids[4] share both, so the greater id comes first.
  auto set = [&](const std::string& id, const char* recorded, const char* created) {
    // The timestamps are set by hand because sessions created in quick succession could otherwise
    // share them, leaving the order undetermined.
    exec("UPDATE sessions SET recorded_at = ?2, created_at = ?3 WHERE id = ?1;", id,
         std::string(recorded), std::string(created));
  };
  set(ids[0], "2025-05-01 10:00:00", "2025-05-01 10:00:00");
  set(ids[1], "2025-04-01 10:00:00", "2025-04-01 10:00:00");
  set(ids[2], "2025-04-01 10:00:00", "2025-04-02 09:00:00");
  set(ids[3], "2025-03-01 10:00:00", "2025-03-01 10:00:00");
  set(ids[4], "2025-03-01 10:00:00", "2025-03-01 10:00:00");
  // One session gets a different status to show that the list neither filters nor sorts by it.
  exec("UPDATE sessions SET status = 'finalized' WHERE id = ?1;", ids[1]);

  auto listed = list_sessions_for_patient(*db, patient);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> order;
  for (const auto& s : *listed) order.push_back(s.id);
  // The test does not choose the generated ids, so which of the two is greater has to be worked
  // out here.
  std::string high = std::max(ids[3], ids[4]);
  std::string low = std::min(ids[3], ids[4]);
  // ids[2] precedes ids[1] although both were recorded on 1 April, because it was created on 2
  // April.
  EXPECT_EQ(order, (std::vector<std::string>{ids[0], ids[2], ids[1], high, low}));
  EXPECT_EQ(std::find(order.begin(), order.end(), foreign), order.end());

  auto none = list_sessions_for_patient(*db, "nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, AttachRecordingStampsTimesOnlyWhereNoneWereEntered) {
  Session plain = create();
  auto attached = attach_session_recording(*db, plain.id, "recordings/a.m4a", 1800, 48000, "split");
  ASSERT_TRUE(attached.has_value()) << attached.error();
  EXPECT_EQ(attached->status, "recorded");
  EXPECT_EQ(attached->audio_path, "recordings/a.m4a");
  EXPECT_EQ(attached->duration_sec, 1800);
  EXPECT_EQ(attached->sample_rate, 48000);
  EXPECT_EQ(attached->audio_layout, "split");
  // With no times entered, attaching takes the start from recorded_at and fills in an end, after
  // which the times count as explicit.
  EXPECT_EQ(column(plain.id, "started_at"), column(plain.id, "recorded_at"));
  EXPECT_TRUE(column(plain.id, "ended_at").has_value());
  EXPECT_TRUE(attached->times_explicit);

  Session timed = create({.times = SessionTimes{"2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z"}});
  // Clearing the end leaves a session with only a start. Attaching must keep that start and stamp
  // just the missing end, which therefore differs from the 11:00 first entered.
  exec("UPDATE sessions SET ended_at = NULL WHERE id = ?1;", timed.id);
  auto kept = attach_session_recording(*db, timed.id, "recordings/b.wav", 60, 16000, "mono");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->started_at, "2025-03-04 10:00:00Z");
  EXPECT_NE(kept->ended_at, std::nullopt);
  EXPECT_NE(kept->ended_at, "2025-03-04 11:00:00Z");

  Session full = create({.times = SessionTimes{"2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z"}});
  auto unchanged = attach_session_recording(*db, full.id, "recordings/c.wav", 60, 16000, "mono");
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->ended_at, "2025-03-04 11:00:00Z");

  // The first attach moved the status on from recording, so a second one is refused and the path
  // of the first file stays. A missing id gets the same message.
  auto again = attach_session_recording(*db, full.id, "recordings/d.wav", 60, 16000, "mono");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Session not found or not in recording state");
  EXPECT_EQ(column(full.id, "audio_path"), "recordings/c.wav");
  EXPECT_EQ(attach_session_recording(*db, "missing", "x", 1, 1, "mono").error(),
            "Session not found or not in recording state");
}

TEST_F(StoreTest, FarEndLossIsStoredInAnyStatus) {
  Session s = create();
  // Backdating updated_at makes the later change visible even if the whole test runs within one
  // second.
  exec(
      "UPDATE sessions SET status = 'finalized', updated_at = '2000-01-01 00:00:00' WHERE id = ?1;",
      s.id);
  auto lost = set_far_end_lost_at(*db, s.id, 754);
  ASSERT_TRUE(lost.has_value()) << lost.error();
  EXPECT_EQ(lost->far_end_lost_at_sec, 754);
  EXPECT_EQ(lost->status, "finalized");
  // The trailing Z matters: a loaded Session carries it, so without it this inequality would hold
  // even if updated_at had not changed.
  EXPECT_NE(lost->updated_at, "2000-01-01 00:00:00Z");
  EXPECT_EQ(set_far_end_lost_at(*db, "missing", 1).error(), "Session not found");
}

}  // namespace
}  // namespace tess::testing
