/*
 * Runs the note import commands against a test app and checks three places: the answer, the stored
 * session row and the emitted events. Each test writes a file under the app's home, gives its path
 * a grant from the open dialog and calls the command with JSON arguments. Grants are the state
 * that carries over between calls: a refused import and a preview leave the grant in place, while
 * a successful import uses it up. The order of calls within a test therefore matters, and tests
 * pass `false` to `import` when they mean to rely on an earlier grant or on none.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "note_import/note_import.hpp"
#include "notes/case_overview.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "util/utf8.hpp"

namespace tess::testing {
namespace {

class NoteImportTest : public SessionsTest {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = t.home() / name;
    write_bytes(path, bytes);
    return path;
  }
  // A query that fails gives -1, so an expectation of 0 sessions cannot pass because of a database
  // error.
  std::int64_t session_count() {
    auto n = db->with([](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    });
    return n.value_or(-1);
  }
  // With `grant` false the call has only what earlier calls left behind, which is how the tests
  // tell a kept grant from a spent one.
  Answer import(const std::filesystem::path& path, Json extra = Json::object(), bool grant = true) {
    if (grant) t.grant(DialogKind::Open, path);
    Json args = {
        {"patientId", patient}, {"filePath", path.string()}, {"recordedDate", "2024-03-05"}};
    // Keys in `extra` replace the defaults as well as add to them. The grant above is for `path`,
    // so a test that replaces `filePath` must pass the same file as `path`, or the import is
    // refused for want of a grant.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return t.call("cmd_import_ehr_note", args);
  }
};

TEST_F(NoteImportTest, ASoapTextBecomesAFinalizedReviewedSession) {
  const auto path = file("visit.txt", "S: slept badly\nO: calm\nA: improving\nP:\n");
  Answer a = import(path);
  ASSERT_TRUE(a.ok) << a.value;
  const std::string id = a.value["id"];
  EXPECT_EQ(a.value["status"], "finalized");
  EXPECT_EQ(a.value["source"], "imported-note");
  EXPECT_EQ(a.value["note_format"], "soap");
  EXPECT_EQ(a.value["note_subjective"], "slept badly");
  EXPECT_EQ(a.value["note_plan"], "");
  EXPECT_EQ(column(id, "note_pipeline"), "imported");
  // No times were given, so the session is placed at noon of the recorded date and `started_at`
  // stays null.
  EXPECT_EQ(column(id, "recorded_at"), "2024-03-05 12:00:00");
  EXPECT_EQ(column(id, "session_setting"), "in-person");
  EXPECT_TRUE(column(id, "note_reviewed_at").has_value());
  EXPECT_FALSE(column(id, "started_at").has_value());
  const Json meta = Json::parse(*column(id, "note_field_meta"));
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) {
    keys.push_back(k);
    EXPECT_EQ(v["source"], "imported");
  }
  // The empty plan gets no entry, though its heading was found. The keys are compared in the order
  // they were written; a JSON type that sorted its keys would put assessment first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"subjective", "objective", "assessment"}));
  auto event = t.events().wait_for("session-imported");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["session"]["id"], id);
}

TEST_F(NoteImportTest, AnImportStartsTheCaseOverviewBeforeItAnnouncesTheSession) {
  auto runner = std::make_shared<CaseOverviewRunner>();
  t.app().state().manage(runner);
  Answer a = import(file("visit.txt", "S: slept badly\nA: improving\n"));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(t.events().wait_for("session-imported").has_value());
  // Only the two event names of interest are collected, so other events may come between them. The
  // wait above ensures the import's event is already in the list, and a second overview start
  // would fail the comparison too.
  std::vector<std::string> order;
  for (const auto& e : t.events().events()) {
    if (e.name == "case-overview-regen-started") {
      order.push_back(e.name + " " + e.payload["patient_id"].get<std::string>());
    }
    if (e.name == "session-imported") order.push_back(e.name);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"case-overview-regen-started p1", "session-imported"}));
  // The runner is stopped while the app and its database still exist.
  runner->stop_all();
}

// RTF shapes whose reduction once left bytes that are not UTF-8, which a strict JSON dump of
// the stored text then threw on: as a transcript and as an earlier note they import, and
// everything answered and stored is well-formed.
TEST_F(NoteImportTest, RtfShapesThatOnceBrokeCharactersImportAsValidText) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"control-symbol.rtf", "{\\rtf1 S: caf\\\xC3\xA9 \\par A: calm}"},
      {"code-page.rtf", "{\\rtf1\\ansicpg65001 S: x \\'ff y\\par A: calm}"},
      {"fallback.rtf", "{\\rtf1\\uc1 S: \\u8212 \xC3\xA9 z\\par A: calm}"},
  };
  for (const auto& [name, content] : files) {
    const auto path = file(name, content);
    t.grant(DialogKind::Open, path);
    Answer transcript =
        t.call("cmd_import_transcript", {{"patientId", patient}, {"filePath", path.string()}});
    ASSERT_TRUE(transcript.ok) << name << ": " << transcript.value;
    Answer note = import(path);
    ASSERT_TRUE(note.ok) << name << ": " << note.value;
    for (const Answer* a : {&transcript, &note}) {
      // The strict form throws on a byte that is not UTF-8.
      EXPECT_NO_THROW((void)a->value.dump()) << name;
      const std::string id = a->value["id"];
      // A column name cannot be bound as a parameter, so it is formatted into the query from this
      // fixed list. COALESCE turns a null column into empty bytes, which pass as valid, so both
      // kinds of import can go through the same three fields.
      for (const char* field : {"transcript", "note_subjective", "note_assessment"}) {
        // The bytes as stored, not as a text read (which repairs them) gives them.
        auto stored = db->with([&](SqlConnection& c) {
          return c.query_one<Blob>(
              fmt::format("SELECT CAST(COALESCE({}, '') AS BLOB) FROM sessions WHERE id = ?1",
                          field),
              id);
        });
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_TRUE(is_valid_utf8(stored->bytes)) << name << " " << field;
      }
    }
  }
}

TEST_F(NoteImportTest, ANoteWithoutHeadingsIsKeptWholeAsTheAssessment) {
  Answer a = import(file("letter.md", "Saw the client today.\nWe talked about work.\n"));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["note_assessment"], "Saw the client today.\nWe talked about work.");
  EXPECT_EQ(a.value["note_subjective"], "");
  const Json meta = Json::parse(*column(a.value["id"], "note_field_meta"));
  // Empty fields have no entry, so the assessment is the sole key.
  EXPECT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta.contains("assessment"));
}

TEST_F(NoteImportTest, SessionDateIsCheckedBeforeTheFileIsTouched) {
  // The path has no file and no grant, so a check of either one that ran before the date check
  // would answer with a different message.
  for (const std::string date : {"2024-13-01", "24-01-01", "", "2024-1", "2024-01-xx"}) {
    // Not even granted: the date is refused first.
    Answer a = import(t.home() / "nowhere.txt", {{"recordedDate", date}}, false);
    EXPECT_FALSE(a.ok) << date;
    EXPECT_EQ(a.value, "Invalid session date (expected YYYY-MM-DD).") << date;
  }
  EXPECT_EQ(session_count(), 0);
}

TEST_F(NoteImportTest, TimesAreSetWhenTheyMakeASessionAndRefusedOtherwise) {
  Answer good = import(file("a.txt", "S: a\nP: b"), {{"startedAt", "2024-03-05T15:00:00.000Z"},
                                                     {"endedAt", "2024-03-05T15:50:00.000Z"}});
  ASSERT_TRUE(good.ok) << good.value;
  EXPECT_EQ(column(good.value["id"], "started_at"), "2024-03-05 15:00:00");
  // With a start time given, `recorded_at` takes that time and not noon.
  EXPECT_EQ(column(good.value["id"], "recorded_at"), "2024-03-05 15:00:00");

  // Times that make no session are refused with their reason, never dropped for noon of the
  // date; the refused file keeps its grant for a retry.
  const struct {
    Json times;
    std::string error;
  } refused[] = {
      {{{"startedAt", "2024-03-05T10:00:00Z"}, {"endedAt", "2024-03-05T09:00:00Z"}},
       "Session end time must be after the start time."},
      {{{"startedAt", "2024-03-05T10:00:00Z"}}, "Enter both a start and an end time (or neither)."},
      {{{"startedAt", "9999-12-31T23:59:60Z"}, {"endedAt", "9999-12-31T23:59:59Z"}},
       "Not a valid timestamp: 9999-12-31T23:59:60Z"},
  };
  const auto path = file("b.txt", "S: a\nP: b");
  // The third case would also fail the check of end against start, so its message shows that each
  // timestamp is validated before the two are compared.
  for (const auto& c : refused) {
    Answer a = import(path, c.times);
    EXPECT_FALSE(a.ok) << c.times;
    EXPECT_EQ(a.value, c.error) << c.times;
  }
  EXPECT_EQ(session_count(), 1);
  // No new grant is given here: the one from the last refused pass must still hold.
  Answer retried = import(path, Json::object(), false);
  EXPECT_TRUE(retried.ok) << retried.value;

  // A panel closed after a failed import gives its grant up: the file must be chosen again.
  const auto dropped = file("c.txt", "S: a\nP: b");
  ASSERT_FALSE(import(dropped, refused[0].times).ok);
  ASSERT_TRUE(t.call("cmd_release_dialog_grants", {{"paths", {dropped.string()}}}).ok);
  Answer after_close = import(dropped, Json::object(), false);
  EXPECT_FALSE(after_close.ok);
  EXPECT_EQ(after_close.value, kPathNotFromDialog);
}

TEST_F(NoteImportTest, AFailedImportLeavesNoSessionBehind) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"empty", {{"filePath", file("empty.txt", "  \n").string()}}},
      {"unknown patient", {{"patientId", "nobody"}}},
      {"impossible day", {{"recordedDate", "2023-02-31"}}},
  };
  for (const auto& [name, extra] : cases) {
    // The empty file must be the one that is granted. With a grant for another path the import
    // would fail for that reason and the case would prove nothing about empty files.
    const auto path = extra.contains("filePath") ? std::filesystem::path(extra["filePath"])
                                                 : file("ok.txt", "S: a\nP: b");
    Answer a = import(path, extra);
    EXPECT_FALSE(a.ok) << name;
  }
  EXPECT_EQ(session_count(), 0);
}

TEST_F(NoteImportTest, OnlyAFileFromTheOpenDialogIsReadAndThePreviewLeavesItsGrant) {
  const auto path = file("dated.txt", "Date of service: 04/09/2024\nS: a\nP: b");
  Answer refused = import(path, Json::object(), false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(kPathNotFromDialog));

  t.grant(DialogKind::Open, path);
  Answer preview = t.call("cmd_preview_note_import", {{"filePath", path.string()}});
  ASSERT_TRUE(preview.ok) << preview.value;
  // The date is read month first: 04/09/2024 is April 9.
  EXPECT_EQ(preview.value, "2024-04-09");
  // Succeeds only because the preview did not spend the grant.
  Answer imported = import(path, Json::object(), false);
  EXPECT_TRUE(imported.ok) << imported.value;
  // The grant went with the import.
  EXPECT_FALSE(import(path, Json::object(), false).ok);

  const auto undated = file("undated.txt", "S: a\nP: b");
  t.grant(DialogKind::Open, undated);
  Answer none = t.call("cmd_preview_note_import", {{"filePath", undated.string()}});
  ASSERT_TRUE(none.ok);
  // A note without a date is a successful preview with a null value, not an error.
  EXPECT_TRUE(none.value.is_null());
}

}  // namespace
}  // namespace tess::testing
