/*
 * Checks how a stored session row becomes a Session record and then JSON. Tests write raw column
 * values with SQL, load the row again and compare: time stamps gain a Z, a missing start or end is
 * derived, and two flags are computed that no column holds. The column list, the reader and the
 * JSON keys must agree in order, because columns are read by position. The plain TEST cases need
 * no database and check the helper functions directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"

namespace tess::testing {
namespace {

using RecordTest = SessionsTest;

// 37 keys in the order they are written: the 35 stored columns plus times_explicit and
// note_unreviewed, which are computed. A new column has to be added here at its place in the
// column list.
const std::vector<std::string> kJsonKeys = {
    "id",
    "patient_id",
    "recorded_at",
    "duration_sec",
    "audio_path",
    "sample_rate",
    "transcript",
    "status",
    "note_subjective",
    "note_objective",
    "note_assessment",
    "note_plan",
    "created_at",
    "updated_at",
    "note_format",
    "diagnosis_code",
    "diagnosis_label",
    "note_extractions",
    "session_summary",
    "session_type",
    "num_speakers",
    "session_setting",
    "transcript_turns",
    "audio_layout",
    "source",
    "started_at",
    "ended_at",
    "times_explicit",
    "note_reviewed_at",
    "note_unreviewed",
    "office_id",
    "cpt_code",
    "far_end_lost_at_sec",
    "note_pipeline",
    "note_gen_stats",
    "note_facts",
    "note_field_meta",
};

TEST_F(RecordTest, FreshRowReadsWithDerivedDefaults) {
  Session s = create();
  // The stored text has no zone mark; the record adds the Z. Comparing with the stored value keeps
  // the test free of the current time.
  std::string stored = *column(s.id, "recorded_at");
  EXPECT_EQ(s.status, "recording");
  EXPECT_EQ(s.recorded_at, stored + "Z");
  // No start is stored, so the record falls back on recorded_at.
  EXPECT_EQ(s.started_at, stored + "Z");
  EXPECT_EQ(s.ended_at, std::nullopt);
  EXPECT_FALSE(s.times_explicit);
  EXPECT_FALSE(s.note_unreviewed);
  EXPECT_EQ(s.audio_layout, "mono");
  EXPECT_EQ(s.source, "recorded");
  EXPECT_EQ(s.note_format, "soap");
  EXPECT_EQ(s.session_type, "individual");
  EXPECT_EQ(s.session_setting, "in-person");
  EXPECT_EQ(s.num_speakers, 2);
  EXPECT_EQ(s.transcript_turns, std::nullopt);
  EXPECT_EQ(s.created_at.back(), 'Z');
  EXPECT_EQ(s.updated_at.back(), 'Z');
  // The id is a lowercase version-4 UUID.
  ASSERT_EQ(s.id.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen come before it, so index 14 is the version
  // digit.
  EXPECT_EQ(s.id[14], '4');
  EXPECT_EQ(s.id, [&] {
    std::string lower = s.id;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }());
}

TEST_F(RecordTest, EndIsDerivedFromTheDuration) {
  Session s = create();
  exec(
      "UPDATE sessions SET recorded_at = '2025-03-04 15:00:00', duration_sec = 3000 WHERE id = ?1;",
      s.id);
  Session read = load(s.id);
  EXPECT_EQ(read.started_at, "2025-03-04 15:00:00Z");
  // 3000 seconds are 50 minutes, counted from recorded_at as no start is stored.
  EXPECT_EQ(read.ended_at, "2025-03-04 15:50:00Z");
  EXPECT_FALSE(read.times_explicit);

  exec("UPDATE sessions SET duration_sec = NULL WHERE id = ?1;", s.id);
  Json json = session_to_json(load(s.id));
  // Without a duration there is nothing to derive from, and the key stays present with a null.
  EXPECT_TRUE(json["ended_at"].is_null());

  // A stored end without a stored start does not make the times explicit.
  exec("UPDATE sessions SET ended_at = '2025-03-04 16:00:00' WHERE id = ?1;", s.id);
  read = load(s.id);
  EXPECT_EQ(read.ended_at, "2025-03-04 16:00:00Z");
  EXPECT_FALSE(read.times_explicit);
  // With both ends stored the times count as explicit, and recorded_at no longer decides the
  // start.
  exec("UPDATE sessions SET started_at = '2025-03-04 15:05:00' WHERE id = ?1;", s.id);
  read = load(s.id);
  EXPECT_EQ(read.started_at, "2025-03-04 15:05:00Z");
  EXPECT_TRUE(read.times_explicit);
}

TEST(DeriveEndedAt, Cases) {
  struct Case {
    std::string recorded_at;
    std::optional<std::int64_t> duration;
    std::optional<std::string> ended;
  };
  // The rows cover carries over the year (23:59:30 plus 45 s is 00:00:15) and over the leap day,
  // then negative and zero durations. Single digits are accepted and padded; a T, a Z, a fraction
  // or an impossible day gives no end. The largest 64-bit duration must not overflow, and a result
  // after year 9999 is refused.
  const std::vector<Case> cases = {
      {"2025-03-04 15:00:00", 3000, "2025-03-04 15:50:00Z"},
      {"2025-12-31 23:59:30", 45, "2026-01-01 00:00:15Z"},
      {"2024-02-28 23:00:00", 7200, "2024-02-29 01:00:00Z"},
      {"2025-03-04 15:00:00", -60, "2025-03-04 14:59:00Z"},
      {"2025-03-04 15:00:00", 0, "2025-03-04 15:00:00Z"},
      {"2025-3-4 9:05:00", 60, "2025-03-04 09:06:00Z"},
      {"2025-03-04 15:00:00", std::nullopt, std::nullopt},
      {"2025-03-04T15:00:00", 60, std::nullopt},
      {"2025-03-04 15:00:00Z", 60, std::nullopt},
      {"2025-03-04 15:00:00.5", 60, std::nullopt},
      {"2025-02-30 15:00:00", 60, std::nullopt},
      {"not a time", 60, std::nullopt},
      {"2025-03-04 15:00:00", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"9999-12-31 23:59:59", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_ended_at(c.recorded_at, c.duration), c.ended) << c.recorded_at;
  }
}

// The check is for a capital Z alone and does not look at the rest: an empty text becomes "Z", and
// a lowercase z still gets one added.
TEST(EnsureUtcSuffix, LooksOnlyAtTheLastCharacter) {
  EXPECT_EQ(ensure_utc_suffix("2025-03-04 15:00:00"), "2025-03-04 15:00:00Z");
  EXPECT_EQ(ensure_utc_suffix("2025-03-04 15:00:00Z"), "2025-03-04 15:00:00Z");
  EXPECT_EQ(ensure_utc_suffix(""), "Z");
  EXPECT_EQ(ensure_utc_suffix("z"), "zZ");
}

TEST_F(RecordTest, JsonHasAllKeysInRecordOrderWithNulls) {
  Session s = create();
  // The keys are read back from the written text, so the comparison covers the order in which they
  // are really sent.
  Json json = Json::parse(session_json(s));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, kJsonKeys);
  for (const char* key :
       {"duration_sec", "audio_path", "sample_rate", "transcript", "note_subjective",
        "diagnosis_code", "transcript_turns", "ended_at", "note_reviewed_at", "office_id",
        "far_end_lost_at_sec", "note_facts", "note_field_meta"}) {
    // The key has to exist with a null. A reader of the JSON can then count on the full set of
    // keys for every session.
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  EXPECT_EQ(json["times_explicit"], false);
  EXPECT_EQ(json["note_unreviewed"], false);
  EXPECT_EQ(json["num_speakers"], 2);
  // Compact: no white space between tokens.
  EXPECT_EQ(session_json(s), json.dump());
  // The payload holds the same session text inside one outer object, so both forms have to
  // serialize alike.
  EXPECT_EQ(session_payload(s).dump(), "{\"session\":" + session_json(s) + "}");
}

TEST_F(RecordTest, JsonCarriesTurnsAndValues) {
  Session s = create();
  exec(R"(UPDATE sessions SET status = 'recorded', duration_sec = 90, sample_rate = 48000,
          audio_path = 'recordings/x.m4a', far_end_lost_at_sec = 12 WHERE id = ?1;)",
       s.id);
  std::vector<TranscriptTurn> turns = {{"Therapist", "Hi", 0, 100}};
  // Saving returns the updated session, so the values set by SQL just before must show in it
  // without another load.
  auto saved = save_transcript_turns(*db, s.id, turns);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  Json json = session_to_json(*saved);
  EXPECT_EQ(json["transcript_turns"].dump(),
            R"([{"speaker":"Therapist","text":"Hi","start_cs":0,"end_cs":100}])");
  EXPECT_EQ(json["duration_sec"], 90);
  EXPECT_EQ(json["sample_rate"], 48000);
  EXPECT_EQ(json["audio_path"], "recordings/x.m4a");
  EXPECT_EQ(json["far_end_lost_at_sec"], 12);
  // The plain transcript is built from the turns as "speaker: text", so saving turns fills both
  // columns.
  EXPECT_EQ(json["transcript"], "Therapist: Hi");
}

TEST_F(RecordTest, MalformedStoredTurnsReadAsAbsentAndTheRestStays) {
  Session s = create();
  // Five ways to be malformed: no JSON at all, an object in place of the array, a turn without
  // text, text after the array, and a start time that is a string. One bad turn discards the whole
  // list, not just itself.
  for (std::string stored : {"not json", "{\"text\":\"a\"}", "[{\"speaker\":\"Therapist\"}]",
                             "[{\"text\":\"a\"}] extra", "[{\"text\":\"a\",\"start_cs\":\"x\"}]"}) {
    exec("UPDATE sessions SET transcript = 'Therapist: a', transcript_turns = ?2 WHERE id = ?1;",
         s.id, stored);
    auto read = load_session(*db, s.id);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->transcript_turns, std::nullopt) << stored;
    EXPECT_EQ((*read)->transcript, "Therapist: a");
    EXPECT_EQ((*read)->status, "recording");
  }
}

TEST_F(RecordTest, ColumnOfTheWrongTypeFailsTheRow) {
  Session s = create();
  // SQLite keeps a text that cannot be converted even in a number column, so such a row can really
  // exist.
  exec("UPDATE sessions SET num_speakers = 'two' WHERE id = ?1;", s.id);
  auto read = load_session(*db, s.id);
  ASSERT_FALSE(read.has_value());
  // The index counts from 0 and is the column's position in the select list, so moving a column
  // changes this message.
  EXPECT_EQ(read.error(), "Invalid column type Text at index: 20, name: num_speakers");
  auto listed = list_sessions_for_patient(*db, patient);
  ASSERT_FALSE(listed.has_value());
  // One unreadable row fails the list for the whole patient; it is not skipped.
  EXPECT_EQ(listed.error(), read.error());
}

TEST_F(RecordTest, NoteUnreviewedFollowsStatusAndStamp) {
  Session s = create();
  struct Case {
    std::string status;
    std::optional<std::string> reviewed;
    bool unreviewed;
  };
  // A note counts as unreviewed only if the status is one of the two note statuses and there is no
  // review stamp. A stamp on a 'transcribed' session changes nothing.
  const std::vector<Case> cases = {
      {"notes-ready", std::nullopt, true},
      {"finalized", std::nullopt, true},
      {"notes-ready", "2025-01-01 10:00:00", false},
      {"finalized", "2025-01-01 10:00:00", false},
      {"recording", std::nullopt, false},
      {"recorded", std::nullopt, false},
      {"transcribed", std::nullopt, false},
      {"transcribed", "2025-01-01 10:00:00", false},
  };
  for (const auto& c : cases) {
    // An empty optional is stored as NULL, which also clears the stamp left by the round before.
    exec("UPDATE sessions SET status = ?2, note_reviewed_at = ?3 WHERE id = ?1;", s.id, c.status,
         c.reviewed);
    Session read = load(s.id);
    EXPECT_EQ(read.note_unreviewed, c.unreviewed) << c.status;
    EXPECT_EQ(read.note_reviewed_at,
              c.reviewed ? std::optional<std::string>(*c.reviewed + "Z") : std::nullopt);
  }
}

TEST_F(RecordTest, StoredTimeStampsEndingInZAreShownUnchanged) {
  Session s = create();
  exec(
      R"(UPDATE sessions SET recorded_at = '2025-01-02 03:04:05Z', started_at = '2025-01-02 03:04:05Z',
          ended_at = '2025-01-02 04:00:00', note_reviewed_at = '2025-01-03 00:00:00Z' WHERE id = ?1;)",
      s.id);
  Session read = load(s.id);
  EXPECT_EQ(read.recorded_at, "2025-01-02 03:04:05Z");
  EXPECT_EQ(read.started_at, "2025-01-02 03:04:05Z");
  // The only one of the four stored without a Z, so it alone gains one; the others must not end in
  // ZZ.
  EXPECT_EQ(read.ended_at, "2025-01-02 04:00:00Z");
  EXPECT_EQ(read.note_reviewed_at, "2025-01-03 00:00:00Z");
}

TEST_F(RecordTest, ExtraColumnsAfterTheListAreLeftToTheCaller) {
  Session s = create();
  std::string sql = std::string(SELECT_COLS) + " WHERE id = ?1;";
  // The word SELECT (6 characters) and the closing FROM clause are cut off, so that two more
  // columns can be added after the session's own.
  std::string extended = "SELECT " + [] {
    std::string_view cols = SELECT_COLS;
    cols.remove_prefix(6);
    return std::string(cols.substr(0, cols.rfind("FROM sessions")));
  }() + ", 'extra', NULL FROM sessions WHERE id = ?1;";
  auto plain = db->with([&](SqlConnection& c) {
    return c.query_row(
        sql, [](const SqlStatement& r) { return session_json(*session_from_row(r)); }, s.id);
  });
  auto wide = db->with([&](SqlConnection& c) {
    return c.query_row(
        extended,
        [](const SqlStatement& r) {
          // Columns count from 0, so the number of session columns is also the index of the first
          // extra one. A query that joins more data reads it from there.
          EXPECT_EQ(r.get<std::string>(kSessionColumnCount), "extra");
          return session_json(*session_from_row(r));
        },
        s.id);
  });
  // The outer check is for the query, the inner one for a row having been found.
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  ASSERT_TRUE(wide.has_value() && wide->has_value());
  EXPECT_EQ(**plain, **wide);
}

TEST(QualifyColumnList, SelectColsGivesQualifiedNamesInOrder) {
  std::string_view cols = SELECT_COLS;
  cols.remove_prefix(std::string_view("SELECT").size());
  cols = cols.substr(0, cols.rfind("FROM sessions"));
  auto qualified = qualify_column_list(cols);
  // Two fewer than the JSON keys, since the computed flags are not selected.
  ASSERT_EQ(qualified.size(), 35u);
  EXPECT_EQ(qualified.front(), "s.id");
  EXPECT_EQ(qualified.back(), "s.note_field_meta");
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    EXPECT_TRUE(qualified[i].starts_with("s."));
    EXPECT_EQ(qualified[i].find_first_of(" \n\t"), std::string::npos) << qualified[i];
    // The JSON keys name the same columns, with the two derived flags in between.
    std::string name = qualified[i].substr(2);
    EXPECT_NE(std::find(kJsonKeys.begin(), kJsonKeys.end(), name), kJsonKeys.end()) << name;
  }
  // Blanks and line breaks around a name are removed before the prefix is put on.
  EXPECT_EQ(qualify_column_list("a, b ,\n  c"), (std::vector<std::string>{"s.a", "s.b", "s.c"}));
}

TEST(HasNoteStatus, ExactlyTheTwoNoteStatuses) {
  EXPECT_TRUE(has_note_status("notes-ready"));
  EXPECT_TRUE(has_note_status("finalized"));
  // The comparison is exact: a capital letter or an empty text is no note status.
  for (const char* other : {"recording", "recorded", "transcribed", "Finalized", ""}) {
    EXPECT_FALSE(has_note_status(other)) << other;
  }
}

}  // namespace
}  // namespace tess::testing
