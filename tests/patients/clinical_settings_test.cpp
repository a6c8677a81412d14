/*
 * Sends clinical field changes to one patient and checks both the answer and the stored row. The
 * fixture creates that patient for each test; a typical test then puts a known value in the row by
 * SQL, sends a command through t_.call and reads the column back by SQL, past the commands' own
 * decoding. Whether a write happened is judged by updated_at, so it has to be aged before the
 * command runs. Refused input must leave the column as it was.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "patients/patients.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

using testing::RecordsApp;

// No write made during a test can produce this time, so an updated_at that differs from it proves
// the row was written.
constexpr const char* kOld = "2000-01-01 00:00:00";

class ClinicalSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest skips the test body when an ASSERT fails in SetUp, so no test runs with an empty id_.
    auto created = t_.call("create_patient", {{"name", "Ann"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
  }
  // Call this right before the command under test. The timestamps count whole seconds, so a
  // command run within the second of the last write could otherwise seem to leave updated_at
  // alone.
  void age_updated_at() { t_.exec("UPDATE patients SET updated_at = ?1 WHERE id = ?2", kOld, id_); }
  // A placeholder can bind a value but not a column name, hence the joined SQL. A NULL column
  // gives an empty optional, which keeps it apart from an empty string.
  std::optional<std::string> column_text(const std::string& column) {
    return t_.value<std::string>("SELECT " + column + " FROM patients WHERE id = ?1", id_);
  }
  std::optional<std::int64_t> column_int(const std::string& column) {
    return t_.value<std::int64_t>("SELECT " + column + " FROM patients WHERE id = ?1", id_);
  }

  RecordsApp t_;
  std::string id_;
};

// The string is split at commas and each piece is trimmed for the check alone, so "cbt , dbt"
// passes and keeps its spaces in the column. Repeats pass, case counts, and an empty piece is
// refused wherever it stands. The error names the first bad piece, trimmed: "cbt, foo ,bar"
// reports foo.
TEST_F(ClinicalSettings, ModalityPiecesAreCheckedTrimmedAndStoredAsReceived) {
  const struct {
    std::string given;
    std::optional<std::string> error;  // nothing: stored exactly as given
  } cases[] = {
      {"cbt,dbt", std::nullopt},          {"cbt , dbt", std::nullopt},
      {"emdr,emdr", std::nullopt},        {" person-centered ", std::nullopt},
      {"CBT", "Invalid modality: CBT"},   {"", "Invalid modality: "},
      {"cbt,", "Invalid modality: "},     {",cbt", "Invalid modality: "},
      {"cbt,,dbt", "Invalid modality: "}, {"cbt, foo ,bar", "Invalid modality: foo"},
  };
  for (const auto& c : cases) {
    // Without this reset, a value accepted in the previous case would still be there and a refusal
    // could not be seen to preserve anything.
    t_.exec("UPDATE patients SET modality = 'integrative' WHERE id = ?1", id_);
    auto answer = t_.call("cmd_set_patient_modality", {{"patientId", id_}, {"modality", c.given}});
    EXPECT_EQ(answer.value, c.error ? Json(*c.error) : Json(nullptr)) << c.given;
    EXPECT_EQ(column_text("modality"), c.error ? "integrative" : c.given) << c.given;
  }
}

// The prompt and goals are trimmed, and a blank result becomes NULL. Format and setting must match
// exactly, so " soap" is refused with its space still in the message. Minutes run from 0 to
// 2147483647; one more, 2147483648, fails while the arguments are decoded and so gets a different
// message from -1.
TEST_F(ClinicalSettings, EachSetterShapesItsValueAndMovesUpdatedAt) {
  const struct {
    const char* command;
    const char* column;
    Json args;    // besides patientId
    Json stored;  // the column afterwards (null for NULL), when accepted
    std::optional<std::string> error;
  } cases[] = {
      {"cmd_set_patient_note_format", "note_format", {{"format", "dap"}}, "dap", {}},
      {"cmd_set_patient_note_format", "note_format", {{"format", nullptr}}, nullptr, {}},
      {"cmd_set_patient_note_format", "note_format", Json::object(), nullptr, {}},
      {"cmd_set_patient_note_format",
       "note_format",
       {{"format", "SOAP"}},
       {},
       "Invalid note format: SOAP"},
      {"cmd_set_patient_note_format",
       "note_format",
       {{"format", " soap"}},
       {},
       "Invalid note format:  soap"},
      {"cmd_set_patient_note_prompt",
       "note_prompt",
       {{"prompt", "  use quotes  "}},
       "use quotes",
       {}},
      {"cmd_set_patient_note_prompt", "note_prompt", {{"prompt", " \n\u00a0"}}, nullptr, {}},
      {"cmd_set_patient_treatment_goals",
       "treatment_goals",
       {{"goals", "\n- sleep\n- work \n"}},
       "- sleep\n- work",
       {}},
      {"cmd_set_patient_treatment_goals", "treatment_goals", {{"goals", "   "}}, nullptr, {}},
      {"cmd_set_patient_default_session_setting",
       "default_session_setting",
       {{"setting", "telehealth"}},
       "telehealth",
       {}},
      {"cmd_set_patient_default_session_setting",
       "default_session_setting",
       {{"setting", nullptr}},
       nullptr,
       {}},
      {"cmd_set_patient_default_session_setting",
       "default_session_setting",
       {{"setting", "Telehealth"}},
       {},
       "Invalid session setting: Telehealth"},
      {"cmd_set_patient_auto_stop_minutes", "auto_stop_minutes", {{"minutes", 0}}, 0, {}},
      {"cmd_set_patient_auto_stop_minutes",
       "auto_stop_minutes",
       {{"minutes", 2147483647}},
       2147483647,
       {}},
      {"cmd_set_patient_auto_stop_minutes",
       "auto_stop_minutes",
       {{"minutes", nullptr}},
       nullptr,
       {}},
      {"cmd_set_patient_auto_stop_minutes",
       "auto_stop_minutes",
       {{"minutes", -1}},
       {},
       "auto_stop_minutes must be non-negative"},
      {"cmd_set_patient_auto_stop_minutes",
       "auto_stop_minutes",
       {{"minutes", 1.5}},
       {},
       "invalid args `minutes` for command `cmd_set_patient_auto_stop_minutes`: invalid type: "
       "floating point `1.5`, expected a signed integer"},
      {"cmd_set_patient_auto_stop_minutes",
       "auto_stop_minutes",
       {{"minutes", 2147483648}},
       {},
       "invalid args `minutes` for command `cmd_set_patient_auto_stop_minutes`: invalid value: "
       "integer `2147483648`, expected a signed integer"},
  };
  for (const auto& c : cases) {
    const bool integer = std::string_view(c.column) == "auto_stop_minutes";
    // A value the column's check allows, so a refusal can be seen to leave it alone.
    const std::string before =
        std::string_view(c.column) == "default_session_setting" ? "in-person" : "untouched";
    // The starting value differs from everything the accepted cases store: 7 is neither 0 nor
    // 2147483647, and in-person is not telehealth. A setter that did nothing would be noticed
    // below.
    t_.exec(std::string("UPDATE patients SET ") + c.column + " = ?1 WHERE id = ?2",
            integer ? SqlValue(std::int64_t{7}) : SqlValue(before), id_);
    age_updated_at();
    Json args = c.args;
    args["patientId"] = id_;
    auto answer = t_.call(c.command, args);
    const std::string label = std::string(c.command) + " " + c.args.dump();
    if (c.error) {
      EXPECT_FALSE(answer.ok) << label;
      EXPECT_EQ(answer.value, *c.error) << label;
      EXPECT_EQ(column_text("updated_at"), kOld) << label;
      if (integer) {
        EXPECT_EQ(column_int(c.column), 7) << label;
      } else {
        EXPECT_EQ(column_text(c.column), before) << label;
      }
      continue;
    }
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << label << answer.value.dump();
    EXPECT_NE(column_text("updated_at"), kOld) << label;
    // NULL has no value in either type, so the text reader serves for the minutes column too.
    if (c.stored.is_null()) {
      EXPECT_FALSE(column_text(c.column)) << label;
    } else if (integer) {
      EXPECT_EQ(column_int(c.column), c.stored.get<std::int64_t>()) << label;
    } else {
      EXPECT_EQ(column_text(c.column), c.stored.get<std::string>()) << label;
    }
  }
}

// For these setters an unknown id is no error: a good value answers null as if it had been stored.
// A bad value still gets its own message, so the value check does not depend on the patient being
// there.
TEST_F(ClinicalSettings, UnknownPatientSucceedsWithAGoodValueAndFailsWithABadOne) {
  const struct {
    const char* command;
    Json good;
    Json bad;
    const char* error;
  } cases[] = {
      {"cmd_set_patient_modality",
       {{"modality", "cbt"}},
       {{"modality", "x"}},
       "Invalid modality: x"},
      {"cmd_set_patient_note_format",
       {{"format", "dap"}},
       {{"format", "x"}},
       "Invalid note format: x"},
      {"cmd_set_patient_note_prompt", {{"prompt", "p"}}, {}, nullptr},
      {"cmd_set_patient_treatment_goals", {{"goals", "g"}}, {}, nullptr},
      {"cmd_set_patient_default_session_setting",
       {{"setting", "in-person"}},
       {{"setting", "x"}},
       "Invalid session setting: x"},
      {"cmd_set_patient_auto_stop_minutes",
       {{"minutes", 5}},
       {{"minutes", -5}},
       "auto_stop_minutes must be non-negative"},
  };
  for (const auto& c : cases) {
    Json good = c.good;
    good["patientId"] = "nobody";
    auto answer = t_.call(c.command, good);
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << c.command << answer.value.dump();
    if (c.error == nullptr) continue;
    Json bad = c.bad;
    bad["patientId"] = "nobody";
    EXPECT_EQ(t_.call(c.command, bad).value, c.error) << c.command;
  }
  // A setter that inserted a row for the unknown id would raise this to 2.
  EXPECT_EQ(t_.value<std::int64_t>("SELECT COUNT(*) FROM patients"), 1);
}

// A new patient already has the modality integrative, so the command writes the same value again,
// and to an archived row.
TEST_F(ClinicalSettings, ArchivedPatientAndUnchangedValueStillMoveUpdatedAt) {
  ASSERT_TRUE(t_.call("archive_patient", {{"id", id_}}).ok);
  age_updated_at();
  auto answer =
      t_.call("cmd_set_patient_modality", {{"patientId", id_}, {"modality", "integrative"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_NE(column_text("updated_at"), kOld);
}

TEST_F(ClinicalSettings, DiagnosesAreStoredCompactAndAnsweredWithThePatient) {
  age_updated_at();
  // A diagnosis may come as an object, whose unknown key x is dropped, or as a two-element array
  // read by position. The space in " F32.0" is kept, and an empty label is allowed.
  const Json list = Json::array({{{"code", "F41.1"}, {"label", "Anxiété \"générale\""}, {"x", 1}},
                                 Json::array({" F32.0", ""})});
  auto answer = t_.call("cmd_set_patient_diagnoses", {{"patientId", id_}, {"diagnoses", list}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Comparing text rather than parsed JSON pins the stored form: code before label, no spaces
  // between tokens, é unescaped.
  EXPECT_EQ(column_text("diagnoses"),
            R"([{"code":"F41.1","label":"Anxiété \"générale\""},{"code":" F32.0","label":""}])");
  EXPECT_EQ(
      answer.value["diagnoses"],
      Json::parse(
          R"([{"code":"F41.1","label":"Anxiété \"générale\""},{"code":" F32.0","label":""}])"));
  EXPECT_EQ(answer.value["name"], "Ann");
  EXPECT_NE(answer.value["updated_at"], kOld);

  auto cleared =
      t_.call("cmd_set_patient_diagnoses", {{"patientId", id_}, {"diagnoses", Json::array()}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value["diagnoses"], Json::array());
  // An empty list is stored as NULL, although the answer shows it as [].
  EXPECT_FALSE(column_text("diagnoses"));
}

// The unknown patient shows the order of the checks: with an empty code it gets the code error,
// and with a good code "Patient not found". One bad entry refuses the whole list, as when F1 is
// followed by a code of blanks.
TEST_F(ClinicalSettings, DiagnosesRefusalsLeaveTheStoredListAlone) {
  const std::string stored = R"([{"code":"F41.1","label":"GAD"}])";
  t_.exec("UPDATE patients SET diagnoses = ?1 WHERE id = ?2", stored, id_);
  const std::string arg_error =
      "invalid args `diagnoses` for command `cmd_set_patient_diagnoses`: ";
  const struct {
    std::string patient;
    Json diagnoses;
    std::string error;
  } cases[] = {
      {id_, Json::array({{{"code", "F1"}, {"label", ""}}, {{"code", " \t"}, {"label", "x"}}}),
       "Diagnosis code cannot be empty"},
      {"nobody", Json::array({{{"code", ""}, {"label", "x"}}}), "Diagnosis code cannot be empty"},
      {"nobody", Json::array({{{"code", "F1"}, {"label", "x"}}}), "Patient not found"},
      {id_, Json::array({{{"code", "F1"}}}), arg_error + "missing field `label`"},
      {id_, Json::array({Json::object()}), arg_error + "missing field `code`"},
      {id_, Json::array({{{"code", 5}, {"label", "x"}}}),
       arg_error + "invalid type: integer `5`, expected a string"},
      {id_, Json::array({Json::array({"F1", "x", "y"})}),
       arg_error + "invalid length 3, expected struct Diagnosis with 2 elements"},
      {id_, Json::array({"F1"}),
       arg_error + "invalid type: string \"F1\", expected struct Diagnosis"},
      {id_, "F1", arg_error + "invalid type: string \"F1\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto answer = t_.call("cmd_set_patient_diagnoses",
                          {{"patientId", c.patient}, {"diagnoses", c.diagnoses}});
    EXPECT_FALSE(answer.ok) << c.diagnoses.dump();
    EXPECT_EQ(answer.value, c.error) << c.diagnoses.dump();
    EXPECT_EQ(column_text("diagnoses"), stored);
  }
}

// Unlike the prompt and goals, this text is not trimmed: its leading spaces and line break survive
// in the column and in get_patient. The function is called directly on the database.
TEST_F(ClinicalSettings, CaseOverviewIsStoredAsGivenAndUnknownIdsSucceed) {
  age_updated_at();
  ASSERT_TRUE(set_patient_case_overview(t_.db(), id_, "  Overview\n"));
  EXPECT_EQ(column_text("case_overview"), "  Overview\n");
  EXPECT_NE(column_text("updated_at"), kOld);
  EXPECT_TRUE(set_patient_case_overview(t_.db(), "nobody", "x"));
  EXPECT_EQ(t_.call("get_patient", {{"id", id_}}).value["case_overview"], "  Overview\n");
}

}  // namespace
}  // namespace tess
