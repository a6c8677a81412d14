/*
 * Holds and releases runs of the queue's worker from the test and compares the events it emits as
 * one ordered list, so an extra, missing or misplaced event fails. The run blocks on the worker's
 * thread while the test thread queues, cancels or changes the recording. The wait helpers bring
 * both threads to a known point, and settle gives the worker time to act where nothing should
 * happen. The tier is set before the worker starts, since it decides whether a recording holds the
 * queue.
 */
#include "notes/note_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/services_app.hpp"
#include "notes/note_queue_fixture.hpp"

namespace tess::testing {
namespace {

using ::testing::ElementsAre;

// The number in a queued event counts the running job too: with a running, b gets 1, c 2 and d 3.
// When a ends, c moves to 1 and d to 2; b gets no position event, because its start says it.
TEST_F(NoteQueueTest, EventsTellTheOrderOfTheQueueAndEachJobsPlaceInIt) {
  use_tier("pro");
  start_worker();
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  ASSERT_TRUE(enqueue("b"));
  ASSERT_TRUE(enqueue("c"));
  ASSERT_TRUE(enqueue("d"));
  run.finish();
  run.wait_started(2);
  EXPECT_THAT(wait_events(11),
              ElementsAre("notes-queued a 0", "notes-started a", "notes-queued b 1",
                          "notes-queued c 2", "notes-queued d 3", "notes-done a",
                          "notes-started b", "notes-position-changed c 1",
                          "notes-position-changed d 2"));
}

TEST_F(NoteQueueTest, ASecondRequestForASessionThatRunsOrWaitsIsDroppedWhateverItAsks) {
  use_tier("pro");
  start_worker();
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  ASSERT_TRUE(enqueue("b"));
  // A whole note or one section, for a session that runs or waits: refused without a sound.
  EXPECT_FALSE(enqueue("a"));
  EXPECT_FALSE(enqueue("b"));
  EXPECT_FALSE(enqueue("a", "plan"));
  EXPECT_FALSE(enqueue("b", "subjective"));
  // Four refused requests leave one waiting entry for b and no event. The refusal goes by session
  // id, so another field_id does not make a second job.
  EXPECT_EQ(queue_->snapshot().waiting, (std::vector<std::string>{"b"}));
  EXPECT_THAT(queue_events(),
              ElementsAre("notes-queued a 0", "notes-started a", "notes-queued b 1"));
  // Releases are counted, so the second finish may come before b has started: a uses one and b
  // finds the other.
  run.finish();
  run.finish();
  const auto jobs = run.wait_started(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].session_id, "b");
  EXPECT_FALSE(jobs[1].field_id.has_value());
  // Once its job has ended the session can be asked for again.
  wait_events(5);
  EXPECT_TRUE(enqueue("a", "plan"));
}

TEST_F(NoteQueueTest, CancelRemovesTheWaitingJobsInOrderThenStopsTheRunningOne) {
  use_tier("pro");
  start_worker();
  EXPECT_EQ(cancel_note_queue(*queue_, app()), 0u);
  EXPECT_TRUE(queue_events().empty());

  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  ASSERT_TRUE(enqueue("b"));
  ASSERT_TRUE(enqueue("c"));
  EXPECT_EQ(cancel_note_queue(*queue_, app()), 3u);
  EXPECT_THAT(run.wait_stopped(1), ElementsAre("a"));
  // Without this pause a worker that wrongly went on to b or c could start it after the checks
  // below had passed.
  settle();
  EXPECT_THAT(queue_events(),
              ElementsAre("notes-queued a 0", "notes-started a", "notes-queued b 1",
                          "notes-queued c 2", "notes-cancelled b", "notes-cancelled c",
                          "notes-cancelled a"));
  EXPECT_EQ(run.started_count(), 1u);
  // The cancel belonged to the stopped job: the next one runs to its end.
  ASSERT_TRUE(enqueue("d"));
  run.wait_started(2);
  run.finish();
  EXPECT_TRUE(events().wait_for("notes-done").has_value());
  EXPECT_TRUE(wait_idle());
}

TEST_F(NoteQueueTest, ARequestMadeWhileItsRunIsBeingCancelledIsQueuedAgain) {
  use_tier("pro");
  start_worker();
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  bool accepted = false;
  // The request is made from inside the emission, and accepted is read as soon as
  // cancel_note_queue returns, so the event for the running job has to be sent before that.
  events().set_hook([&](const RecordedEvent& e) {
    if (e.name == "notes-cancelled") accepted = enqueue("a");
  });
  EXPECT_EQ(cancel_note_queue(*queue_, app()), 1u);
  events().set_hook(nullptr);
  EXPECT_TRUE(accepted);
  run.wait_stopped(1);
  const auto jobs = run.wait_started(2);
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(NoteQueueTest, LiteTierHoldsTheQueueOnceForTheWholeRecordingAndResumesOnce) {
  use_tier("lite");
  start_worker();
  start_recording();
  // The pause is announced once a job arrives, not when the recording begins: the queued event
  // comes first in the list below.
  ASSERT_TRUE(enqueue("a"));
  wait_events(2);
  // Changes that leave a recording running neither start the job nor pause again.
  recording_->recording_changed.notify();
  recording_->recording_changed.notify();
  settle();
  EXPECT_EQ(run.started_count(), 0u);
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued a 0", "notes-queue-paused"));
  EXPECT_EQ(events().wait_for("notes-queue-paused")->dump(), R"({"reason":"recording"})");
  stop_recording();
  run.wait_started(1);
  EXPECT_THAT(wait_events(4), ElementsAre("notes-queued a 0", "notes-queue-paused",
                                          "notes-queue-resumed", "notes-started a"));
  EXPECT_EQ(events().wait_for("notes-queue-resumed")->dump(), "{}");
}

TEST_F(NoteQueueTest, LiteJobRunningWhenARecordingStartsGoesBackToTheFrontAndRunsAgainAfterIt) {
  use_tier("lite");
  start_worker();
  ASSERT_TRUE(enqueue("a", "plan"));
  run.wait_started(1);
  start_recording();
  EXPECT_THAT(run.wait_stopped(1), ElementsAre("a"));
  // The fifth event is the pause. Waiting for it makes sure that a is back in the queue before b
  // is added, so b stands behind it with 1 ahead.
  wait_events(5);
  ASSERT_TRUE(enqueue("b"));
  settle();
  stop_recording();
  const auto jobs = run.wait_started(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].session_id, "a");
  EXPECT_EQ(jobs[1].field_id, "plan");  // unchanged by the interruption
  // b is told 1 twice: when queued behind the waiting a, and again when a starts, because a
  // running job counts as ahead too.
  EXPECT_THAT(wait_events(9),
              ElementsAre("notes-queued a 0", "notes-started a", "notes-cancelled a",
                          "notes-queued a 0", "notes-queue-paused", "notes-queued b 1",
                          "notes-queue-resumed", "notes-started a",
                          "notes-position-changed b 1"));
}

TEST_F(NoteQueueTest, TheSameRequestMadeDuringTheInterruptionKeepsItsPlace) {
  use_tier("lite");
  start_worker();
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  // The clinician asks again at the moment the interrupted job is being put back.
  events().set_hook([this](const RecordedEvent& e) {
    // The hook runs before the recorder lists the event that set it off, which is why the queued
    // event stands ahead of the cancelled one below.
    if (e.name == "notes-cancelled") {
      EXPECT_TRUE(enqueue("a"));
    }
  });
  start_recording();
  run.wait_stopped(1);
  wait_events(5);
  settle();
  events().set_hook(nullptr);
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued a 0", "notes-started a",
                                          "notes-queued a 0", "notes-cancelled a",
                                          "notes-queue-paused"));
  // Putting the interrupted job back finds the new request for a already there, so there is one
  // entry and one queued event.
  EXPECT_EQ(queue_->snapshot().waiting, std::vector<std::string>{"a"});
}

TEST_F(NoteQueueTest, ProTierGoesOnThroughARecording) {
  use_tier("pro");
  start_worker();
  start_recording();
  ASSERT_TRUE(enqueue("a"));
  run.wait_started(1);
  start_recording();  // another change while the run goes on
  settle();
  run.finish();
  EXPECT_TRUE(events().wait_for("notes-done").has_value());
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued a 0", "notes-started a", "notes-done a"));
  // Asking for zero stopped runs returns at once, so this reads the list without waiting.
  EXPECT_TRUE(run.wait_stopped(0).empty());
}

TEST_F(NoteQueueTest, AWakeUpDuringALiteRecordingPausesEvenWithNothingWaiting) {
  use_tier("lite");
  start_worker();
  start_recording();
  ASSERT_TRUE(enqueue("a"));
  wait_events(2);
  // The cancel takes the only waiting job. The end of the recording still brings the resumed
  // event, but no run starts.
  cancel_note_queue(*queue_, app());
  stop_recording();
  EXPECT_THAT(wait_events(4), ElementsAre("notes-queued a 0", "notes-queue-paused",
                                          "notes-cancelled a", "notes-queue-resumed"));
  settle();
  EXPECT_EQ(run.started_count(), 0u);
}

TEST_F(NoteQueueTest, HandOffQueuesOnlyAUsableTranscriptOfANoteableSession) {
  CapturedLog log;
  use_tier("pro");
  const std::string speech = "Therapist: How was the week since we last met? Client: Better.";
  add_session("s-ok", "transcribed", speech, "2026-01-01 10:00:00");
  add_session("s-final", "finalized", speech, "2026-01-02 10:00:00");
  add_session("s-silent", "transcribed", "[BLANK_AUDIO] [Silence]", "2026-01-03 10:00:00");
  add_session("s-none", "transcribed", std::nullopt, "2026-01-04 10:00:00");
  // No worker is started here, so a queued job stays queued and emits nothing further. The usable
  // session comes last: its 0 ahead shows that the four before it left no job behind.
  for (const char* id : {"s-final", "s-silent", "s-none", "s-missing", "s-ok"}) {
    auto_note_handoff(app(), id);
  }
  EXPECT_THAT(queue_events(), ElementsAre("notes-queued s-ok 0"));
  const std::string text = log.text();
  EXPECT_NE(text.find("Auto note-gen: session s-final is 'finalized', skipping"), std::string::npos);
  EXPECT_NE(text.find("Auto note-gen: session s-silent transcript empty/silence, skipping"),
            std::string::npos);
  EXPECT_NE(text.find("Auto note-gen: session s-none transcript empty/silence, skipping"),
            std::string::npos);
  EXPECT_NE(text.find("Auto note-gen: session s-missing not loadable: no such session"),
            std::string::npos);
  EXPECT_EQ(text.find(speech), std::string::npos);
}

}  // namespace
}  // namespace tess::testing
