// The note columns of the session row: saves, finalizing, the review stamp and the generation's
// records, imported notes and the list of sessions that wait for a note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notes/note_store.hpp"
#include "sessions/sessions.hpp"
#include "sessions/writes_fixture.hpp"

namespace tess::testing {
namespace {

// Section texts and the summary get straight quotes; the format string is stored as given. Six
// kinds of mark are covered in one sentence: curly double and single quotes, the prime and double
// prime (5′ 2″ becomes 5' 2"), the modifier apostrophe and the acute accent used as an apostrophe.
TEST_F(WritesTest, NoteSaveNormalizesQuotesButNotTheFormat) {
  std::string id = arranged("transcribed");
  NoteSections note{
      "She said \u201Cfine\u201D, it\u2019s 5\u2032 2\u2033 \u02BCok\u00B4 \u2018x\u2019",
      "o\u2019", "a", "p"};
  auto saved = save_session_notes(*db, id, note, "fmt\u2019", "sum\u201C");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->note_subjective, "She said \"fine\", it's 5' 2\" 'ok' 'x'");
  EXPECT_EQ(saved->note_objective, "o'");
  EXPECT_EQ(saved->note_format, "fmt\u2019");
  EXPECT_EQ(saved->session_summary, "sum\"");
  // The low single quote, the accented letter and the long dash come back unchanged, so the
  // function replaces a chosen set of marks and does not fold everything outside ASCII.
  EXPECT_EQ(normalize_typographic_quotes("caf\u00E9 \u2014 \u201Aa"), "caf\u00E9 \u2014 \u201Aa");
}

TEST_F(WritesTest, FinalizedNoteCanBeEditedAgainAfterUnfinalize) {
  std::string id = arranged("finalized");
  EXPECT_EQ(save_session_notes(*db, id, {"edit", "", "", ""}, "soap", "").error(), kNoteErr);
  // The column is read directly because the returned error alone would not prove that the row was
  // left as it was.
  EXPECT_EQ(column(id, "note_subjective"), "S");
  ASSERT_TRUE(unfinalize_session_notes(*db, id).has_value());
  auto saved = save_session_notes(*db, id, {"edit", "", "", ""}, "soap", "");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->status, "notes-ready");
  EXPECT_EQ(saved->note_subjective, "edit");
}

TEST_F(WritesTest, ReviewStampIsKeptOnceAndClearedByANewGeneration) {
  std::string id = arranged("notes-ready");
  auto first = mark_note_reviewed(*db, id);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->note_unreviewed);
  // The stamp is moved to a fixed past time, so a second call that stamped again would show the
  // current time and fail the comparison below.
  exec("UPDATE sessions SET note_reviewed_at = '2025-01-01 09:00:00' WHERE id = ?1;", id);
  auto second = mark_note_reviewed(*db, id);
  ASSERT_TRUE(second.has_value());
  // A loaded session shows the time with a trailing Z, while the column holds it without one. That
  // is why this check and the later column() check expect different strings for the same stamp.
  EXPECT_EQ(second->note_reviewed_at, "2025-01-01 09:00:00Z");
  // An editor's save keeps the stamp; finalizing does too.
  ASSERT_TRUE(save_session_notes(*db, id, {"s", "o", "a", "p"}, "soap", "").has_value());
  ASSERT_TRUE(finalize_session_notes(*db, id).has_value());
  EXPECT_EQ(column(id, "note_reviewed_at"), "2025-01-01 09:00:00");

  // A generated note clears the stamp and stores its provenance and field meta with it.
  ASSERT_TRUE(unfinalize_session_notes(*db, id).has_value());
  // The three strings after the summary are the pipeline, the generation statistics and the field
  // meta. All of them go in with one call, so the assertions below can expect them together with
  // the new sections and the cleared stamp.
  auto generated = save_generated_note(
      *db, id,
      {{"gen S", "", "", ""}, "soap", "- recap", "legacy-two-pass", R"({"ms":5})",
       R"({"subjective":{"source":"model"}})"});
  ASSERT_TRUE(generated.has_value()) << generated.error();
  EXPECT_TRUE(generated->note_unreviewed);
  EXPECT_EQ(generated->note_subjective, "gen S");
  EXPECT_EQ(generated->note_pipeline, "legacy-two-pass");
  EXPECT_EQ(generated->note_gen_stats, R"({"ms":5})");
  EXPECT_EQ(generated->note_field_meta, R"({"subjective":{"source":"model"}})");
  EXPECT_EQ(generated->status, "notes-ready");
  // The finalized note is not replaced by a generation.
  ASSERT_TRUE(finalize_session_notes(*db, id).has_value());
  // The refused generation carries its own text, "late", so the column check that follows can tell
  // a kept note from an overwritten one.
  EXPECT_EQ(save_generated_note(*db, id, {{"late", "", "", ""}, "soap", "", "x", "{}", "{}"})
                .error(),
            kNoteErr);
  EXPECT_EQ(column(id, "note_subjective"), "gen S");
  ASSERT_TRUE(unfinalize_session_notes(*db, id).has_value());
  // Backdating gives updated() a known starting point: it is false before the cache write and has
  // to turn true after it.
  exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1;", id);
  // The extraction cache stamps updated_at.
  EXPECT_FALSE(updated(id));
  ASSERT_TRUE(set_note_extractions(*db, id, "[1]").has_value());
  EXPECT_EQ(column(id, "note_extractions"), "[1]");
  EXPECT_TRUE(updated(id));
}

// A write that fails part-way (here a trigger refusing the provenance, as a full disk or a
// constraint would) must leave the earlier note whole: its sections, its marks and its stamp.
TEST_F(WritesTest, AFailedSaveLeavesTheEarlierNoteWhole) {
  std::string id = arranged("notes-ready");
  exec("UPDATE sessions SET note_field_meta = '{\"subjective\":{\"source\":\"edit\"}}', "
       "note_reviewed_at = '2025-01-01 09:00:00', note_pipeline = 'legacy-single' WHERE id = ?1;",
       id);
  // The trigger is created after the setup above, which writes note_field_meta itself and would be
  // refused. RAISE(ABORT) undoes only the failing statement and leaves earlier ones of the same
  // transaction in place, so a save made of several statements has to roll back the rest itself.
  exec("CREATE TRIGGER refuse_meta BEFORE UPDATE OF note_field_meta ON sessions "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  // One snapshot serves both failed saves: it is compared once, after the second, so a change left
  // by either of them shows up.
  const std::string before = row_state(id);
  auto generated = save_generated_note(
      *db, id, {{"new S", "new O", "", ""}, "dap", "- new", "legacy-two-pass", "{}", "{}"});
  EXPECT_FALSE(generated.has_value());
  // The merge answers "{}" so that this save has marks to write and runs into the trigger. An
  // empty answer would keep the stored marks and might not exercise the failure.
  auto edited = save_edited_session_notes(
      *db, id, {"edit S", "", "", ""}, "soap", "",
      [](std::optional<std::string_view>) { return std::optional<std::string>("{}"); });
  EXPECT_FALSE(edited.has_value());
  EXPECT_EQ(row_state(id), before);
  // The single columns repeat part of the snapshot check, so a failure names the value that was
  // lost.
  EXPECT_EQ(column(id, "note_subjective"), "S");
  EXPECT_EQ(column(id, "note_format"), "soap");
  EXPECT_EQ(column(id, "note_field_meta"), R"({"subjective":{"source":"edit"}})");
  EXPECT_EQ(column(id, "note_pipeline"), "legacy-single");
  EXPECT_EQ(column(id, "note_reviewed_at"), "2025-01-01 09:00:00");
  EXPECT_FALSE(updated(id));
}

// The editor's save hands the stored marks to the merge and writes its answer with the
// sections; no answer keeps the stored marks.
TEST_F(WritesTest, AnEditorsSaveMergesItsMarksWithTheStoredOnes) {
  std::string id = arranged("notes-ready");
  exec("UPDATE sessions SET note_field_meta = 'stored' WHERE id = ?1;", id);
  // An empty optional means the merge was never called, "none" that it was called without stored
  // marks, and "stored" that it received the row's value.
  std::optional<std::string> seen;
  auto saved = save_edited_session_notes(*db, id, {"e", "", "", ""}, "soap", "",
                                         [&](std::optional<std::string_view> stored) {
                                           // The view is copied into a string because it owns no
                                           // text and the comparison happens after the save has
                                           // returned.
                                           seen = std::string(stored.value_or("none"));
                                           return std::optional<std::string>("merged");
                                         });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(seen, "stored");
  EXPECT_EQ(saved->note_field_meta, "merged");
  EXPECT_EQ(saved->note_subjective, "e");
  // This save takes no merge function, so the marks written by the previous save have to survive a
  // change of the section text.
  auto kept = save_session_notes(*db, id, {"f", "", "", ""}, "soap", "");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->note_field_meta, "merged");
}

// Each entry pairs a template's field id, which becomes the key in the field meta, with the column
// that holds its text. The two need not match: the dap shape further down keeps "data" in the
// Subjective column.
const NoteTemplateShape kSoap = {"soap",
                                 {{"subjective", NoteColumn::Subjective},
                                  {"objective", NoteColumn::Objective},
                                  {"assessment", NoteColumn::Assessment},
                                  {"plan", NoteColumn::Plan}}};

TEST(ImportedFieldMeta, EntriesForFieldsWithTextInTemplateOrder) {
  // The objective holds only a space and a newline. That counts as no text, so it gets no entry in
  // the expected meta.
  NoteSections note{"s", " \n", "a", "p"};
  // The result is compared as a string and not as parsed JSON, because the order of the keys is
  // part of what is checked.
  EXPECT_EQ(imported_field_meta(kSoap, note, 1700000000),
            R"({"subjective":{"source":"imported","at":1700000000},)"
            R"("assessment":{"source":"imported","at":1700000000},)"
            R"("plan":{"source":"imported","at":1700000000}})");
  // This shape covers two cases soap cannot: "risk" has no column and so never gets an entry, and
  // "plan" stands before "assessment", which shows that the order comes from the template and not
  // from the columns.
  NoteTemplateShape dap = {"dap",
                           {{"data", NoteColumn::Subjective},
                            {"risk", std::nullopt},
                            {"plan", NoteColumn::Plan},
                            {"assessment", NoteColumn::Assessment}}};
  EXPECT_EQ(imported_field_meta(dap, note, 7),
            R"({"data":{"source":"imported","at":7},"plan":{"source":"imported","at":7},)"
            R"("assessment":{"source":"imported","at":7}})");
  // A note without text gives an empty JSON object, not an empty string, so the result can still
  // be parsed.
  EXPECT_EQ(imported_field_meta(kSoap, {}, 7), "{}");
}

TEST_F(WritesTest, ImportedNoteIsFinalizedReviewedAndStoredAsGiven) {
  std::string id = create().id;
  // The curly quotes have to survive here, unlike in save_session_notes: an imported note is kept
  // as it was written.
  NoteSections note{"She said \u201Chi\u201D", "", "a", "p"};
  auto done = finalize_imported_note(*db, id, kSoap, note, "2024-06-01 12:00:00");
  ASSERT_TRUE(done.has_value()) << done.error();
  Session s = load(id);
  EXPECT_EQ(s.status, "finalized");
  EXPECT_EQ(s.source, "imported-note");
  EXPECT_EQ(s.note_pipeline, "imported");
  EXPECT_EQ(s.note_format, "soap");
  EXPECT_EQ(s.note_subjective, "She said \u201Chi\u201D");
  EXPECT_EQ(s.note_objective, "");
  EXPECT_EQ(s.recorded_at, "2024-06-01 12:00:00Z");
  EXPECT_TRUE(s.note_reviewed_at.has_value());
  EXPECT_FALSE(s.note_unreviewed);
  // The objective is empty in the imported note, so its key is missing from the meta altogether
  // and is not present with an empty value.
  Json meta = Json::parse(*s.note_field_meta);
  EXPECT_FALSE(meta.contains("objective"));
  EXPECT_EQ(meta["subjective"]["source"], "imported");
  // The import takes no time for the marks from the caller, so the test can check only that a
  // whole number was stored.
  EXPECT_TRUE(meta["subjective"]["at"].is_number_integer());
}

TEST_F(WritesTest, ImportedNoteDateIsStoredZeroPaddedOrRefused) {
  std::string id = create().id;
  // Single-digit parts are accepted and padded before storing. Text columns compare character by
  // character, so an unpadded "2024-6-1" would sort after "2024-10-1".
  ASSERT_TRUE(
      finalize_imported_note(*db, id, kSoap, {"s", "", "", ""}, "2024-6-1 9:00:00").has_value());
  EXPECT_EQ(column(id, "recorded_at"), "2024-06-01 09:00:00");

  std::string other = create().id;
  // The refused values are a day that does not exist, a date without a time, the form with T and
  // Z, and a plain word. The error repeats the input as it was given.
  for (std::string bad : {"2025-02-31 12:00:00", "2025-01-01", "2025-01-01T12:00:00Z", "soon"}) {
    auto refused = finalize_imported_note(*db, other, kSoap, {"s", "", "", ""}, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "Not a valid timestamp: " + bad);
  }
  // All four attempts used the same session, so these checks after the loop cover each of them:
  // the status has not moved and the note column is still NULL.
  EXPECT_EQ(column(other, "status"), "recording");
  EXPECT_EQ(column(other, "note_subjective"), std::nullopt);
}

TEST_F(WritesTest, PendingListAndGeneratedNoteCount) {
  // This patient is archived but has a prompt, so the later absence of the session from the list
  // cannot be put down to a missing prompt.
  std::string archived = add_patient("p-arch", "Arch Ived");
  exec(
      "UPDATE patients SET archived_at = '2025-01-01 00:00:00', note_prompt = 'x' WHERE id = "
      "'p-arch';");
  exec("UPDATE patients SET note_prompt = 'Keep it short' WHERE id = ?1;", patient);

  // Having nothing to list is a success with an empty vector, not an error.
  auto empty = list_pending_note_sessions(*db);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  std::string older = arranged("transcribed");
  std::string newer = arranged("transcribed");
  exec("UPDATE sessions SET recorded_at = '2025-01-01 10:00:00' WHERE id = ?1;", older);
  exec("UPDATE sessions SET recorded_at = '2025-02-01 10:00:00' WHERE id = ?1;", newer);
  // The session has the right status for the list and is left out only because its patient is
  // archived.
  std::string hidden = create({.patient_id = archived}).id;
  exec("UPDATE sessions SET status = 'transcribed' WHERE id = ?1;", hidden);
  // One session for each remaining status. None of them may appear in the list, and the last two
  // are the ones the count below finds.
  for (const char* status : {"recording", "recorded", "notes-ready", "finalized"}) arranged(status);

  auto pending = list_pending_note_sessions(*db);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].session.id, newer);
  EXPECT_EQ((*pending)[1].session.id, older);
  EXPECT_EQ((*pending)[0].session.transcript, "old");
  EXPECT_EQ((*pending)[0].patient.id, patient);
  EXPECT_EQ((*pending)[0].patient.name, "Alex Doe");
  EXPECT_EQ((*pending)[0].patient.note_prompt, "Keep it short");
  Json json = pending_note_session_to_json((*pending)[0]);
  // Keys are collected in iteration order, and the expected order is not alphabetical, so this
  // also fixes the order in which the object is written out.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "patient", "queue_status"}));
  // The key is present with a null value, which is different from leaving it out.
  EXPECT_TRUE(json["queue_status"].is_null());
  EXPECT_EQ(json["patient"].dump(),
            R"({"id":"p1","name":"Alex Doe","note_prompt":"Keep it short"})");
  EXPECT_EQ(json["session"], session_to_json((*pending)[0].session));

  // notes-ready and finalized count; an imported note does not.
  auto count = count_generated_notes(*db);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2);
  // The import turns one of the waiting sessions into a finalized one, yet the count stays at 2,
  // so status alone does not decide what is counted. The fallback of -1 keeps a failed query from
  // looking like a real count.
  ASSERT_TRUE(finalize_imported_note(*db, older, kSoap, {"s", "", "", ""}, "2025-01-01 12:00:00")
                  .has_value());
  EXPECT_EQ(count_generated_notes(*db).value_or(-1), 2);
}

}  // namespace
}  // namespace tess::testing
