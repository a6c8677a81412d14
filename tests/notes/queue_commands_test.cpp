// The queue's commands and the field regeneration, through the application's command table,
// with the real queue and worker and a scripted run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notes/note_queue_fixture.hpp"

namespace tess::testing {
namespace {

using ::testing::ElementsAre;

// At 75 characters this passes the transcript check, which turns away the 49 letters used below as
// too little to work with.
const std::string kSpeech =
    "Therapist: What would you like to focus on today? Client: My sleep, mostly.";

// Runs each test on the pro tier, unless the test switches it, with the worker already started. A
// job the worker picks up stays running until the test finishes or cancels it, so a test can look
// at the queue while one job runs and others wait.
class QueueCommandsTest : public NoteQueueTest {
 protected:
  void SetUp() override {
    NoteQueueTest::SetUp();
    use_tier("pro");
    start_worker();
  }
  // The answer's error text ("" when the command succeeded).
  std::string error_of(const Answer& answer) {
    // Read as a string only on failure, as a successful answer may be null or a number.
    return answer.ok ? "" : answer.value.get<std::string>();
  }
};

// Each refused session fails in its own way: unknown id, wrong status, no transcript, nothing but
// silence markers and white space, and 49 characters of text, which is too short and gets the same
// answer as silence.
TEST_F(QueueCommandsTest, GenerateNotesChecksTheSessionInOrderAndQueuesTheRequest) {
  add_session("s-final", "finalized", kSpeech, "2026-01-01 09:00:00");
  add_session("s-none", "transcribed", std::nullopt, "2026-01-01 09:00:00");
  add_session("s-silent", "notes-ready", "[BLANK_AUDIO]  \n[Silence]", "2026-01-01 09:00:00");
  add_session("s-short", "transcribed", std::string(49, 'w'), "2026-01-01 09:00:00");
  struct Case {
    std::string session;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "Session not found"},
           {"s-final",
            "Session is 'finalized' — notes can only be generated for transcribed sessions."},
           {"s-none", "Session has no transcript"},
           {"s-silent",
            "Transcript is empty or contains only silence — nothing to generate notes from."},
           {"s-short",
            "Transcript is empty or contains only silence — nothing to generate notes from."},
       }) {
    EXPECT_EQ(error_of(call("cmd_generate_notes", {{"sessionId", c.session}})), c.error)
        << c.session;
  }
  EXPECT_TRUE(queue_events().empty());

  add_session("s-ok", "notes-ready", kSpeech, "2026-01-01 09:00:00");
  auto answer = call("cmd_generate_notes", {{"sessionId", "s-ok"},
                                            {"prePrompt", "  keep it short"},
                                            {"replaceAll", false},
                                            {"reformat", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  // The worker starts the job in its own time, so the test waits for it before reading the job or
  // the events.
  const auto jobs = run.wait_started(1);
  EXPECT_EQ(jobs[0].pre_prompt, "  keep it short");
  // True although the request said false: the job does not take this value from the caller.
  EXPECT_TRUE(jobs[0].replace_all);
  EXPECT_TRUE(jobs[0].reformat);
  EXPECT_FALSE(jobs[0].field_id.has_value());
  // The same request again while it runs: null, and nothing new.
  EXPECT_TRUE(call("cmd_generate_notes", {{"sessionId", "s-ok"},
                                          {"prePrompt", "  keep it short"},
                                          {"reformat", true}})
                  .value.is_null());
  // One pair of events for two calls shows that the repeat left no mark.
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued s-ok 0", "notes-started s-ok"));
  EXPECT_EQ(call("cmd_note_gen_state", {{"sessionId", "s-ok"}}).value, "generating");
  EXPECT_TRUE(call("cmd_note_gen_state", {{"sessionId", "s-short"}}).value.is_null());
}

// The list holds transcribed sessions of active patients, newest first. s-ready is in the queue
// but not transcribed, so it stays out, and s-archived is transcribed but belongs to an archived
// patient.
TEST_F(QueueCommandsTest, PendingListLeavesArchivedPatientsOutAndMarksWhatTheQueueHolds) {
  exec("INSERT INTO patients (id, name, archived_at) VALUES ('p-old', 'Old Patient', "
       "datetime('now'));");
  add_session("s1", "transcribed", kSpeech, "2026-01-01 09:00:00");
  add_session("s2", "transcribed", kSpeech, "2026-01-02 09:00:00");
  add_session("s3", "transcribed", kSpeech, "2026-01-03 09:00:00");
  add_session("s4", "transcribed", kSpeech, "2026-01-04 09:00:00");
  add_session("s-archived", "transcribed", kSpeech, "2026-01-05 09:00:00", "p-old");
  add_session("s-ready", "notes-ready", kSpeech, "2026-01-06 09:00:00");
  ASSERT_TRUE(enqueue("s1"));
  // s1 must be running before s3 joins; otherwise the statuses below would depend on timing.
  run.wait_started(1);
  ASSERT_TRUE(enqueue("s3"));
  ASSERT_TRUE(enqueue("s-ready", "plan"));

  const Json list = call("cmd_list_pending_sessions").value;
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> rows;
  for (const auto& item : list) {
    rows.push_back(item["session"]["id"].get<std::string>() + " " +
                   (item["queue_status"].is_null() ? "-" : item["queue_status"].get<std::string>()));
  }
  EXPECT_THAT(rows, ElementsAre("s4 -", "s3 queued", "s2 -", "s1 running"));
  // The dump pins the order of the keys as well as their values, and shows that an unset note
  // prompt is sent as null.
  EXPECT_EQ(list[0]["patient"].dump(), R"({"id":"p1","name":"Alex Doe","note_prompt":null})");
}

// The count is every transcribed session, archived patients' included, less every job the queue
// holds, whatever session the job is for, and never below zero.
TEST_F(QueueCommandsTest, PendingCountIsTranscribedSessionsLessQueuedJobs) {
  exec("INSERT INTO patients (id, name, archived_at) VALUES ('p-old', 'Old Patient', "
       "datetime('now'));");
  add_session("s-archived", "transcribed", kSpeech, "2026-01-05 09:00:00", "p-old");
  add_session("s-ready", "notes-ready", kSpeech, "2026-01-06 09:00:00");
  add_session("s-ready2", "notes-ready", kSpeech, "2026-01-06 10:00:00");
  add_session("s-final", "finalized", kSpeech, "2026-01-07 09:00:00");
  EXPECT_EQ(call("cmd_count_pending_notes").value, 1);  // the archived patient's counts

  // 1 transcribed session and two queued regenerations of ready notes: 0.
  ASSERT_TRUE(enqueue("s-ready", "plan"));
  run.wait_started(1);
  ASSERT_TRUE(enqueue("s-ready2", "subjective"));
  EXPECT_EQ(call("cmd_count_pending_notes").value, 0);
  // A third job outnumbers the sessions: still 0.
  ASSERT_TRUE(enqueue("s-final", "plan"));
  // 1 - 3 is -2, which is reported as 0.
  EXPECT_EQ(call("cmd_count_pending_notes").value, 0);
  // One finish for each of the three jobs, the running one and the two behind it.
  run.finish();
  run.finish();
  run.finish();

  // 4 transcribed sessions, one running and two waiting: 1.
  add_session("s1", "transcribed", kSpeech, "2026-01-01 09:00:00");
  add_session("s2", "transcribed", kSpeech, "2026-01-02 09:00:00");
  add_session("s3", "transcribed", kSpeech, "2026-01-03 09:00:00");
  // Starts are counted from the beginning of the test, the three jobs above included. The fourth
  // start is therefore s1, and since jobs run one at a time, it also means that the third has
  // ended and the queue holds s1 alone.
  run.wait_started(3);
  ASSERT_TRUE(enqueue("s1"));
  run.wait_started(4);
  ASSERT_TRUE(enqueue("s2"));
  ASSERT_TRUE(enqueue("s3"));
  // s-archived, s1, s2 and s3 are transcribed and three jobs are held: 4 - 3 = 1.
  EXPECT_EQ(call("cmd_count_pending_notes").value, 1);
}

// Unlike cmd_generate_notes, this command does not turn a session away for its transcript: s-mid
// goes in with an empty one, and with an archived patient. The answer counts the jobs added, so
// s-new, already running, is not in it, and s-done is left out by its status.
TEST_F(QueueCommandsTest, EnqueueAllQueuesEveryTranscribedSessionOldestFirstAndRunsThemOneByOne) {
  exec("INSERT INTO patients (id, name, archived_at) VALUES ('p-old', 'Old Patient', "
       "datetime('now'));");
  add_session("s-new", "transcribed", kSpeech, "2026-03-01 09:00:00");
  add_session("s-old", "transcribed", kSpeech, "2026-01-01 09:00:00");
  add_session("s-mid", "transcribed", "", "2026-02-01 09:00:00", "p-old");
  add_session("s-done", "finalized", kSpeech, "2025-12-01 09:00:00");
  ASSERT_TRUE(enqueue("s-new"));
  run.wait_started(1);
  auto answer = call("cmd_enqueue_all_pending_notes");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, 2);  // s-new runs already
  EXPECT_EQ(queue_->snapshot().waiting, (std::vector<std::string>{"s-old", "s-mid"}));
  EXPECT_EQ(run.started_count(), 1u);
  // Two finishes end s-new and s-old, which lets s-mid start as the third job.
  run.finish();
  run.finish();
  const auto jobs = run.wait_started(3);
  EXPECT_EQ(jobs[1].session_id, "s-old");
  EXPECT_EQ(jobs[2].session_id, "s-mid");
}

// The answer is true on the lite tier while the queue holds a job; an empty queue or the pro tier
// gives false. The tier is read at each call, so switching to pro changes the answer although both
// jobs are still there.
TEST_F(QueueCommandsTest, CancelAnswersTheCountAndWillPauseFollowsTheTierAndTheQueue) {
  EXPECT_EQ(call("cmd_recording_will_pause_note_gen").value, false);
  use_tier("lite");
  EXPECT_EQ(call("cmd_recording_will_pause_note_gen").value, false);
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  EXPECT_EQ(call("cmd_recording_will_pause_note_gen").value, true);
  ASSERT_TRUE(enqueue("b"));
  use_tier("pro");
  EXPECT_EQ(call("cmd_recording_will_pause_note_gen").value, false);
  // The running job and the waiting one both count.
  EXPECT_EQ(call("cmd_cancel_note_gen_queue").value, 2);
  run.wait_stopped(1);
  // The stopped run is still being wound down until the worker goes idle.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(call("cmd_cancel_note_gen_queue").value, 0);
}

// The field id is matched by exact case against the sections of the note's template, not against
// the database columns: s1 has text in note_subjective, yet "subjective" is refused because dap
// has no section with that id.
TEST_F(QueueCommandsTest, RegenerateFieldChecksTheTemplateAndTheNoteBeforeQueueingOneField) {
  add_session("s1", "notes-ready", kSpeech, "2026-01-01 09:00:00");
  add_session("s-blank", "notes-ready", kSpeech, "2026-01-01 09:00:00");
  add_session("s-final", "finalized", kSpeech, "2026-01-01 09:00:00");
  add_session("s-odd", "notes-ready", kSpeech, "2026-01-01 09:00:00");
  exec("UPDATE sessions SET note_format = 'dap', note_subjective = 'Data text.' WHERE id = 's1';");
  // Spaces or a line break alone count as no note.
  exec("UPDATE sessions SET note_subjective = '  ', note_plan = '\n' WHERE id = 's-blank';");
  exec("UPDATE sessions SET note_plan = 'Plan.' WHERE id = 's-final';");
  exec("UPDATE sessions SET note_format = 'nope', note_plan = 'Plan.' WHERE id = 's-odd';");
  const auto regen = [&](const std::string& session, const std::string& field) {
    return error_of(call("cmd_regenerate_note_field", {{"sessionId", session}, {"fieldId", field}}));
  };
  EXPECT_EQ(regen("missing", "plan"), "Session not found");
  EXPECT_EQ(regen("s1", "Plan"), "'Plan' is not a section of the DAP template");
  EXPECT_EQ(regen("s1", "subjective"), "'subjective' is not a section of the DAP template");
  EXPECT_EQ(regen("s-blank", "plan"), "Generate the note first, then regenerate a section.");
  EXPECT_EQ(regen("s-final", "plan"),
            "Session is 'finalized' — notes can only be generated for transcribed sessions.");
  // A format that names no template is checked against soap's fields.
  EXPECT_EQ(regen("s-odd", "data"), "'data' is not a section of the SOAP template");
  EXPECT_TRUE(queue_events().empty());

  // A blank instruction is dropped, while "  shorter" further down reaches the job with its
  // spaces.
  ASSERT_TRUE(call("cmd_regenerate_note_field",
                   {{"sessionId", "s1"}, {"fieldId", "data"}, {"instruction", "   "}})
                  .ok);
  const auto jobs = run.wait_started(1);
  EXPECT_EQ(jobs[0].field_id, "data");
  EXPECT_FALSE(jobs[0].pre_prompt.has_value());
  EXPECT_TRUE(jobs[0].replace_all);
  EXPECT_FALSE(jobs[0].reformat);
  // Another section of the same session while its job runs: null, no event, never run.
  const Answer again = call("cmd_regenerate_note_field",
                            {{"sessionId", "s1"}, {"fieldId", "plan"}, {"instruction", "x"}});
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued s1 0", "notes-started s1"));
  run.finish();
  // Once the worker is idle, a count still at 1 proves that the plan request was not kept for
  // later. The same section is accepted next, now that the session has no job.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(run.started_count(), 1u);

  ASSERT_TRUE(call("cmd_regenerate_note_field",
                   {{"sessionId", "s1"}, {"fieldId", "plan"}, {"instruction", "  shorter"}})
                  .ok);
  const auto second = run.wait_started(2);
  EXPECT_EQ(second[1].field_id, "plan");
  EXPECT_EQ(second[1].pre_prompt, "  shorter");
}

}  // namespace
}  // namespace tess::testing
