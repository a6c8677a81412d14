#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "notes/note_store.hpp"
#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"
#include "util/calendar.hpp"

namespace tess::testing {
namespace {

class WritesTest : public SessionsTest {
 protected:
  // A session in `status` holding a transcript "old" with its turns, a live copy of the turns,
  // an extraction cache and a note "S", not yet reviewed.
  std::string arranged(const std::string& status) {
    Session s = create();
    exec(R"(UPDATE sessions
            SET status = ?2, transcript = 'old', transcript_turns = '[{"speaker":null,"text":"old"}]',
                transcript_turns_streaming = '[{"speaker":null,"text":"live"}]',
                note_extractions = 'x', note_subjective = 'S', updated_at = '2000-01-01 00:00:00'
            WHERE id = ?1;)",
         s.id, status);
    return s.id;
  }

  // The columns these writes touch, as one line.
  std::string row_state(const std::string& id) {
    auto v = [&](const char* name) { return column(id, name).value_or("NULL"); };
    return fmt::format("{} t={} turns={} live={} x={} n={} reviewed={}", v("status"),
                       v("transcript"), v("transcript_turns"), v("transcript_turns_streaming"),
                       v("note_extractions"), v("note_subjective"),
                       column(id, "note_reviewed_at") ? "set" : "NULL");
  }

  bool updated(const std::string& id) { return column(id, "updated_at") != "2000-01-01 00:00:00"; }
};

// What one write did: "ok" or the error text.
using Operation = std::function<std::string(AppDb&, const std::string&)>;

template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

const std::vector<TranscriptTurn> kNewTurns = {{"Therapist", "new", 10, 20}};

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

constexpr const char* kOld =
    R"(t=old turns=[{"speaker":null,"text":"old"}] live=[{"speaker":null,"text":"live"}] x=x n=S reviewed=NULL)";
constexpr const char* kSaveErr = "Session not found or not in recorded/transcribing state";
constexpr const char* kEditErr = "Session not found, or notes are already finalized";
constexpr const char* kNoteErr = "Session not found or not in a state that allows note editing";
constexpr const char* kFinErr = "Session not found or notes not ready to finalize";
constexpr const char* kUnfinErr = "Session not found or not finalized";
const std::string kTextTurns = R"(turns=[{"speaker":null,"text":"new"}])";
const std::string kTimedTurns =
    R"(turns=[{"speaker":"Therapist","text":"new","start_cs":10,"end_cs":20}])";
const std::string kLive = R"(live=[{"speaker":null,"text":"live"}])";
const std::string kOldTurns = R"(turns=[{"speaker":null,"text":"old"}])";

TEST_F(WritesTest, StatusByOperationTable) {
  struct Case {
    std::string op;
    std::string status;
    std::string result;  // "ok" or the error text
    std::string after;   // the row afterwards; "<status> old" is the arranged row unchanged
  };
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
      // The live partial text: while recording and after the stop until the final save;
      // otherwise silently dropped.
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
    std::string id = arranged(c.status);
    std::string before = row_state(id);
    EXPECT_EQ(ops.at(c.op)(*db, id), c.result) << c.op << " on " << c.status;
    std::string after = row_state(id);
    EXPECT_EQ(after, c.after) << c.op << " on " << c.status;
    // A write that changed the row stamps updated_at; a refused one leaves the row as it was.
    if (after != before) {
      EXPECT_TRUE(updated(id)) << c.op << " on " << c.status;
    }
    if (c.result != "ok") {
      EXPECT_FALSE(updated(id)) << c.op << " on " << c.status;
    }
  }
}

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
  EXPECT_EQ(outcome(clear_note_reviewed(*db, "missing")), "Query returned no rows");
  EXPECT_EQ(outcome(set_note_generation_stats(*db, "missing", "legacy-single", "{}")),
            "Query returned no rows");
  EXPECT_EQ(outcome(set_note_field_meta(*db, "missing", "{}")), "Query returned no rows");
  EXPECT_EQ(outcome(set_note_extractions(*db, "missing", "{}")), "ok");
  EXPECT_EQ(outcome(snapshot_streaming_turns(*db, "missing")), "ok");
  EXPECT_EQ(
      outcome(finalize_imported_note(*db, "missing", {"soap", {}}, {}, "2025-01-01 12:00:00")),
      "ok");
}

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

TEST_F(WritesTest, EditsRefuseAnEmptyTranscriptAndKeepBlanksOtherwise) {
  std::string id = arranged("transcribed");
  for (std::string blank : {"", "  \n\t \n", "\u00A0\u3000"}) {
    EXPECT_EQ(update_transcript_text(*db, id, blank).error(), "Transcript cannot be empty");
  }
  EXPECT_EQ(update_transcript_turns(*db, id, {}).error(), "Transcript cannot be empty");
  std::vector<TranscriptTurn> blank_turns = {{std::nullopt, " ", std::nullopt, std::nullopt},
                                             {"", "", std::nullopt, std::nullopt}};
  EXPECT_EQ(update_transcript_turns(*db, id, blank_turns).error(), "Transcript cannot be empty");
  EXPECT_EQ(column(id, "transcript"), "old");

  auto padded = update_transcript_text(*db, id, "  Therapist: hi  \n");
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(padded->transcript, "  Therapist: hi  \n");
  // The new turns come from the text: no times survive an edit from text.
  std::vector<TranscriptTurn> expected = {{"Therapist", "hi  ", std::nullopt, std::nullopt}};
  EXPECT_EQ(padded->transcript_turns, expected);
}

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

TEST_F(WritesTest, SnapshotIsTakenOncePerTranscript) {
  std::string id = create().id;
  exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", id);
  // Without turns the snapshot keeps nothing, so a later one can still fill it.
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), std::nullopt);

  ASSERT_TRUE(save_transcript_text(*db, id, "Therapist: live").has_value());
  auto live = column(id, "transcript_turns");
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), live);
  ASSERT_TRUE(update_transcript_turns(*db, id, kNewTurns).has_value());
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), live);

  // Once the transcript is deleted, a new one is snapshotted afresh.
  ASSERT_TRUE(delete_session_transcript(*db, id).has_value());
  ASSERT_TRUE(save_transcript_turns(*db, id, kNewTurns).has_value());
  ASSERT_TRUE(snapshot_streaming_turns(*db, id).has_value());
  EXPECT_EQ(column(id, "transcript_turns_streaming"), column(id, "transcript_turns"));
  // A second delete has nothing to delete.
  ASSERT_TRUE(delete_session_transcript(*db, id).has_value());
  EXPECT_EQ(delete_session_transcript(*db, id).error(),
            "Session not found or has no transcript to delete");
}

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
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(arranged(r.status));
    exec("UPDATE sessions SET recorded_at = ?2 WHERE id = ?1;", ids.back(), r.recorded_at);
  }
  auto purged = purge_old_transcripts(*db, "2025-02-01 00:00:00");
  ASSERT_TRUE(purged.has_value()) << purged.error();
  EXPECT_EQ(*purged, 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string state = row_state(ids[i]);
    if (rows[i].purged) {
      EXPECT_EQ(state, rows[i].status + " t=NULL turns=NULL live=NULL x=NULL n=S reviewed=NULL");
    } else {
      EXPECT_EQ(state, rows[i].status + " " + kOld);
    }
  }
}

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
  EXPECT_EQ(normalize_typographic_quotes("caf\u00E9 \u2014 \u201Aa"), "caf\u00E9 \u2014 \u201Aa");
}

TEST_F(WritesTest, FinalizedNoteCanBeEditedAgainAfterUnfinalize) {
  std::string id = arranged("finalized");
  EXPECT_EQ(save_session_notes(*db, id, {"edit", "", "", ""}, "soap", "").error(), kNoteErr);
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
  exec("UPDATE sessions SET note_reviewed_at = '2025-01-01 09:00:00' WHERE id = ?1;", id);
  auto second = mark_note_reviewed(*db, id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->note_reviewed_at, "2025-01-01 09:00:00Z");
  // An editor's save keeps the stamp; finalizing does too.
  ASSERT_TRUE(save_session_notes(*db, id, {"s", "o", "a", "p"}, "soap", "").has_value());
  ASSERT_TRUE(finalize_session_notes(*db, id).has_value());
  EXPECT_EQ(column(id, "note_reviewed_at"), "2025-01-01 09:00:00");

  exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1;", id);
  auto cleared = clear_note_reviewed(*db, id);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->note_unreviewed);
  auto stats = set_note_generation_stats(*db, id, "legacy-two-pass", R"({"ms":5})");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->note_pipeline, "legacy-two-pass");
  EXPECT_EQ(stats->note_gen_stats, R"({"ms":5})");
  auto meta = set_note_field_meta(*db, id, R"({"subjective":{"source":"model"}})");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->note_field_meta, R"({"subjective":{"source":"model"}})");
  // These three leave updated_at alone; the extraction cache stamps it.
  EXPECT_FALSE(updated(id));
  ASSERT_TRUE(set_note_extractions(*db, id, "[1]").has_value());
  EXPECT_EQ(column(id, "note_extractions"), "[1]");
  EXPECT_TRUE(updated(id));
}

const NoteTemplateShape kSoap = {"soap",
                                 {{"subjective", NoteColumn::Subjective},
                                  {"objective", NoteColumn::Objective},
                                  {"assessment", NoteColumn::Assessment},
                                  {"plan", NoteColumn::Plan}}};

TEST(ImportedFieldMeta, EntriesForFieldsWithTextInTemplateOrder) {
  NoteSections note{"s", " \n", "a", "p"};
  EXPECT_EQ(imported_field_meta(kSoap, note, 1700000000),
            R"({"subjective":{"source":"imported","at":1700000000},)"
            R"("assessment":{"source":"imported","at":1700000000},)"
            R"("plan":{"source":"imported","at":1700000000}})");
  NoteTemplateShape dap = {"dap",
                           {{"data", NoteColumn::Subjective},
                            {"risk", std::nullopt},
                            {"plan", NoteColumn::Plan},
                            {"assessment", NoteColumn::Assessment}}};
  EXPECT_EQ(imported_field_meta(dap, note, 7),
            R"({"data":{"source":"imported","at":7},"plan":{"source":"imported","at":7},)"
            R"("assessment":{"source":"imported","at":7}})");
  EXPECT_EQ(imported_field_meta(kSoap, {}, 7), "{}");
}

TEST_F(WritesTest, ImportedNoteIsFinalizedReviewedAndStoredAsGiven) {
  std::string id = create().id;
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
  Json meta = Json::parse(*s.note_field_meta);
  EXPECT_FALSE(meta.contains("objective"));
  EXPECT_EQ(meta["subjective"]["source"], "imported");
  EXPECT_TRUE(meta["subjective"]["at"].is_number_integer());
}

TEST_F(WritesTest, ImportedNoteDateIsStoredZeroPaddedOrRefused) {
  std::string id = create().id;
  ASSERT_TRUE(
      finalize_imported_note(*db, id, kSoap, {"s", "", "", ""}, "2024-6-1 9:00:00").has_value());
  EXPECT_EQ(column(id, "recorded_at"), "2024-06-01 09:00:00");

  std::string other = create().id;
  for (std::string bad : {"2025-02-31 12:00:00", "2025-01-01", "2025-01-01T12:00:00Z", "soon"}) {
    auto refused = finalize_imported_note(*db, other, kSoap, {"s", "", "", ""}, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "Not a valid timestamp: " + bad);
  }
  EXPECT_EQ(column(other, "status"), "recording");
  EXPECT_EQ(column(other, "note_subjective"), std::nullopt);
}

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

TEST_F(WritesTest, PendingListAndGeneratedNoteCount) {
  std::string archived = add_patient("p-arch", "Arch Ived");
  exec(
      "UPDATE patients SET archived_at = '2025-01-01 00:00:00', note_prompt = 'x' WHERE id = "
      "'p-arch';");
  exec("UPDATE patients SET note_prompt = 'Keep it short' WHERE id = ?1;", patient);

  auto empty = list_pending_note_sessions(*db);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  std::string older = arranged("transcribed");
  std::string newer = arranged("transcribed");
  exec("UPDATE sessions SET recorded_at = '2025-01-01 10:00:00' WHERE id = ?1;", older);
  exec("UPDATE sessions SET recorded_at = '2025-02-01 10:00:00' WHERE id = ?1;", newer);
  std::string hidden = create({.patient_id = archived}).id;
  exec("UPDATE sessions SET status = 'transcribed' WHERE id = ?1;", hidden);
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
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "patient", "queue_status"}));
  EXPECT_TRUE(json["queue_status"].is_null());
  EXPECT_EQ(json["patient"].dump(),
            R"({"id":"p1","name":"Alex Doe","note_prompt":"Keep it short"})");
  EXPECT_EQ(json["session"], session_to_json((*pending)[0].session));

  // notes-ready and finalized count; an imported note does not.
  auto count = count_generated_notes(*db);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2);
  ASSERT_TRUE(finalize_imported_note(*db, older, kSoap, {"s", "", "", ""}, "2025-01-01 12:00:00")
                  .has_value());
  EXPECT_EQ(count_generated_notes(*db).value_or(-1), 2);
}

TEST(ParseSessionDate, RealCalendarDaysOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> noon;
  };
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
    ASSERT_EQ(date.has_value(), c.noon.has_value()) << c.text;
    if (date) {
      EXPECT_EQ(session_noon_timestamp(*date), *c.noon) << c.text;
    }
  }
  // Zero-padded noon times keep text order in time order.
  EXPECT_LT(session_noon_timestamp(*parse_session_date("2025-9-5")),
            session_noon_timestamp(*parse_session_date("2025-10-1")));
}

}  // namespace
}  // namespace tess::testing
