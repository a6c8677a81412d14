/*
 * Drives the session commands by name through the test app and compares their JSON answers, and in
 * places the stored column, with exact expected values. The tests get their sessions from the
 * shared fixture and force a status or an old transcript with direct SQL before calling a command.
 * Inside a test the calls build on one another, since they mostly reuse one row. Refusals are
 * compared by their full text, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"

namespace tess::testing {
namespace {

using SessionCommandsTest = SessionsTest;

// An unknown id is not an error for the two reading commands, in contrast to the editing commands
// below, which refuse it.
TEST_F(SessionCommandsTest, GetAndListAnswerTheSessionJson) {
  Session s = create();
  Answer got = t.call("get_session", {{"id", s.id}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value.dump(), session_json(s));

  // The lookup succeeds and answers null, so a caller has to test the value and not just ok.
  Answer missing = t.call("get_session", {{"id", "nope"}});
  ASSERT_TRUE(missing.ok);
  EXPECT_TRUE(missing.value.is_null());

  Answer listed = t.call("list_sessions", {{"patientId", patient}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].dump(), session_json(s));

  Answer none = t.call("list_sessions", {{"patientId", "nobody"}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, Json::array());

  // Leaving the key out is an argument error, unlike an id that matches nothing; the message names
  // both the key and the command.
  Answer no_key = t.call("get_session", Json::object());
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(
      no_key.value,
      "invalid args `id` for command `get_session`: command get_session missing required key id");
}

// One row goes through replacement by text, replacement by turns, two refused edits and a
// deletion. The order matters: the last call expects the deletion before it to have emptied the
// transcript.
TEST_F(SessionCommandsTest, TranscriptCommands) {
  Session s = create();
  exec("UPDATE sessions SET status = 'transcribed', transcript = 'old' WHERE id = ?1;", s.id);

  // The speaker is split off at the colon of each line, so "Therapist: Hi" becomes the speaker
  // "Therapist" with the text "Hi".
  Answer text = t.call("cmd_update_session_transcript",
                       {{"sessionId", s.id}, {"transcript", "Therapist: Hi\nPatient: Hello"}});
  ASSERT_TRUE(text.ok) << text.value;
  EXPECT_EQ(text.value["transcript_turns"].dump(),
            R"([{"speaker":"Therapist","text":"Hi"},{"speaker":"Patient","text":"Hello"}])");

  // The second turn has no speaker, so it adds just "Two" to the joined text, without a prefix,
  // while the first gives "Speaker A: One".
  Json turns = Json::parse(
      R"([{"speaker":"Speaker A","text":"One","start_cs":5,"end_cs":80},{"text":"Two"}])");
  Answer replaced =
      t.call("cmd_update_session_transcript_turns", {{"sessionId", s.id}, {"turns", turns}});
  ASSERT_TRUE(replaced.ok) << replaced.value;
  EXPECT_EQ(replaced.value["transcript"], "Speaker A: One\nTwo");
  EXPECT_EQ(replaced.value["transcript_turns"][0]["start_cs"], 5);
  EXPECT_EQ(replaced.value["status"], "transcribed");

  // A turn may lack its speaker but not its text.
  Answer bad_turns = t.call("cmd_update_session_transcript_turns",
                            {{"sessionId", s.id}, {"turns", Json::parse(R"([{"speaker":"A"}])")}});
  EXPECT_FALSE(bad_turns.ok);
  EXPECT_EQ(bad_turns.value,
            "invalid args `turns` for command `cmd_update_session_transcript_turns`: missing field "
            "`text`");

  // A space and a newline count as empty, so blank input cannot replace the stored turns.
  Answer empty =
      t.call("cmd_update_session_transcript", {{"sessionId", s.id}, {"transcript", " \n"}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "Transcript cannot be empty");

  Answer deleted = t.call("cmd_delete_session_transcript", {{"sessionId", s.id}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value["transcript"].is_null());
  EXPECT_TRUE(deleted.value["transcript_turns"].is_null());
  EXPECT_EQ(deleted.value["status"], "recorded");

  // With the transcript already gone, the refusal uses one message for both an unknown session and
  // a missing transcript.
  Answer again = t.call("cmd_delete_session_transcript", {{"sessionId", s.id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Session not found or has no transcript to delete");
  EXPECT_TRUE(t.events().events().empty());
}

TEST_F(SessionCommandsTest, MarkNoteReviewed) {
  Session s = create();
  exec("UPDATE sessions SET status = 'notes-ready' WHERE id = ?1;", s.id);
  Answer marked = t.call("cmd_mark_note_reviewed", {{"sessionId", s.id}});
  ASSERT_TRUE(marked.ok) << marked.value;
  EXPECT_FALSE(marked.value["note_reviewed_at"].is_null());
  EXPECT_EQ(marked.value["note_unreviewed"], false);

  Answer missing = t.call("cmd_mark_note_reviewed", {{"sessionId", "nope"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Session not found");
}

// All cases share one session. Null, empty and blank codes each follow a stored code, so clearing
// shows up as a real change.
TEST_F(SessionCommandsTest, SetSessionCpt) {
  Session s = create();
  ASSERT_EQ(s.cpt_code, "90837");
  struct Case {
    Json code;  // null: the key is sent as null; "absent": the key is left out
    bool ok;
    Json stored_or_error;
  };
  const std::vector<Case> cases = {
      {" 90834 ", true, "90834"},
      {nullptr, true, nullptr},
      {"90846", true, "90846"},
      {"", true, nullptr},
      {"90785", true, "90785"},
      {"  ", true, nullptr},
      {"absent", true, nullptr},
      {"9083", false, "Unknown CPT code: 9083"},
      {" abc ", false, "Unknown CPT code: abc"},
      {5, false,
       "invalid args `code` for command `cmd_set_session_cpt`: invalid type: integer `5`, expected "
       "a string"},
  };
  for (const auto& c : cases) {
    Json args = {{"sessionId", s.id}};
    // Null differs from the marker string, so that case still sends the key, with a null value.
    if (c.code != "absent") args["code"] = c.code;
    Answer answer = t.call("cmd_set_session_cpt", args);
    EXPECT_EQ(answer.ok, c.ok) << c.code;
    if (c.ok) {
      EXPECT_EQ(answer.value["cpt_code"], c.stored_or_error) << c.code;
      EXPECT_EQ(column(s.id, "cpt_code"), c.stored_or_error.is_null()
                                              ? std::nullopt
                                              : std::optional<std::string>(c.stored_or_error));
    } else {
      EXPECT_EQ(answer.value, c.stored_or_error) << c.code;
    }
  }

  Answer missing = t.call("cmd_set_session_cpt", {{"sessionId", "nope"}, {"code", "90834"}});
  EXPECT_EQ(missing.value, "Session not found");

  // The loop left the code cleared, so a known one is put back to prove that the refused calls
  // change nothing.
  exec("UPDATE sessions SET status = 'finalized', cpt_code = '90837' WHERE id = ?1;", s.id);
  Answer finalized = t.call("cmd_set_session_cpt", {{"sessionId", s.id}, {"code", "90834"}});
  EXPECT_FALSE(finalized.ok);
  EXPECT_EQ(finalized.value, "This note is finalized. Unfinalize it to change the CPT code.");
  Answer cleared = t.call("cmd_set_session_cpt", {{"sessionId", s.id}});
  EXPECT_EQ(cleared.value, "This note is finalized. Unfinalize it to change the CPT code.");
  // The catalog check comes first.
  Answer unknown = t.call("cmd_set_session_cpt", {{"sessionId", s.id}, {"code", "99999"}});
  EXPECT_EQ(unknown.value, "Unknown CPT code: 99999");
  EXPECT_EQ(column(s.id, "cpt_code"), "90837");
}

// The session is created before the lock is poisoned, because creating it needs the same database.
// The inner block then releases the guard before the commands ask for the lock.
TEST_F(SessionCommandsTest, PoisonedLockIsAnswered) {
  Session s = create();
  {
    auto guard = db->lock();
    ASSERT_TRUE(guard.has_value());
    guard->poison();
  }
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"get_session", {{"id", s.id}}},
           {"list_sessions", {{"patientId", patient}}},
           {"cmd_mark_note_reviewed", {{"sessionId", s.id}}},
           {"cmd_set_session_cpt", {{"sessionId", s.id}, {"code", "90834"}}},
           {"cmd_delete_session_transcript", {{"sessionId", s.id}}},
       }) {
    Answer answer = t.call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace tess::testing
