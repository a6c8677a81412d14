/*
 * Runs the writes of a session's transcript and note against a database and compares the row
 * before and after. Most of the rules sit in one table that crosses ten operations with five
 * statuses; it arranges a fresh session, applies one write and compares the answer, the columns
 * and the update stamp. The remaining tests follow sequences and contents the table cannot show,
 * such as a snapshot after a deletion or a purge by date. Expected rows are built from shared text
 * constants that must match the fixture's arranged values and its one-line row format.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "notes/note_store.hpp"
#include "sessions/sessions.hpp"
#include "sessions/writes_fixture.hpp"

namespace tess::testing {
namespace {

// What one write did: "ok" or the error text.
using Operation = std::function<std::string(AppDb&, const std::string&)>;

// Drops the value of a successful result, so writes that return different types fit the one
// Operation signature and can be compared as plain strings.
template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

// The speaker and the times make this input tell itself apart from the text "new": saved as turns,
// the transcript column becomes "Therapist: new" and the JSON carries 10 and 20.
const std::vector<TranscriptTurn> kNewTurns = {{"Therapist", "new", 10, 20}};

// Binds each write to fixed input, leaving only the database and the session id open. The names
// are keys for both the status table and the expectations for a missing session. A new entry needs
// an answer in the latter too, since its lookup with at() throws for an unknown name.
std::map<std::string, Operation> operations() {
  return {
      {"save_text",
       [](AppDb& db, const std::string& id) {
         return outcome(save_transcript_text(db, id, "new"));
       }},
      {"save_turns",
       [](AppDb& db, const std::string& id) {
         return outcome(save_transcript_turns(db, id, kNewTurns));
       }},
      {"partial",
       [](AppDb& db, const std::string& id) {
         return outcome(save_partial_transcript(db, id, "new"));
       }},
      {"update_text",
       [](AppDb& db, const std::string& id) {
         return outcome(update_transcript_text(db, id, "new"));
       }},
      {"update_turns",
       [](AppDb& db, const std::string& id) {
         return outcome(update_transcript_turns(db, id, kNewTurns));
       }},
      {"delete",
       [](AppDb& db, const std::string& id) { return outcome(delete_session_transcript(db, id)); }},
      {"save_notes",
       [](AppDb& db, const std::string& id) {
         // Only the first note field shows in the row line, as n=new; the table does not look at
         // the other fields, the format or the summary.
         return outcome(save_session_notes(db, id, {"new", "O", "A", "P"}, "soap", "sum"));
       }},
      {"finalize",
       [](AppDb& db, const std::string& id) { return outcome(finalize_session_notes(db, id)); }},
      {"unfinalize",
       [](AppDb& db, const std::string& id) { return outcome(unfinalize_session_notes(db, id)); }},
      {"mark_reviewed",
       [](AppDb& db, const std::string& id) { return outcome(mark_note_reviewed(db, id)); }},
  };
}

// Everything in the row line after the status, as arranged by the fixture. A change to the
// arranged values or to the format of row_state must be repeated here.
constexpr const char* kOld =
    R"(t=old turns=[{"speaker":null,"text":"old"}] live=[{"speaker":null,"text":"live"}] x=x n=S reviewed=NULL)";
// These refusals are compared in full, so a reworded message fails the table. The one for note
// saves, kNoteErr, comes from the fixture header.
constexpr const char* kSaveErr = "Session not found or not in recorded/transcribing state";
constexpr const char* kEditErr = "Session not found, or notes are already finalized";
constexpr const char* kFinErr = "Session not found or notes not ready to finalize";
constexpr const char* kUnfinErr = "Session not found or not finalized";
// Plain text "new" has no label, so parsing it gives a turn with a null speaker and no time keys.
const std::string kTextTurns = R"(turns=[{"speaker":null,"text":"new"}])";
const std::string kTimedTurns =
    R"(turns=[{"speaker":"Therapist","text":"new","start_cs":10,"end_cs":20}])";
const std::string kLive = R"(live=[{"speaker":null,"text":"live"}])";
// Needed for partial saves, which replace the text alone: the row then holds t=new beside the
// turns of "old" until a full save or an edit brings them together.
const std::string kOldTurns = R"(turns=[{"speaker":null,"text":"old"}])";

// Every operation meets every status once, 50 cases in all. To read one: save_turns on 'recorded'
// moves the status to 'transcribed', writes "Therapist: new" and the timed turns, and leaves the
// live copy, the cache and the note alone. All arranged rows hold note text, even 'recording', so
// the refusals and the skipped review stamps follow from the status and not from an empty note
// column.
TEST_F(WritesTest, StatusByOperationTable) {
  struct Case {
    std::string op;
    std::string status;
    std::string result;  // "ok" or the error text
    std::string after;   // the row afterwards; "<status> old" is the arranged row unchanged
  };
  // Takes the status expected afterwards, which need not be the arranged one: finalize on
  // 'notes-ready' expects old("finalized"), meaning that only the status moved.
  auto old = [](const std::string& status) { return status + " " + kOld; };
  const std::vector<Case> cases = {
      // Saves from the transcription: only a 'recorded' session takes its first transcript.
      {"save_text", "recording", kSaveErr, old("recording")},
      {"save_text", "recorded", "ok",
       "transcribed t=new " + kTextTurns + " " + kLive + " x=x n=S reviewed=NULL"},
      {"save_text", "transcribed", kSaveErr, old("transcribed")},
      {"save_text", "notes-ready", kSaveErr, old("notes-ready")},
      {"save_text", "finalized", kSaveErr, old("finalized")},
      {"save_turns", "recording", kSaveErr, old("recording")},
      {"save_turns", "recorded", "ok",
       "transcribed t=Therapist: new " + kTimedTurns + " " + kLive + " x=x n=S reviewed=NULL"},
      {"save_turns", "transcribed", kSaveErr, old("transcribed")},
      {"save_turns", "notes-ready", kSaveErr, old("notes-ready")},
      {"save_turns", "finalized", kSaveErr, old("finalized")},
      // The live partial text: while recording and after the stop until the final save (the
      // chunks decoded after the stop are kept if the app goes down before it); otherwise
      // silently dropped.
      {"partial", "recording", "ok",
       "recording t=new " + kOldTurns + " " + kLive + " x=x n=S reviewed=NULL"},
      {"partial", "recorded", "ok",
       "recorded t=new " + kOldTurns + " " + kLive + " x=x n=S reviewed=NULL"},
      {"partial", "transcribed", "ok", old("transcribed")},
      {"partial", "notes-ready", "ok", old("notes-ready")},
      {"partial", "finalized", "ok", old("finalized")},
      // Edits: any status but 'finalized'; the status stays and the extraction cache goes.
      {"update_text", "recording", "ok",
       "recording t=new " + kTextTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_text", "recorded", "ok",
       "recorded t=new " + kTextTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_text", "transcribed", "ok",
       "transcribed t=new " + kTextTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_text", "notes-ready", "ok",
       "notes-ready t=new " + kTextTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_text", "finalized", kEditErr, old("finalized")},
      {"update_turns", "recording", "ok",
       "recording t=Therapist: new " + kTimedTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_turns", "recorded", "ok",
       "recorded t=Therapist: new " + kTimedTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_turns", "transcribed", "ok",
       "transcribed t=Therapist: new " + kTimedTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_turns", "notes-ready", "ok",
       "notes-ready t=Therapist: new " + kTimedTurns + " " + kLive + " x=NULL n=S reviewed=NULL"},
      {"update_turns", "finalized", kEditErr, old("finalized")},
      // Deletion in every status removes every copy, the live one included; only
      // 'transcribed' falls back to 'recorded'.
      {"delete", "recording", "ok",
       "recording t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL"},
      {"delete", "recorded", "ok", "recorded t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL"},
      {"delete", "transcribed", "ok",
       "recorded t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL"},
      {"delete", "notes-ready", "ok",
       "notes-ready t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL"},
      {"delete", "finalized", "ok",
       "finalized t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL"},
      // Note saves: from 'transcribed' or 'notes-ready'; the cache and the stamp stay.
      {"save_notes", "recording", kNoteErr, old("recording")},
      {"save_notes", "recorded", kNoteErr, old("recorded")},
      {"save_notes", "transcribed", "ok",
       "notes-ready t=old " + kOldTurns + " " + kLive + " x=x n=new reviewed=NULL"},
      {"save_notes", "notes-ready", "ok",
       "notes-ready t=old " + kOldTurns + " " + kLive + " x=x n=new reviewed=NULL"},
      {"save_notes", "finalized", kNoteErr, old("finalized")},
      {"finalize", "recording", kFinErr, old("recording")},
      {"finalize", "recorded", kFinErr, old("recorded")},
      {"finalize", "transcribed", kFinErr, old("transcribed")},
      {"finalize", "notes-ready", "ok", old("finalized")},
      {"finalize", "finalized", kFinErr, old("finalized")},
      {"unfinalize", "recording", kUnfinErr, old("recording")},
      {"unfinalize", "recorded", kUnfinErr, old("recorded")},
      {"unfinalize", "transcribed", kUnfinErr, old("transcribed")},
      {"unfinalize", "notes-ready", kUnfinErr, old("notes-ready")},
      {"unfinalize", "finalized", "ok", old("notes-ready")},
      // The review stamp: only on a session holding a note; never an error.
      {"mark_reviewed", "recording", "ok", old("recording")},
      {"mark_reviewed", "recorded", "ok", old("recorded")},
      {"mark_reviewed", "transcribed", "ok", old("transcribed")},
      {"mark_reviewed", "notes-ready", "ok",
       "notes-ready t=old " + kOldTurns + " " + kLive + " x=x n=S reviewed=set"},
      {"mark_reviewed", "finalized", "ok",
       "finalized t=old " + kOldTurns + " " + kLive + " x=x n=S reviewed=set"},
  };
  auto ops = operations();
  for (const auto& c : cases) {
    // A new session for each case keeps one write from changing the starting point of the next.
    std::string id = arranged(c.status);
    // Taken before the write because the answer alone does not tell whether the row changed: a
    // partial save on 'transcribed' answers "ok" and writes nothing.
    std::string before = row_state(id);
    EXPECT_EQ(ops.at(c.op)(*db, id), c.result) << c.op << " on " << c.status;
    std::string after = row_state(id);
    EXPECT_EQ(after, c.after) << c.op << " on " << c.status;
    // A write that changed the row stamps updated_at; a refused one leaves the row as it was.
    if (after != before) {
      // The fixture sets updated_at to a date in 2000, so a stamp by the current clock differs at
      // once and the test need not wait for the clock to advance.
      EXPECT_TRUE(updated(id)) << c.op << " on " << c.status;
    }
    // An "ok" that changed nothing falls under neither check, so the table leaves open whether
    // such a write touches updated_at.
    if (c.result != "ok") {
      EXPECT_FALSE(updated(id)) << c.op << " on " << c.status;
    }
  }
}

// Writes for an unknown id fall into two groups. Most report an error, but a partial save, the
// extraction cache, the snapshot and the finalizing of an imported note answer "ok" without a row.
// A caller cannot take "ok" from these as proof that the session exists. mark_reviewed does fail
// here, although it answers "ok" for an existing session it does not stamp.
TEST_F(WritesTest, MissingSessionAnswers) {
  const std::map<std::string, std::string> expected = {
      {"save_text", kSaveErr},    {"save_turns", kSaveErr},
      {"partial", "ok"},          {"update_text", kEditErr},
      {"update_turns", kEditErr}, {"delete", "Session not found or has no transcript to delete"},
      {"save_notes", kNoteErr},   {"finalize", kFinErr},
      {"unfinalize", kUnfinErr},  {"mark_reviewed", "Query returned no rows"},
  };
  for (const auto& [name, op] : operations()) {
    EXPECT_EQ(op(*db, "missing"), expected.at(name)) << name;
  }
  // These four are not among the named operations, as their statuses are not part of the table, so
  // their answers are checked one by one.
  EXPECT_EQ(outcome(save_generated_note(*db, "missing", {})), kNoteErr);
  EXPECT_EQ(outcome(set_note_extractions(*db, "missing", "{}")), "ok");
  EXPECT_EQ(outcome(snapshot_streaming_turns(*db, "missing")), "ok");
  EXPECT_EQ(
      outcome(finalize_imported_note(*db, "missing", {"soap", {}}, {}, "2025-01-01 12:00:00")),
      "ok");
}

// The text is stored exactly as given, its blank line included, while the turns are derived from
// it: the blank line gives none, and "Client" is no generic label, so that line stays whole
// without a speaker.
TEST_F(WritesTest, SaveFromTextKeepsTheTextAndParsesSpeakers) {
  std::string id = arranged("recorded");
  std::string text = "Therapist: Hello\n\nClient: Hi";
  auto saved = save_transcript_text(*db, id, text);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->transcript, text);
  std::vector<TranscriptTurn> expected = {{"Therapist", "Hello", std::nullopt, std::nullopt},
                                          {std::nullopt, "Client: Hi", std::nullopt, std::nullopt}};
  EXPECT_EQ(saved->transcript_turns, expected);
  EXPECT_EQ(saved->status, "transcribed");
  // A second save fails and leaves the first transcript.
  EXPECT_EQ(save_transcript_text(*db, id, "other").error(), kSaveErr);
  EXPECT_EQ(column(id, "transcript"), text);
}

// The turns are the source here and the text is derived from them. Null and empty speakers look
// the same in the text but come back as they were given, and a start time of 0 is kept as a time
// and not taken for a missing one.
TEST_F(WritesTest, SaveFromTurnsWritesBareLinesForMissingOrEmptySpeakers) {
  std::string id = arranged("recorded");
  std::vector<TranscriptTurn> turns = {{"Therapist", "Hello", 0, 90},
                                       {std::nullopt, "no speaker", 100, 150},
                                       {"", "empty speaker", std::nullopt, std::nullopt}};
  auto saved = save_transcript_turns(*db, id, turns);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->transcript, "Therapist: Hello\nno speaker\nempty speaker");
  EXPECT_EQ(saved->transcript_turns, turns);
}

// Blankness only decides whether an edit is accepted; the text itself is never trimmed before it
// is stored.
TEST_F(WritesTest, EditsRefuseAnEmptyTranscriptAndKeepBlanksOtherwise) {
  std::string id = arranged("transcribed");
  // The last entry is a no-break space followed by an ideographic space, so the check must know
  // white space beyond ASCII.
  for (std::string blank : {"", "  \n\t \n", "\u00A0\u3000"}) {
    EXPECT_EQ(update_transcript_text(*db, id, blank).error(), "Transcript cannot be empty");
  }
  EXPECT_EQ(update_transcript_turns(*db, id, {}).error(), "Transcript cannot be empty");
  // A list that is not empty can still be an empty transcript: these two turns flatten to a blank,
  // a newline and nothing more.
  std::vector<TranscriptTurn> blank_turns = {{std::nullopt, " ", std::nullopt, std::nullopt},
                                             {"", "", std::nullopt, std::nullopt}};
  EXPECT_EQ(update_transcript_turns(*db, id, blank_turns).error(), "Transcript cannot be empty");
  // None of the five refused edits may have reached the row.
  EXPECT_EQ(column(id, "transcript"), "old");

  // The stored text keeps its outer blanks and the newline. In the turns, the blanks before the
  // label vanish with its trimming, while the two after "hi" belong to the text and stay.
  auto padded = update_transcript_text(*db, id, "  Therapist: hi  \n");
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(padded->transcript, "  Therapist: hi  \n");
  // The new turns come from the text: no times survive an edit from text.
  std::vector<TranscriptTurn> expected = {{"Therapist", "hi  ", std::nullopt, std::nullopt}};
  EXPECT_EQ(padded->transcript_turns, expected);
}

// An edit after a review invalidates only what was derived from the transcript, the extraction
// cache. The note, its status and the review stamp remain, so the note still counts as reviewed
// although its transcript has changed.
TEST_F(WritesTest, EditKeepsNoteAndReviewStamp) {
  std::string id = arranged("notes-ready");
  ASSERT_TRUE(mark_note_reviewed(*db, id).has_value());
  auto stamp = column(id, "note_reviewed_at");
  auto edited = update_transcript_turns(*db, id, kNewTurns);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->note_subjective, "S");
  EXPECT_EQ(edited->status, "notes-ready");
  EXPECT_EQ(column(id, "note_reviewed_at"), stamp);
  EXPECT_EQ(edited->note_extractions, std::nullopt);
}

// The live copy preserves the turns as they were first snapshotted: a later snapshot must not
// replace it with edited turns, and only a deletion frees it to be filled again. A snapshot that
// has nothing to do still succeeds.
TEST_F(WritesTest, SnapshotIsTakenOncePerTranscript) {
  // Uses a plain new session, because arranged() already fills the live copy and would hide the
  // first snapshot.
  std::string id = create().id;
  // The first save of a transcript is accepted only from 'recorded'.
  exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", id);
  // Without turns the snapshot keeps nothing, so a later one can still fill it.
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), std::nullopt);

  ASSERT_TRUE(save_transcript_text(*db, id, "Therapist: live").has_value());
  // Keeps the stored JSON text, so the later comparisons are exact and do not pass through the
  // parser.
  auto live = column(id, "transcript_turns");
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), live);
  // Makes the current turns differ from the live copy; without this edit, a snapshot that wrongly
  // overwrote the copy would go unnoticed.
  ASSERT_TRUE(update_transcript_turns(*db, id, kNewTurns).has_value());
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), live);

  // Once the transcript is deleted, a new one is snapshotted afresh.
  ASSERT_TRUE(delete_session_transcript(*db, id).has_value());
  // This save works only because the deletion took the status from 'transcribed' back to
  // 'recorded'.
  ASSERT_TRUE(save_transcript_turns(*db, id, kNewTurns).has_value());
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), column(id, "transcript_turns"));
  // A second delete has nothing to delete.
  ASSERT_TRUE(delete_session_transcript(*db, id).has_value());
  EXPECT_EQ(delete_session_transcript(*db, id).error(),
            "Session not found or has no transcript to delete");
}

// A transcript is purged when two conditions hold: the session has reached 'notes-ready' or
// 'finalized', and it was recorded before the cutoff. The cutoff itself is excluded, so 23:59:59
// on the last day of January goes and midnight of 1 February stays. The note and the status
// survive the purge.
TEST_F(WritesTest, PurgeClearsOldTranscriptsOfNotesOnly) {
  struct Row {
    std::string status;
    std::string recorded_at;
    bool purged;
  };
  const std::vector<Row> rows = {
      {"notes-ready", "2025-01-01 10:00:00", true},  {"finalized", "2025-01-31 23:59:59", true},
      {"finalized", "2025-02-01 00:00:00", false},  // not before the cutoff
      {"transcribed", "2025-01-01 10:00:00", false}, {"recorded", "2025-01-01 10:00:00", false},
  };
  // Runs parallel to the rows: ids[i] belongs to rows[i], which the check after the purge relies
  // on.
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(arranged(r.status));
    exec("UPDATE sessions SET recorded_at = ?2 WHERE id = ?1;", ids.back(), r.recorded_at);
  }
  auto purged = purge_old_transcripts(*db, "2025-02-01 00:00:00");
  ASSERT_TRUE(purged.has_value()) << purged.error();
  // The result counts purged sessions, here the first two rows.
  EXPECT_EQ(*purged, 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string state = row_state(ids[i]);
    if (rows[i].purged) {
      EXPECT_EQ(state, rows[i].status + " t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL");
    } else {
      // The sessions that are kept must be untouched in every column shown, the live copy and the
      // cache included.
      EXPECT_EQ(state, rows[i].status + " " + kOld);
    }
  }
}

// Month, day, hour, minute and second may have one digit and are padded to two; the year must have
// four. More digits, missing seconds, a trailing "Z" and dates or hours that do not exist are
// refused, so 29 February passes in 2024 but not in 2025. Fixed widths make text order equal to
// time order: unpadded, "2025-1-5" would sort after "2025-01-31".
TEST(CanonicalSessionTime, PadsRealTimesAndRefusesOthers) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"2025-01-05 12:00:00", "2025-01-05 12:00:00"},
      {"2025-1-5 12:00:00", "2025-01-05 12:00:00"},
      {"2025-10-5 7:3:9", "2025-10-05 07:03:09"},
      {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"2025-02-29 00:00:00", std::nullopt},
      {"2025-01-05 24:00:00", std::nullopt},
      {"25-01-05 12:00:00", std::nullopt},
      {"2025-01-05 12:00", std::nullopt},
      {"2025-01-05 12:00:00Z", std::nullopt},
      {"2025-001-05 12:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_session_time(c.text), c.stored) << c.text;
}

}  // namespace
}  // namespace tess::testing
