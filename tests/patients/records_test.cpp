/*
 * Checks the life of a patient record: validating the birth date, creating, reading, listing,
 * updating, archiving and restoring. Most tests start a fresh RecordsApp, act through its commands
 * and use direct SQL either to set up states the commands would not write or to read what was
 * stored. Commands that change a record answer with the whole record or with null, and a refusal
 * answers with its message in the same value. The reading tests cover damaged columns too: bad
 * JSON falls back to a default, while a column of the wrong type fails the read.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "db/db.hpp"
#include "patients/patients.hpp"
#include "util/calendar.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

using testing::RecordsApp;

// Creates a patient through the command and answers its id.
std::string create(RecordsApp& t, Json args) {
  // The EXPECT does not stop the caller, so a failed creation yields an empty id rather than a
  // lookup in an error string.
  auto answer = t.call("create_patient", std::move(args));
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  return answer.ok ? answer.value["id"].get<std::string>() : std::string();
}

std::vector<std::string> listed_names(RecordsApp& t, bool include_archived) {
  auto answer = t.call("list_patients", {{"includeArchived", include_archived}});
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> names;
  // The names keep the order of the answer, which the sorting test relies on.
  for (const auto& p : answer.value) names.push_back(p["name"].get<std::string>());
  return names;
}

// Shape and calendar are both checked, and both failures share one message. Four, two and two
// ASCII digits are needed, so "1990-1-01" and full-width digits fail. February 29 passes in 2024
// and 2000 but not in 1900, which is divisible by 100 and not by 400.
TEST(ValidateDob, AcceptsOnlyRealCalendarDaysWrittenFourTwoTwo) {
  const struct {
    std::optional<std::string> dob;
    bool passes;
  } cases[] = {
      {std::nullopt, true},   {"1990-01-01", true},
      {"2024-02-29", true},  // a leap year
      {"2000-02-29", true},  // divisible by 400
      {"1999-12-31", true},   {"2025-02-29", false},
      {"1900-02-29", false},  // divisible by 100, not by 400
      {"1990-02-31", false},  {"1990-04-31", false},
      {"2025-13-01", false},  {"2023-13-45", false},
      {"2025-00-10", false},  {"2025-01-00", false},
      {"0000-00-00", false},  {"", false},
      {" 1990-01-01", false}, {"1990-01-01 ", false},
      {"1990-1-01", false},   {"1990-2-3", false},
      {"1990/01/01", false},  {"1990-01-011", false},
      {"19a0-01-01", false},  {"1990--01-01", false},
      {"+990-01-01", false},  {"１９９０-01-01", false},
  };
  for (const auto& c : cases) {
    auto result = validate_dob(c.dob);
    EXPECT_EQ(result.has_value(), c.passes) << c.dob.value_or("<null>");
    if (!result) {
      EXPECT_EQ(result.error(), "Date of birth must be in YYYY-MM-DD format");
    }
  }
}

// These dates are well formed, so they get past the format check and fail on the range, with a
// different message. 1900-01-01 and today are both inside it.
TEST(ValidateDob, RefusesBirthDatesBefore1900OrAfterToday) {
  const auto day = [](int days_from_today) {
    // Flooring the system clock to days gives the current UTC date, from which the offset counts
    // whole days. The offset of 3 stays in the future even if midnight passes while the test runs.
    const auto at = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                    std::chrono::days(days_from_today);
    return format_iso_date(std::chrono::year_month_day{at});
  };
  const struct {
    std::string dob;
    bool passes;
  } cases[] = {
      {"0000-01-01", false}, {"1899-12-31", false}, {"1900-01-01", true},
      {"1982-12-15", true},  {day(0), true},        {day(3), false},
      {day(400), false},     {"9999-12-31", false},
  };
  for (const auto& c : cases) {
    auto result = validate_dob(c.dob);
    EXPECT_EQ(result.has_value(), c.passes) << c.dob;
    if (!result) {
      EXPECT_EQ(result.error(), "Date of birth must be between 1900 and today.") << c.dob;
    }
  }
}

// February 29 of the leap year 2024 is stored as given, and a null date is accepted.
TEST(PatientRecords, DatesOfBirthThatTheCalendarLacksAreRefusedWithNothingWritten) {
  RecordsApp t;
  auto stored = t.call("create_patient", {{"name", "Ann"}, {"dob", "2024-02-29"}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value["dob"], "2024-02-29");
  const std::string ann = stored.value["id"];
  // Ageing the row lets the final comparison show that no refused update touched it.
  t.exec("UPDATE patients SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", ann);
  auto none = t.call("create_patient", {{"name", "Ben"}, {"dob", nullptr}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value["dob"].is_null());

  for (const char* bad : {"2025-02-29", "2025-13-01", "1990-02-31", "2025-00-10", "1990-2-3", ""}) {
    SCOPED_TRACE(bad);
    auto refused = t.call("create_patient", {{"name", "Cy"}, {"dob", bad}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Date of birth must be in YYYY-MM-DD format");
    // An update is refused the same way and leaves the record as it was, notes included.
    auto unchanged =
        t.call("update_patient", {{"id", ann}, {"name", "Changed"}, {"dob", bad}, {"notes", "x"}});
    EXPECT_FALSE(unchanged.ok);
    EXPECT_EQ(unchanged.value, "Date of birth must be in YYYY-MM-DD format");
  }
  // Ann and Ben alone: none of the refused creations left a row behind.
  EXPECT_EQ(t.value<std::int64_t>("SELECT COUNT(*) FROM patients"), 2);
  // One joined string compares four columns at once. In SQL, joining NULL to text gives NULL, so
  // the empty notes need COALESCE or the whole result would vanish.
  EXPECT_EQ(t.value<std::string>("SELECT name || '|' || dob || '|' || updated_at || '|' || "
                                 "COALESCE(notes, 'none') FROM patients WHERE id = ?1",
                                 ann),
            "Ann|2024-02-29|2000-01-01 00:00:00|none");
}

// Trimming covers more than ASCII: the no-break space U+00A0 and the ideographic space U+3000 go,
// while the space inside "Zoë Lee" stays.
TEST(PatientRecords, NameIsTrimmedOfUnicodeSpaceAndCheckedBeforeTheDate) {
  RecordsApp t;
  const struct {
    std::string given;
    std::string stored;
  } trimmed[] = {{"  Ann  ", "Ann"}, {"\u00a0\tZoë Lee\u3000\n", "Zoë Lee"}};
  for (const auto& c : trimmed) {
    auto answer = t.call("create_patient", {{"name", c.given}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["name"], c.stored);
  }
  // Name and date are both bad here, so the message shows which check comes first.
  auto blank = t.call("create_patient", {{"name", " \u2003 "}, {"dob", "bad"}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "Patient name cannot be empty");

  const std::string id = create(t, {{"name", "Dee"}});
  auto update = t.call("update_patient", {{"id", id}, {"name", "  "}, {"dob", "x"}});
  EXPECT_EQ(update.value, "Patient name cannot be empty");
}

// The keys are compared as a list, so adding, dropping or moving one in the record fails this
// test.
TEST(PatientRecords, NewPatientRecordHasEveryKeyInOrderWithItsDefaults) {
  RecordsApp t;
  auto answer =
      t.call("create_patient", {{"name", "Ann"}, {"notes", "intake"}, {"pronouns", "they/them"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // A reference into answer, which therefore has to outlive every use of p below.
  const Json& p = answer.value;
  std::vector<std::string> keys;
  for (const auto& [key, _] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "name", "dob", "notes", "created_at", "updated_at", "archived_at",
                "case_overview", "modality", "pronouns", "note_format", "default_session_setting",
                "diagnoses", "auto_stop_minutes", "note_prompt", "export_header_fields",
                "treatment_goals", "pending_note_count", "unreviewed_note_count"}));
  // The id has the text form of a UUID: 32 hex digits and 4 hyphens make 36 characters, and index
  // 14 holds the version digit, 4 for a random one.
  EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(p["id"].get<std::string>()[14], '4');
  EXPECT_EQ(p["notes"], "intake");
  EXPECT_EQ(p["pronouns"], "they/them");
  EXPECT_EQ(p["modality"], "integrative");  // the setting seeded by the migrations
  EXPECT_EQ(p["diagnoses"], Json::array());
  EXPECT_TRUE(p["export_header_fields"].is_null());
  EXPECT_TRUE(p["auto_stop_minutes"].is_null());
  EXPECT_TRUE(p["archived_at"].is_null());
  EXPECT_EQ(p["pending_note_count"], 0);
  EXPECT_EQ(p["unreviewed_note_count"], 0);
  // Both times must come from the same moment, so that an untouched record can be recognised.
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  // Reading the patient back gives the same record as the creation answered, key for key.
  EXPECT_EQ(t.call("get_patient", {{"id", p["id"]}}).value, p);
}

// With the setting deleted, creation falls back to integrative. Patient B takes cbt from the
// setting and keeps it when the setting moves on to dbt, so a later change affects new patients
// alone.
TEST(PatientRecords, ModalityIsCopiedFromTheSettingAtCreationOnly) {
  RecordsApp t;
  ASSERT_TRUE(delete_config_value(t.db(), "therapy_modality"));
  EXPECT_EQ(t.call("create_patient", {{"name", "A"}}).value["modality"], "integrative");
  ASSERT_TRUE(set_config_value(t.db(), "therapy_modality", "cbt"));
  const std::string id = create(t, {{"name", "B"}});
  ASSERT_TRUE(set_config_value(t.db(), "therapy_modality", "dbt"));
  EXPECT_EQ(t.call("get_patient", {{"id", id}}).value["modality"], "cbt");
}

// Upper-case letters have smaller byte values than lower-case ones (B is 66, a is 97), so Bob and
// Carl come before alice.
TEST(PatientRecords, ListsInByteOrderOfNameAndFiltersArchived) {
  RecordsApp t;
  create(t, {{"name", "alice"}});
  create(t, {{"name", "Bob"}});
  const std::string carl = create(t, {{"name", "Carl"}});
  ASSERT_TRUE(t.call("archive_patient", {{"id", carl}}).ok);
  EXPECT_EQ(listed_names(t, false), (std::vector<std::string>{"Bob", "alice"}));
  EXPECT_EQ(listed_names(t, true), (std::vector<std::string>{"Bob", "Carl", "alice"}));
  EXPECT_FALSE(t.call("get_patient", {{"id", carl}}).value["archived_at"].is_null());
}

// Ann's two transcribed sessions are pending. Her notes-ready session has no review time and
// counts as unreviewed, while the finalized one has been reviewed and does not. A recorded session
// counts in neither. Ben's finalized session without a review time counts for him alone.
TEST(PatientRecords, CountsPendingAndUnreviewedNotesOfThePatientsSessions) {
  RecordsApp t;
  const std::string id = create(t, {{"name", "Ann"}});
  const std::string other = create(t, {{"name", "Ben"}});
  const struct {
    const std::string* patient;
    const char* status;
    std::optional<std::string> reviewed_at;
  } sessions[] = {
      {&id, "transcribed", std::nullopt}, {&id, "transcribed", std::nullopt},
      {&id, "notes-ready", std::nullopt}, {&id, "finalized", "2025-01-02 03:04:05"},
      {&id, "recorded", std::nullopt},    {&other, "finalized", std::nullopt},
  };
  int n = 0;
  for (const auto& s : sessions) {
    t.exec(
        "INSERT INTO sessions (id, patient_id, status, note_reviewed_at) VALUES (?1, ?2, ?3, ?4)",
        "s" + std::to_string(n++), *s.patient, s.status, s.reviewed_at);
  }
  auto p = t.call("get_patient", {{"id", id}}).value;
  EXPECT_EQ(p["pending_note_count"], 2);
  EXPECT_EQ(p["unreviewed_note_count"], 1);
  auto listed = t.call("list_patients", {{"includeArchived", false}}).value;
  // The list is sorted by name, so Ann is at 0 and Ben at 1.
  EXPECT_EQ(listed[1]["name"], "Ben");
  EXPECT_EQ(listed[1]["pending_note_count"], 0);
  EXPECT_EQ(listed[1]["unreviewed_note_count"], 1);
}

// The list's two counts run once per patient; read from the table they would load every session
// row, transcripts included, and the list would grow with the years of sessions behind it.
TEST(PatientRecords, TheListsCountsReadTheSessionsIndexAlone) {
  RecordsApp t;
  // SQLite describes each step of the plan in column 3 of its row. The statement is built from the
  // same PATIENT_SELECT text, so a change to that query is tested here as well.
  auto plan = t.db().with([](SqlConnection& c) {
    return c.query_map("EXPLAIN QUERY PLAN " + std::string(PATIENT_SELECT) + " ORDER BY name;",
                       [](const SqlStatement& row) { return row.get<std::string>(3); });
  });
  ASSERT_TRUE(plan.has_value()) << plan.error();
  int counts = 0;
  for (const auto& step : *plan) {
    if (step.find("sessions") == std::string::npos) continue;
    // COVERING means that the index holds every column the step needs, so the table rows are not
    // read.
    EXPECT_NE(step.find("USING COVERING INDEX idx_sessions_patient_status"), std::string::npos)
        << step;
    ++counts;
  }
  // Without this count the loop would pass when no step mentions sessions at all.
  EXPECT_EQ(counts, 2);
}

// The diagnoses are read as a whole: one malformed entry, a repeated code key or text after the
// closing bracket turns the list into [], not into a shorter list. Surrounding blanks, the
// two-element array form and unknown keys are accepted, even when the unknown value itself repeats
// a key.
TEST(PatientRecords, MalformedStoredDiagnosesAndHeaderFieldsStillRead) {
  RecordsApp t;
  const std::string id = create(t, {{"name", "Ann"}});
  const Json f41 = Json::array({{{"code", "F41.1"}, {"label", "GAD"}}});
  const struct {
    std::optional<std::string> stored;
    Json read;
  } diagnoses[] = {
      {std::nullopt, Json::array()},
      {"not json", Json::array()},
      {"", Json::array()},
      {R"({"code":"F41.1","label":"GAD"})", Json::array()},
      {R"([{"code":"F41.1"}])", Json::array()},
      {R"([{"code":"F41.1","label":7}])", Json::array()},
      {R"([{"code":"X","label":"GAD","code":"F41.1"}])", Json::array()},
      {R"([["F41.1"]])", Json::array()},
      {R"([null])", Json::array()},
      {R"([{"code":"F41.1","label":"GAD"}] x)", Json::array()},
      {" \r\n\t[[\"F41.1\",\"GAD\"]]\n ", f41},
      {R"([{"label":"GAD","code":"F41.1","note":{"a":1,"a":2}}])", f41},
  };
  for (const auto& c : diagnoses) {
    t.exec("UPDATE patients SET diagnoses = ?1 WHERE id = ?2", c.stored, id);
    auto answer = t.call("get_patient", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["diagnoses"], c.read) << c.stored.value_or("<NULL>");
  }
  // Here malformed text reads as null, not as [], which stays a valid choice of no fields.
  const struct {
    std::string stored;
    Json read;
  } headers[] = {
      {"[1,2]", nullptr},
      {"not json", nullptr},
      {"[]", Json::array()},
      // The known ids once each, in the fixed order of the export header.
      {R"(["office","bogus","client","office"])", Json::array({"client", "office"})},
  };
  for (const auto& c : headers) {
    t.exec("UPDATE patients SET export_header_fields = ?1 WHERE id = ?2", c.stored, id);
    EXPECT_EQ(t.call("get_patient", {{"id", id}}).value["export_header_fields"], c.read)
        << c.stored;
  }
}

TEST(PatientRecords, ColumnOfTheWrongTypeFailsTheReadWithItsText) {
  RecordsApp t;
  const std::string id = create(t, {{"name", "Ann"}});
  // SQLite keeps text that does not look like a number even in an integer column, so the wrong
  // type can be planted with a plain UPDATE.
  t.exec("UPDATE patients SET auto_stop_minutes = 'soon' WHERE id = ?1", id);
  // The index counts from 0 in the order of the selected columns, so it changes when a column is
  // inserted before auto_stop_minutes.
  const std::string text = "Invalid column type Text at index: 13, name: auto_stop_minutes";
  EXPECT_EQ(t.call("get_patient", {{"id", id}}).value, text);
  // One unreadable row fails the whole list rather than being left out of it.
  EXPECT_EQ(t.call("list_patients", {{"includeArchived", true}}).value, text);
  // This is a proper integer for SQLite but lies above 2147483647, the largest 32-bit signed
  // value, so it fails with the range message.
  t.exec("UPDATE patients SET auto_stop_minutes = 3000000000 WHERE id = ?1", id);
  EXPECT_EQ(t.call("get_patient", {{"id", id}}).value,
            "Integer 3000000000 out of range at index 13");
}

TEST(PatientRecords, GetAnswersNullForAnUnknownId) {
  RecordsApp t;
  auto answer = t.call("get_patient", {{"id", "nobody"}});
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
}

// An update replaces the record's editable fields and does not merge: dob and pronouns are left
// out and notes is null, and all three end up null. A caller has to send back the values it wants
// to keep.
TEST(PatientRecords, UpdateReplacesAllFieldsOfActivePatientsOnly) {
  RecordsApp t;
  const std::string id =
      create(t, {{"name", "Ann"}, {"dob", "1990-01-01"}, {"notes", "n"}, {"pronouns", "she/her"}});
  t.exec("UPDATE patients SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
  auto updated = t.call("update_patient", {{"id", id}, {"name", " Anne "}, {"notes", nullptr}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value["name"], "Anne");
  EXPECT_TRUE(updated.value["dob"].is_null());
  EXPECT_TRUE(updated.value["notes"].is_null());
  EXPECT_TRUE(updated.value["pronouns"].is_null());
  EXPECT_NE(updated.value["updated_at"], "2000-01-01 00:00:00");

  ASSERT_TRUE(t.call("archive_patient", {{"id", id}}).ok);
  // An archived patient and an unknown one get the same message, so the answer does not tell them
  // apart.
  for (const auto& target : {id, std::string("nobody")}) {
    auto refused = t.call("update_patient", {{"id", target}, {"name", "Changed"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Patient not found or is archived");
  }
  EXPECT_EQ(t.value<std::string>("SELECT name FROM patients WHERE id = ?1", id), "Anne");
}

// The steps share one patient and build on each other, so their order matters: a new patient can't
// be restored, the first archiving works, the second is refused, and then restoring works.
TEST(PatientRecords, ArchiveAndUnarchiveRefuseTheWrongState) {
  RecordsApp t;
  const std::string id = create(t, {{"name", "Ann"}});
  t.exec("UPDATE patients SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
  const struct {
    const char* command;
    std::string id;
    std::optional<std::string> error;  // nothing: answers null
  } steps[] = {
      {"unarchive_patient", id, "Patient not found or is not archived"},
      {"archive_patient", id, std::nullopt},
      {"archive_patient", id, "Patient not found or already archived"},
      {"unarchive_patient", id, std::nullopt},
      {"archive_patient", "nobody", "Patient not found or already archived"},
      {"unarchive_patient", "nobody", "Patient not found or is not archived"},
  };
  for (const auto& s : steps) {
    auto answer = t.call(s.command, {{"id", s.id}});
    EXPECT_EQ(answer.ok, !s.error) << s.command;
    EXPECT_EQ(answer.value, s.error ? Json(*s.error) : Json(nullptr)) << s.command;
    if (std::string_view(s.command) == "archive_patient" && !s.error) {
      // Archiving leaves updated_at alone; restoring moves it.
      EXPECT_EQ(t.value<std::string>("SELECT updated_at FROM patients WHERE id = ?1", id),
                "2000-01-01 00:00:00");
    }
  }
  // Restoring is the step that moved updated_at, since it was still the old time after archiving.
  EXPECT_NE(t.value<std::string>("SELECT updated_at FROM patients WHERE id = ?1", id),
            "2000-01-01 00:00:00");
  // Restoring clears archived_at to NULL, the state of a patient who was never archived.
  EXPECT_FALSE(t.value<std::string>("SELECT archived_at FROM patients WHERE id = ?1", id));
}

TEST(PatientRecords, PoisonedDatabaseLockAnswersItsText) {
  RecordsApp t;
  // An exception that leaves the callback while the database is held marks the lock as poisoned.
  // It also passes through with(), so it is caught here to let the test go on.
  try {
    (void)t.db().with([](SqlConnection&) -> std::expected<void, std::string> {
      throw std::runtime_error("holder failed");
    });
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"create_patient", "list_patients"}) {
    // One set of arguments serves both commands. Each must answer with the lock's message instead
    // of throwing or using the database.
    auto answer = t.call(command, {{"name", "Ann"}, {"includeArchived", true}});
    EXPECT_EQ(answer.value, "poisoned lock: another task failed inside") << command;
  }
}

}  // namespace
}  // namespace tess
