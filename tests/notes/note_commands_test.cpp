// Saving, finalizing and reopening a note, and the note settings, through the command table.
#include "notes/note_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/services_app.hpp"
#include "notes/note_queue_fixture.hpp"

namespace tess::testing {
namespace {

using ::testing::ElementsAre;

class NoteCommandsTest : public NoteQueueTest {
 protected:
  // Empty on success, so comparing it with a refusal text also fails when a command wrongly
  // succeeds.
  std::string error_of(const Answer& answer) {
    return answer.ok ? "" : answer.value.get<std::string>();
  }
  // Returns the saved session, or the error text as a JSON string, so one comparison serves both
  // outcomes. The curly quotes in the subjective text are there to show what a save does to them.
  // changed may also be null.
  Json save(const std::string& session, const std::string& format, Json changed) {
    Json args = {{"sessionId", session}, {"subjective", "S \u201cquoted\u201d"},
                 {"objective", "O"},     {"assessment", "A"},
                 {"plan", "P"},          {"noteFormat", format},
                 {"recap", "R"},         {"changedFields", std::move(changed)}};
    auto answer = call("cmd_save_notes", args);
    return answer.ok ? answer.value : Json(answer.value.get<std::string>());
  }
  // A column name cannot be bound as a parameter, so it is joined into the SQL; pass only
  // literals. A NULL column reads as nullopt.
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    return records_.value<std::string>("SELECT " + name + " FROM sessions WHERE id = ?1;", id);
  }
};

TEST_F(NoteCommandsTest, SaveStoresTheNoteAndMarksOnlyTheTemplatesChangedFieldsAsEdited) {
  add_session("s1", "transcribed", "t", "2026-01-01 09:00:00");
  add_session("s-final", "finalized", "t", "2026-01-01 09:00:00");
  // Format names are case-sensitive, and an unknown one is refused before the row is touched: the
  // status stays as it was.
  EXPECT_EQ(save("s1", "SOAP", Json::array()), "Unknown note format 'SOAP'");
  EXPECT_EQ(column("s1", "status"), "transcribed");
  // A finalized note has to be reopened before it can be saved again.
  EXPECT_EQ(save("s-final", "soap", Json::array()),
            "Session not found or not in a state that allows note editing");

  // The save itself moves a transcribed session on to notes-ready.
  const Json saved = save("s1", "soap", Json::array());
  EXPECT_EQ(saved["status"], "notes-ready");
  // Curly quotes are stored as straight ones.
  EXPECT_EQ(saved["note_subjective"], "S \"quoted\"");
  // With no changed field, no provenance is written and the column stays NULL rather than becoming
  // an empty map.
  EXPECT_EQ(column("s1", "note_field_meta"), std::nullopt);

  // Gives the next save an existing entry for a field it does not change.
  exec("UPDATE sessions SET note_field_meta = ?1 WHERE id = 's1';",
       std::string(R"({"subjective":{"source":"render","at":5,"prompt_version":"v"}})"));
  // "nope" is no field of the soap template and is dropped, and the repeated "plan" counts once.
  // With the subjective entry from before, that makes two.
  save("s1", "soap", Json::array({"plan", "nope", "plan"}));
  const auto meta = Json::parse(column("s1", "note_field_meta").value_or("null"));
  ASSERT_TRUE(meta.is_object());
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta["subjective"].dump(), R"({"source":"render","at":5,"prompt_version":"v"})");
  EXPECT_EQ(meta["plan"]["source"], "edited");
  // The key is left out, not written as null.
  EXPECT_FALSE(meta["plan"].contains("prompt_version"));
  EXPECT_GT(meta["plan"]["at"].get<std::int64_t>(), 1700000000);
  // Written compact, keys in ascending order.
  EXPECT_TRUE(column("s1", "note_field_meta")->starts_with(R"({"plan":{"source":"edited","at":)"));

  // An empty list leaves even unreadable provenance as it is; a real change replaces it.
  exec("UPDATE sessions SET note_field_meta = 'not json' WHERE id = 's1';");
  save("s1", "soap", Json::array());
  EXPECT_EQ(column("s1", "note_field_meta"), "not json");
  // A null list counts as an empty one, even when the save changes the format.
  save("s1", "dap", Json(nullptr));
  EXPECT_EQ(column("s1", "note_field_meta"), "not json");
  // "data" is a field of the dap template. The old text cannot be merged, so the new map holds
  // this entry alone.
  save("s1", "dap", Json::array({"data"}));
  EXPECT_EQ(Json::parse(*column("s1", "note_field_meta")).size(), 1u);
}

// The rows, in order: no source, no time, a repeated key, an array in place of the map, a
// fractional time, and an entry that is not an object.
TEST(FieldMetaMap, AnEntryThatDoesNotReadMakesTheWholeMapUnreadable) {
  for (const char* bad : {R"({"plan":{"at":1}})", R"({"plan":{"source":"edited"}})",
                          R"({"plan":{"source":"edited","at":1,"at":2}})", R"([1])",
                          R"({"plan":{"source":"edited","at":1.5}})", R"({"plan":3})"}) {
    EXPECT_FALSE(read_field_meta_map(bad).has_value()) << bad;
  }
  // A null prompt_version reads as absent and an unknown key is ignored, so neither appears when
  // the entry is written out again.
  auto read = read_field_meta_map(R"({"b":{"source":"edited","at":1,"prompt_version":null,"x":0}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("b").dump(), R"({"source":"edited","at":1})");
}

// No retention policy is set here, and the defaults delete both the audio and the transcript.
TEST_F(NoteCommandsTest, FinalizeAppliesTheRetentionDefaultsAndStartsTheCaseOverview) {
  CapturedLog log;
  add_session("s1", "notes-ready", "Therapist: hello", "2026-01-01 09:00:00");
  // A real file under the data directory, which the relative audio_path is resolved against, so
  // that its deletion can be seen on disk.
  const auto audio = records_.data_dir() / "recordings" / "s1.m4a";
  std::filesystem::create_directories(audio.parent_path());
  std::ofstream(audio) << "audio";
  exec("UPDATE sessions SET audio_path = 'recordings/s1.m4a' WHERE id = 's1';");

  // A missing session and one in the wrong state get the same sentence, as the second finalize
  // below shows.
  EXPECT_EQ(error_of(call("cmd_finalize_notes", {{"sessionId", "s-missing"}})),
            "Session not found or notes not ready to finalize");
  auto answer = call("cmd_finalize_notes", {{"sessionId", "s1"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["status"], "finalized");
  // The answer shows the row after the deletions, so the caller does not keep a path to a file
  // that is gone.
  EXPECT_TRUE(answer.value["audio_path"].is_null());
  EXPECT_TRUE(answer.value["transcript"].is_null());
  EXPECT_FALSE(std::filesystem::exists(audio));
  EXPECT_EQ(events().wait_for("case-overview-regen-started")->dump(), R"({"patient_id":"p1"})");

  EXPECT_EQ(error_of(call("cmd_finalize_notes", {{"sessionId", "s1"}})),
            "Session not found or notes not ready to finalize");
  // Reopening works only from finalized, so repeating it is refused just like a repeated finalize.
  auto reopened = call("cmd_unfinalize_notes", {{"sessionId", "s1"}});
  ASSERT_TRUE(reopened.ok);
  EXPECT_EQ(reopened.value["status"], "notes-ready");
  EXPECT_EQ(error_of(call("cmd_unfinalize_notes", {{"sessionId", "s1"}})),
            "Session not found or not finalized");
}

TEST_F(NoteCommandsTest, FinalizeKeepsWhatThePoliciesKeepAndGoesOnWhenTheFileIsGone) {
  CapturedLog log;
  // Only the transcript is kept. The audio policy stays at its default, so finalizing tries to
  // delete a file that does not exist, and that must not fail the command.
  ASSERT_TRUE(set_config_value(records_.db(), "transcript_retention_policy", "keep_forever"));
  add_session("s1", "notes-ready", "Therapist: hello", "2026-01-01 09:00:00");
  exec("UPDATE sessions SET audio_path = 'recordings/gone.m4a' WHERE id = 's1';");
  auto answer = call("cmd_finalize_notes", {{"sessionId", "s1"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["status"], "finalized");
  EXPECT_EQ(answer.value["transcript"], "Therapist: hello");

  // The policies are now the other way round, and s2 has no transcript to delete.
  ASSERT_TRUE(set_config_value(records_.db(), "audio_retention_policy", "keep_forever"));
  add_session("s2", "notes-ready", std::nullopt, "2026-01-02 09:00:00");
  exec("UPDATE sessions SET audio_path = 'recordings/s2.m4a' WHERE id = 's2';");
  ASSERT_TRUE(set_config_value(records_.db(), "transcript_retention_policy", "delete_after_finalized"));
  auto second = call("cmd_finalize_notes", {{"sessionId", "s2"}});
  ASSERT_TRUE(second.ok) << second.value;
  // Keeping the audio leaves the path as it is; nobody checks that the file exists.
  EXPECT_EQ(second.value["audio_path"], "recordings/s2.m4a");
  // Deleting a transcript that was never there is not logged as a failure.
  EXPECT_EQ(log.text().find("failed to delete transcript"), std::string::npos);
}

TEST_F(NoteCommandsTest, SettingsAnswerTheirDefaultsAndRefuseWhatTheyDoNotAllow) {
  struct Setting {
    // fallback is what the getter answers while nothing is stored; refusal is the full error text
    // for bad.
    std::string getter, setter, arg, fallback, good, bad, refusal;
  };
  const std::vector<Setting> settings = {
      {"cmd_get_note_format", "cmd_set_note_format", "format", "soap", "girp", "SOAP",
       "Unknown note format 'SOAP'"},
      {"cmd_get_note_density", "cmd_set_note_density", "density", "brief", "standard", "Brief",
       "Invalid density: Brief"},
      {"cmd_get_note_quotes", "cmd_set_note_quotes", "quotes", "some", "many", "lots",
       "Invalid quotes setting: lots"},
      {"cmd_get_modality", "cmd_set_modality", "modality", "integrative", "cbt, emdr", "CBT",
       "Invalid modality: CBT"},
  };
  // The bad value is tried twice. Before the good one it shows that a refusal stores nothing;
  // after it, that a refusal does not put the setting back to its default.
  for (const auto& s : settings) {
    EXPECT_EQ(call(s.getter).value, s.fallback) << s.getter;
    EXPECT_EQ(error_of(call(s.setter, {{s.arg, s.bad}})), s.refusal);
    EXPECT_EQ(call(s.getter).value, s.fallback) << "a refused value is not stored";
    EXPECT_TRUE(call(s.setter, {{s.arg, s.good}}).value.is_null());
    EXPECT_EQ(call(s.getter).value, s.good) << s.getter;
    EXPECT_EQ(error_of(call(s.setter, {{s.arg, s.bad}})), s.refusal);
    EXPECT_EQ(call(s.getter).value, s.good) << "a refusal keeps the stored value";
  }
  // The instructions are free text: nothing is checked or trimmed, and the outer spaces come back.
  EXPECT_EQ(call("cmd_get_note_custom_instructions").value, "");
  EXPECT_TRUE(call("cmd_set_note_custom_instructions", {{"instructions", "  Use plain words. "}}).ok);
  EXPECT_EQ(call("cmd_get_note_custom_instructions").value, "  Use plain words. ");
  EXPECT_TRUE(call("cmd_set_note_custom_instructions", {{"instructions", ""}}).ok);
  EXPECT_EQ(call("cmd_get_note_custom_instructions").value, "");
  // Read from the table because the getter answers "" in both cases: clearing the instructions
  // stores an empty value and does not remove the row.
  EXPECT_EQ(records_.value<std::string>(
                "SELECT value FROM app_config WHERE key = 'note_custom_instructions';"),
            "");

  // A value stored by other means is answered as it is.
  ASSERT_TRUE(set_config_value(records_.db(), "note_quotes", "plenty"));
  EXPECT_EQ(call("cmd_get_note_quotes").value, "plenty");
}

// The value is split at commas, and an empty piece is refused like an unknown one. "cbt," ends in
// an empty piece, so its refusal names nothing, while " Gottman" is named without its leading
// space.
TEST_F(NoteCommandsTest, ModalityPiecesAreEachCheckedTrimmedAndTheListIsStoredAsGiven) {
  for (const auto& [value, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"cbt,", "Invalid modality: "},
           {"", "Invalid modality: "},
           {"cbt, Gottman", "Invalid modality: Gottman"},
           {"cbt,, act", "Invalid modality: "},
       }) {
    EXPECT_EQ(error_of(call("cmd_set_modality", {{"modality", value}})), refusal) << value;
  }
  // Spaces and duplicates pass the check and stay in the stored text, so whoever reads this
  // setting has to split and trim it again.
  ASSERT_TRUE(call("cmd_set_modality", {{"modality", " person-centered ,cbt,cbt"}}).ok);
  EXPECT_EQ(call("cmd_get_modality").value, " person-centered ,cbt,cbt");
}

TEST_F(NoteCommandsTest, ModelOverrideTakesOnlyItsThreeWords) {
  ASSERT_TRUE(call("cmd_set_notes_model_override", {{"overrideVal", "lite"}}).ok);
  EXPECT_EQ(records_.value<std::string>(
                "SELECT value FROM app_config WHERE key = 'notes_model_override';"),
            "lite");
  EXPECT_EQ(read_notes_model_override(records_.db()), NotesModelOverride::Lite);
  // This refusal comes from reading the argument, so it names the command and the allowed words,
  // unlike the short sentences of the settings above. The match is case-sensitive.
  EXPECT_EQ(error_of(call("cmd_set_notes_model_override", {{"overrideVal", "Pro"}})),
            "invalid args `overrideVal` for command `cmd_set_notes_model_override`: unknown "
            "variant `Pro`, expected one of `auto`, `lite`, `pro`");
  // The refused word leaves the earlier override in place.
  EXPECT_EQ(records_.value<std::string>(
                "SELECT value FROM app_config WHERE key = 'notes_model_override';"),
            "lite");
}

}  // namespace
}  // namespace tess::testing
