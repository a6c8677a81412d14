/*
 * Checks how stored sessions become a CSV file and a plain-text transcript, from the quoting of a
 * single cell to the bytes on disk. The first tests call the formatting helpers directly. The
 * fixture tests write session rows through SQL or the note functions, run an export, and compare
 * the file it leaves in the test's home folder or the error it answers. Some exports go through
 * the named command and need a save-dialog grant first, while others call the export function with
 * the app's folders. Clock times depend on the process's time zone, so a test that compares them
 * sets the zone before exporting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "note_templates/note_templates.hpp"
#include "notes/answer.hpp"
#include "notes/note_store.hpp"
#include "patients/patients.hpp"
#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {

// The process's local time zone set for one test, and the earlier one restored after it.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer hold after
  // setenv. The tzset call makes the C library take up the new zone. The environment belongs to
  // the whole process, so a test using this must not share it with threads that read local time.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the exact earlier state: a variable that was absent is removed again, not left as an
  // empty string. The last tzset is needed so that later tests convert times with the restored
  // zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone a second time, possibly after another scope had already set its
  // own.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // No value means TZ was not set at all, which is different from TZ set to an empty string.
  std::optional<std::string> old_;
};

// Two rules meet here. A comma, quote or line break puts the cell in quotes and doubles the quotes
// inside. A first character of =, +, -, @, tab or carriage return also gets an apostrophe before
// it, and such a cell is quoted even when nothing else asks for it: +1 becomes "'+1". Only the
// very first character counts, so " =x" and "a=b" stay as they are.
TEST(CsvEscape, QuotesLineBreaksAndGuardsFormulas) {
  struct Case {
    std::string text;
    std::string cell;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"   ", "   "},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"a,b", "\"a,b\""},
      {"He said \"no\", then left\nmore", "\"He said \"\"no\"\", then left\nmore\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"quote\"only", "\"quote\"\"only\""},
      {"=SUM(A1:A9)", "\"'=SUM(A1:A9)\""},
      {"+1", "\"'+1\""},
      {"-5", "\"'-5\""},
      {"@cmd", "\"'@cmd\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.text), c.cell) << c.text;
}

// The leading unit is not padded, the ones after it have two digits, and minutes show even when
// zero. For example, 7509 is 2 * 3600 + 309, and 309 is 5 * 60 + 9, giving 2h 05m 09s. The pair
// 3599 and 3600 pins the point where hours appear.
TEST(FormatDuration, MinutesBelowAnHourHoursFromThere) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0m 00s"},        {59, "0m 59s"},       {545, "9m 05s"},
      {3000, "50m 00s"},    {3599, "59m 59s"},    {3600, "1h 00m 00s"},
      {3661, "1h 01m 01s"}, {7509, "2h 05m 09s"}, {37230, "10h 20m 30s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(FormatSessionClockTime, LocalClockOfAStoredUtcTime) {
  struct Case {
    const char* tz;
    std::optional<std::string> stored;
    std::optional<std::string> shown;
  };
  // POSIX zone strings count hours west of UTC as positive, so CET-1 is one hour ahead and EST5
  // five behind: 15:05 UTC shows as 4:05 PM in the first, and 02:30 UTC as 9:30 PM of the day
  // before in the second. Trailing Z letters are accepted. A T separator, a fraction, a numeric
  // offset or a day that does not exist gives no value instead of a guess.
  const std::vector<Case> cases = {
      {"CET-1", "2026-03-05 15:05:00", "4:05 PM"},
      {"CET-1", "2026-03-05 15:05:00Z", "4:05 PM"},
      {"CET-1", "2026-03-05 15:05:00ZZ", "4:05 PM"},
      {"EST5", "2026-03-05 02:30:00Z", "9:30 PM"},
      {"EST5", "2026-03-05 05:00:00", "12:00 AM"},
      {"EST5", "2026-03-05 17:09:00", "12:09 PM"},
      // Daylight saving as it applies at that instant.
      {"EST5EDT,M3.2.0,M11.1.0", "2026-07-01 16:00:00", "12:00 PM"},
      {"EST5EDT,M3.2.0,M11.1.0", "2026-01-01 16:00:00", "11:00 AM"},
      {"UTC0", "2026-03-05T15:05:00", std::nullopt},
      {"UTC0", "2026-03-05 15:05:00.5", std::nullopt},
      {"UTC0", "2026-03-05 15:05:00+01:00", std::nullopt},
      {"UTC0", "2026-02-30 10:00:00", std::nullopt},
      {"UTC0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built and destroyed in each round, so every case starts from the zone the process had before
    // the test.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(format_session_clock_time(c.stored), c.shown)
        << c.tz << " " << c.stored.value_or("-");
  }
}

// Adds destinations and prepared sessions to the session fixture.
class ExportsTest : public SessionsTest {
 protected:
  std::filesystem::path out(const std::string& name) { return t.home() / name; }
  // A destination as the save dialog hands it out, good for one export.
  std::string saved(const std::string& name) {
    // The grant must match the path given to the command and is used up by it, so a test calls
    // this again for each export, even to the same file name.
    t.grant(DialogKind::Save, out(name));
    return out(name).string();
  }
  // Handed to the export functions when a test calls them directly; those calls need no grant from
  // the save dialog.
  const Folders& own() { return t.app().folders(); }

  // A session as it would be after recording or import, with the given stored values.
  Session arranged(const std::string& recorded_at, std::optional<std::int64_t> duration,
                   const std::string& type = "individual") {
    // The returned object was filled before the UPDATE below, so its time, duration and code are
    // not the stored ones. Callers should rely on its id and let the export read the row.
    Session s = create({.session_type = type});
    // Clearing the code makes the export choose one by session type, as the later expectations
    // show: 90837 for individual, 90853 for group, 90847 for couples. A missing duration is stored
    // as NULL.
    exec("UPDATE sessions SET recorded_at = ?2, duration_sec = ?3, cpt_code = NULL WHERE id = ?1;",
         s.id, recorded_at, duration);
    return s;
  }
};

TEST_F(ExportsTest, CsvOfAPatientWithoutSessionsOrOfNobodyIsTheHeaderLine) {
  add_patient("p2", "Sam Lee");
  const std::string header =
      "Patient,Date,Session Start,Session End,Duration,Session Type,CPT Code,Status,Note "
      "Format,Diagnosis Code,Diagnosis,Subjective,Objective,Assessment,Plan\n";
  // An unknown patient id is not an error: it gives the same file as a known patient with no
  // sessions, a header and no further line.
  for (const std::string id : {"p2", "nobody"}) {
    SCOPED_TRACE(id);
    Answer answer =
        t.call("cmd_export_sessions_csv",
               {{"patientId", id}, {"filePath", saved(id + ".csv")}, {"patientName", "Sam"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(read_bytes(out(id + ".csv")), header);
  }
}

// One DAP note as the note pipeline stores it, for a patient with two diagnoses: each of the 15
// cells from its own source.
TEST_F(ExportsTest, CsvOfADapSessionColumnByColumn) {
  ScopedTimeZone zone("EST5");
  // Two entries show how several diagnoses share one cell: codes and labels are each joined with
  // "; " in the order given here.
  ASSERT_TRUE(set_patient_diagnoses(*db, patient,
                                    {{"F41.1", "Generalized anxiety disorder"},
                                     {"F51.01", "Primary insomnia"}})
                  .has_value());
  // 20:38:12 UTC is 15:38:12 in EST5, hence 3:38 PM. Adding 3005 seconds, or 50m 05s, gives
  // 16:28:17, shown as 4:28 PM with the seconds dropped.
  Session s = arranged("2026-12-16 20:38:12", 3005);
  exec("UPDATE sessions SET status = 'transcribed' WHERE id = ?1;", s.id);
  // Parsing turns the template's own field names into the four fixed note parts, so the data text
  // arrives as the subjective one before anything is saved.
  const ParsedNoteAnswer note = parse_note_answer(
      template_by_id("dap"),
      R"({"data":"Client reported poor sleep.","assessment":"Anxiety, ongoing.",)"
      R"("plan":"Sleep diary.","recap":"- sleep"})");
  // Saving the note also moves the status on: the row was set to transcribed above, and the export
  // shows notes-ready.
  ASSERT_TRUE(save_session_notes(*db, s.id,
                                 {note.subjective, note.objective, note.assessment, note.plan},
                                 "dap", note.recap)
                  .has_value());

  ASSERT_TRUE(export_sessions_csv(*db, own(), patient, out("dap.csv").string(), "Alex Doe")
                  .has_value());
  const std::string csv = read_bytes(out("dap.csv"));
  // Skips the header. What remains is one line with its closing line break, because the patient
  // has a single session and no cell holds a break.
  const std::string line = csv.substr(csv.find('\n') + 1);
  const std::vector<std::pair<std::string, std::string>> cells = {
      {"Patient", "Alex Doe"},
      {"Date", "2026-12-16 20:38:12Z"},
      {"Session Start", "3:38 PM"},
      {"Session End", "4:28 PM"},
      {"Duration", "50m 05s"},
      {"Session Type", "individual"},
      {"CPT Code", "90837"},
      {"Status", "notes-ready"},
      {"Note Format", "dap"},
      {"Diagnosis Code", "F41.1; F51.01"},
      {"Diagnosis", "Generalized anxiety disorder; Primary insomnia"},
      // Data has the subjective role, and DAP has no field of the objective one.
      {"Subjective", "Client reported poor sleep."},
      {"Objective", ""},
      {"Assessment", "\"Anxiety, ongoing.\""},
      {"Plan", "Sleep diary."},
  };
  std::string expected;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) expected += ',';
    expected += cells[i].second;
  }
  // The whole-line comparison is the one that proves empty cells empty and the line free of extra
  // columns.
  EXPECT_EQ(line, expected + "\n");
  // Cell by cell too, so that a failure names the column.
  std::size_t at = 0;
  // The position advances by the expected cell plus its comma, so a cell of the wrong length can
  // also make later columns fail; the first column reported is the one to look at.
  for (const auto& [column, cell] : cells) {
    EXPECT_EQ(line.compare(at, cell.size(), cell), 0) << column << " in " << line;
    at += cell.size() + 1;
  }

  // An older note's own diagnosis is the one its line shows.
  exec("UPDATE sessions SET diagnosis_code = 'F32.0', diagnosis_label = 'Depression' WHERE id = "
       "?1;",
       s.id);
  // The session now has a diagnosis of its own, which replaces both of the patient's instead of
  // joining them. The commas in the searched text tie the match to whole neighbouring cells.
  ASSERT_TRUE(
      export_sessions_csv(*db, own(), patient, out("own.csv").string(), "Alex Doe").has_value());
  EXPECT_NE(read_bytes(out("own.csv")).find(",dap,F32.0,Depression,"), std::string::npos);
}

TEST_F(ExportsTest, CsvLinesNewestFirstWithDefaultsQuotingAndFormulaGuard) {
  ScopedTimeZone zone("EST5");
  // The four sessions are created from newest to oldest recorded time, so an export sorted by
  // latest insertion would list them the other way round. This one starts at 9:30 PM local time,
  // and 3000 seconds later is 10:20 PM.
  Session a = arranged("2026-03-05 02:30:00", 3000);
  exec(
      "UPDATE sessions SET status = 'finalized', diagnosis_code = 'F41.1', "
      "diagnosis_label = 'Anxiety, generalized', note_subjective = ?2, note_objective = ?3, "
      "note_assessment = '   ' WHERE id = ?1;",
      a.id, std::string("He said \"no\", then left\nmore"), std::string("=HYPERLINK(\"x\")"));
  Session b = arranged("2026-03-04 10:00:00", 7509, "group");
  exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", b.id);
  // Without a duration the start is still shown, but the end and duration cells stay empty.
  Session c = arranged("2026-03-03 15:00:00", std::nullopt, "couples");
  Session d = arranged("2026-03-02 15:00:00", 545);
  // The blanks around the code are there to be trimmed: the expected cell is 90791. A code stored
  // on the session wins over the default of its type.
  exec("UPDATE sessions SET cpt_code = ' 90791 ' WHERE id = ?1;", d.id);

  ASSERT_TRUE(
      export_sessions_csv(*db, own(), patient, out("s.csv").string(), "-Alex, Doe").has_value());
  // The patient's name comes from the argument and goes through the same escaping as the notes, so
  // -Alex, Doe gains both apostrophe and quotes. The assessment of three blanks is kept as it is,
  // and sessions without a saved note show soap as their format.
  const std::string expected =
      "Patient,Date,Session Start,Session End,Duration,Session Type,CPT Code,Status,Note "
      "Format,Diagnosis Code,Diagnosis,Subjective,Objective,Assessment,Plan\n"
      "\"'-Alex, Doe\",2026-03-05 02:30:00Z,9:30 PM,10:20 PM,50m 00s,individual,90837,finalized,"
      "soap,F41.1,\"Anxiety, generalized\",\"He said \"\"no\"\", then left\nmore\","
      "\"'=HYPERLINK(\"\"x\"\")\",   ,\n"
      "\"'-Alex, Doe\",2026-03-04 10:00:00Z,5:00 AM,7:05 AM,2h 05m 09s,group,90853,recorded,soap,"
      ",,,,,\n"
      "\"'-Alex, Doe\",2026-03-03 15:00:00Z,10:00 AM,,,couples,90847,recording,soap,,,,,,\n"
      "\"'-Alex, Doe\",2026-03-02 15:00:00Z,10:00 AM,10:09 AM,9m 05s,individual,90791,recording,"
      "soap,,,,,,\n";
  EXPECT_EQ(read_bytes(out("s.csv")), expected);

  // The practice's own default of a type replaces the built-in one.
  exec("INSERT INTO app_config (key, value) VALUES ('cpt_default_group', ' 90849 ');");
  ASSERT_TRUE(export_sessions_csv(*db, own(), patient, out("s.csv").string(), "Alex").has_value());
  // The configured value was stored with blanks around it and appears trimmed. It applies to the
  // group session because that row has no code of its own.
  EXPECT_NE(read_bytes(out("s.csv")).find(",group,90849,recorded,"), std::string::npos);
}

// The Date, Session Start, Session End and Duration cells of the one session of a patient.
TEST_F(ExportsTest, CsvTimesAreTheDocumentedOnesAndDurationFallsBackToThem) {
  ScopedTimeZone zone("EST5");
  struct Case {
    std::string what;
    std::string source;
    std::string recorded_at;
    std::optional<std::int64_t> duration;
    std::optional<std::string> started, ended;
    std::string cells;
  };
  // Documented times come first, then for a recording its start plus its length: 14:30 UTC and
  // 3000 seconds give 9:30 to 10:20 AM. Imported audio without times keeps its 0m 45s but gets no
  // clock times. A stored duration wins over the span between the times, so 3010 seconds stays 50m
  // 10s although they lie 50 minutes apart. With no stored duration the span is used.
  const std::vector<Case> cases = {
      // Noon of the date given at import stands for "no time": no clock time is made up.
      {"imported audio, no times", "imported-recording", "2025-03-04 12:00:00", 45, std::nullopt,
       std::nullopt, "2025-03-04 12:00:00Z,,,0m 45s"},
      {"imported audio with times", "imported-recording", "2026-03-05 14:30:00", 3010,
       "2026-03-05 14:30:00", "2026-03-05 15:20:00",
       "2026-03-05 14:30:00Z,9:30 AM,10:20 AM,50m 10s"},
      // No audio: the length of the documented times.
      {"typed with times", "typed", "2026-03-05 14:30:00", std::nullopt, "2026-03-05 14:30:00",
       "2026-03-05 15:20:00", "2026-03-05 14:30:00Z,9:30 AM,10:20 AM,50m 00s"},
      // The time the notes were typed is not the time of the session.
      {"typed, no times", "typed", "2026-03-06 18:00:00", std::nullopt, std::nullopt, std::nullopt,
       "2026-03-06 18:00:00Z,,,"},
      {"imported transcript, no times", "imported-transcript", "2026-03-06 18:00:00", std::nullopt,
       std::nullopt, std::nullopt, "2026-03-06 18:00:00Z,,,"},
      // A recording's own start and length are when it was made.
      {"recorded, times derived", "recorded", "2026-03-05 14:30:00", 3000, std::nullopt,
       std::nullopt, "2026-03-05 14:30:00Z,9:30 AM,10:20 AM,50m 00s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new patient for each case keeps every file to one data line.
    const std::string id = add_patient("px" + std::to_string(++n), "P");
    Session s = create({.patient_id = id});
    exec(
        "UPDATE sessions SET source = ?2, recorded_at = ?3, duration_sec = ?4, started_at = ?5, "
        "ended_at = ?6 WHERE id = ?1;",
        s.id, c.source, c.recorded_at, c.duration, c.started, c.ended);
    const std::string file = out("times" + std::to_string(n) + ".csv").string();
    ASSERT_TRUE(export_sessions_csv(*db, own(), id, file, "P").has_value());
    const std::string csv = read_bytes(file);
    const std::string line = csv.substr(csv.find('\n') + 1);
    // The session type after the cells closes the match, so extra text in the duration cell would
    // fail too.
    EXPECT_TRUE(line.starts_with("P," + c.cells + ",individual,")) << line;
  }
}

TEST_F(ExportsTest, WriteFailuresAndArgumentsAreAnswered) {
  create();
  const auto nowhere = t.home() / "missing-folder" / "x";
  // One grant for each of the two commands below, since each uses one up. The folder does not
  // exist, so the write itself fails, and the export does not create it.
  t.grant(DialogKind::Save, nowhere);
  t.grant(DialogKind::Save, nowhere);
  Answer csv =
      t.call("cmd_export_sessions_csv",
             {{"patientId", patient}, {"filePath", nowhere.string()}, {"patientName", "Alex"}});
  EXPECT_FALSE(csv.ok);
  EXPECT_EQ(csv.value, "Failed to write CSV: No such file or directory");

  Session s = create();
  exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", s.id);
  // A session without a transcript is refused for that reason, so it needs one for the call to get
  // as far as writing.
  ASSERT_TRUE(save_transcript_text(*db, s.id, "Therapist: Hi").has_value());
  Answer transcript =
      t.call("cmd_export_session_transcript",
             {{"sessionId", s.id}, {"filePath", nowhere.string()}, {"patientName", "Alex"}});
  EXPECT_FALSE(transcript.ok);
  EXPECT_EQ(transcript.value, "Failed to write transcript: No such file or directory");

  // A missing argument is answered by name. The relative path would land in the working directory,
  // which is where the last check looks for it.
  Answer missing = t.call("cmd_export_sessions_csv", {{"patientId", patient}, {"filePath", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `patientName` for command `cmd_export_sessions_csv`: command "
            "cmd_export_sessions_csv missing required key patientName");
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(ExportsTest, TranscriptHeaderFollowsTheTimesTheSessionHas) {
  ScopedTimeZone zone("EST5");
  struct Case {
    std::string name;
    std::optional<std::int64_t> duration;
    std::optional<std::string> started, ended;
    std::string header;
  };
  // A start alone gives a "Session start" line, and a known end turns it into a "Session time"
  // range. The duration line needs a stored duration: the explicit times lie 45 minutes apart, yet
  // no duration is printed, unlike in the CSV. 02:30 UTC is 9:30 PM the evening before in EST5,
  // while the Date line carries the stored UTC day.
  const std::vector<Case> cases = {
      {"typed, no times", std::nullopt, std::nullopt, std::nullopt,
       "Patient: Alex\nDate: 2026-03-05\nSession start: 9:30 PM\n"},
      {"recorded", 3000, std::nullopt, std::nullopt,
       "Patient: Alex\nDate: 2026-03-05\nSession time: 9:30 PM \u2013 10:20 PM\nDuration: 50m "
       "00s\n"},
      {"explicit times", std::nullopt, "2026-03-05 02:30:00", "2026-03-05 03:15:00",
       "Patient: Alex\nDate: 2026-03-05\nSession time: 9:30 PM \u2013 10:15 PM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = arranged("2026-03-05 02:30:00", c.duration);
    exec(
        "UPDATE sessions SET status = 'transcribed', transcript = 'flat', started_at = ?2, "
        "ended_at = ?3, transcript_turns = ?4 WHERE id = ?1;",
        s.id, c.started, c.ended,
        std::string(R"([{"speaker":"Therapist","text":"  spaced  "},{"text":"Client: Hi"}])"));
    Answer answer =
        t.call("cmd_export_session_transcript",
               {{"sessionId", s.id}, {"filePath", saved("t.txt")}, {"patientName", "Alex"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    // The body comes from the turns, untrimmed; the flat text is not used.
    EXPECT_EQ(read_bytes(out("t.txt")), c.header + "\nTherapist:   spaced  \nClient: Hi\n");
  }
}

TEST_F(ExportsTest, TranscriptBodyFallsBackToTheTrimmedFlatText) {
  Session s = arranged("2026-03-05 02:30:00", std::nullopt);
  struct Case {
    std::optional<std::string> turns;
    std::optional<std::string> flat;
    std::optional<std::string> body;  // nothing: refused
  };
  // NULL, an empty list and text that is not JSON all count as having no turns, and the flat text
  // is used. If that is missing or only whitespace, the export is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "\n  Therapist: one\nPatient: two \n\n", "Therapist: one\nPatient: two"},
      {"[]", " said it ", "said it"},
      {"not json", "kept", "kept"},
      {"[]", " \n\t", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every round writes to the same name, so an earlier file must go first; otherwise the check
    // that a refused export leaves no file would find the old one.
    std::filesystem::remove(out("t.txt"));
    exec("UPDATE sessions SET transcript_turns = ?2, transcript = ?3 WHERE id = ?1;", s.id, c.turns,
         c.flat);
    auto exported = export_session_transcript(*db, own(), s.id, out("t.txt").string(), "Alex");
    if (c.body) {
      ASSERT_TRUE(exported.has_value()) << exported.error();
      const std::string text = read_bytes(out("t.txt"));
      // The blank line directly before the body and the single break after it show that the flat
      // text was trimmed at both ends.
      EXPECT_TRUE(text.ends_with("\n\n" + *c.body + "\n")) << text;
    } else {
      ASSERT_FALSE(exported.has_value());
      EXPECT_EQ(exported.error(), "Session has no transcript");
      EXPECT_FALSE(std::filesystem::exists(out("t.txt")));
    }
  }
  auto missing = export_session_transcript(*db, own(), "nope", out("t.txt").string(), "Alex");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");

  { db->lock()->poison(); }
  // The poisoned state outlasts the block that set it, so both exports below fail with the same
  // text. Any check that needs a working database has to come before this point.
  auto poisoned = export_session_transcript(*db, own(), s.id, out("t.txt").string(), "Alex");
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(export_sessions_csv(*db, own(), patient, out("c.csv").string(), "Alex").error(),
            "poisoned lock: another task failed inside");
  EXPECT_FALSE(std::filesystem::exists(out("c.csv")));
}


// The export files are read by billing and records systems, so their header texts and their
// columns stay the same whatever word the practice uses for the people it sees; a note's
// sections go to the column of their role (DAP's Data under Subjective, its Objective empty).
TEST_F(ExportsTest, ExportTextsAndNoteColumnsDoNotFollowTheTerminology) {
  const std::string header =
      "Patient,Date,Session Start,Session End,Duration,Session Type,CPT Code,Status,Note "
      "Format,Diagnosis Code,Diagnosis,Subjective,Objective,Assessment,Plan\n";
  // Zero-based positions in the header: Patient is 0, Note Format 8 and Plan 14.
  const std::pair<FieldRole, std::size_t> role_columns[] = {{FieldRole::Subjective, 11},
                                                            {FieldRole::Objective, 12},
                                                            {FieldRole::Assessment, 13},
                                                            {FieldRole::Plan, 14}};
  for (const std::string term : {"client", "patient"}) {
    ASSERT_TRUE(set_config_value(*db, "terminology", term).has_value());
    for (const NoteTemplate& format : builtin_note_templates()) {
      SCOPED_TRACE(term + " " + format.id);
      // The id combines term and format, so each round has a patient with exactly one session and
      // the file one data line.
      const std::string who = add_patient(term + "-" + format.id, "Alex Doe");
      Session s = create({.patient_id = who});
      exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", s.id);
      ASSERT_TRUE(save_transcript_text(*db, s.id, "Therapist: How was the week?\nPatient: Long.")
                      .has_value());
      Json answer = {{"recap", "- week"}};
      // Each field's text carries its own label, so a section that ends up in the wrong column
      // shows in the comparison.
      for (const Field& field : format.fields) answer[field.id] = field.label + " text.";
      const ParsedNoteAnswer note = parse_note_answer(format, answer.dump());
      ASSERT_TRUE(save_session_notes(*db, s.id,
                                     {note.subjective, note.objective, note.assessment, note.plan},
                                     format.id, note.recap)
                      .has_value());

      ASSERT_TRUE(export_sessions_csv(*db, own(), who, out("s.csv").string(), "Alex Doe")
                      .has_value());
      const std::string csv = read_bytes(out("s.csv"));
      ASSERT_TRUE(csv.starts_with(header)) << csv;
      std::vector<std::string> cells;
      std::string line = csv.substr(header.size());
      ASSERT_TRUE(line.ends_with('\n'));
      line.pop_back();
      // Splitting at every comma works because the texts written here contain none and so are not
      // quoted. The last piece is added before the loop ends, so an empty final cell still counts:
      // "a,," gives three cells.
      for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        cells.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      // Must stop the test on a wrong count, because the lines below index cells up to 14.
      ASSERT_EQ(cells.size(), 15u) << line;
      EXPECT_EQ(cells[8], format.id);
      for (const auto& [role, column] : role_columns) {
        // Stays empty when the format has no field of this role, which then requires an empty
        // cell.
        std::string expected;
        for (const Field& field : format.fields) {
          if (field.role == role) expected = field.label + " text.";
        }
        EXPECT_EQ(cells[column], expected) << field_role_name(role);
      }

      ASSERT_TRUE(export_session_transcript(*db, own(), s.id, out("t.txt").string(), "Alex Doe")
                      .has_value());
      const std::string text = read_bytes(out("t.txt"));
      EXPECT_TRUE(text.starts_with("Patient: Alex Doe\nDate: ")) << text;
      // The speaker word Patient is kept as stored even in the rounds where the configured term is
      // client.
      EXPECT_TRUE(text.ends_with("\n\nTherapist: How was the week?\nPatient: Long.\n")) << text;
    }
  }
}

}  // namespace
}  // namespace tess::testing
