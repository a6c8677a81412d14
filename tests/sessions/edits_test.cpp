/*
 * Exercises the commands that change or remove a session: transfer, diagnosis, times, office,
 * audio and deletion, together with the storage figures. The fixture adds a recording manager and
 * a recordings folder to the shared session set-up, so a test can arrange three things that must
 * agree: the database row, the file on disk and the recording in progress. Tests usually prepare
 * these directly, call a command by name, and then look at the answer and at what is left behind.
 * Refused calls are also checked for leaving the row or the file as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording/recording_manager.hpp"
#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"

namespace tess::testing {
namespace {

// Keeps the same manager object that the app state holds, so a recording that a test puts into its
// slot is the one the commands see.
class EditsTest : public SessionsTest {
 protected:
  // The base set-up comes first, and the manager is registered before a test can call a command
  // that looks for it.
  void SetUp() override {
    SessionsTest::SetUp();
    manager = std::make_shared<RecordingManager>();
    t.app().state().manage(manager);
    recordings = t.data_dir() / "recordings";
    std::filesystem::create_directories(recordings);
  }

  // The stream is a temporary, so it is flushed and closed at the end of the statement, and the
  // file has its full size when the path is returned.
  std::filesystem::path write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
    return path;
  }

  // A session whose recording file exists, as the recording stop leaves it.
  Session with_recording(std::size_t bytes = 100) {
    Session s = create();
    write_file(recordings / (s.id + ".m4a"), bytes);
    // The stored path is relative to the app-data folder, not to the recordings folder, hence the
    // "recordings/" in front.
    exec("UPDATE sessions SET status = 'recorded', audio_path = ?2 WHERE id = ?1;", s.id,
         "recordings/" + s.id + ".m4a");
    return s;
  }

  // Files placed here lie outside the app-data folder, which the tests on foreign paths and links
  // depend on.
  std::filesystem::path home_file(const std::string& name) { return t.home() / name; }

  // Stored times have whole seconds, so an update within the second of creation would look
  // unchanged. An old stamp makes any later write visible.
  void age_updated_at(const std::string& id) {
    exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1;", id);
  }

  // A failed query gives -1, which no real count can equal, so the caller's comparison fails as
  // well.
  std::int64_t session_count() {
    auto n = db->with([](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    });
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  std::shared_ptr<RecordingManager> manager;
  std::filesystem::path recordings;
};

// Several inputs break more than one rule at once, and the expected message shows which check
// answers first: unknown session, still recording, same patient, then the target.
TEST_F(EditsTest, TransferChecksComeInTheirOrder) {
  add_patient("p2", "Blake Roe");
  add_patient("p-archived", "Casey Poe");
  exec("UPDATE patients SET archived_at = datetime('now') WHERE id = 'p-archived';");
  Session recording = create();  // still 'recording'
  Session done = create();
  exec("UPDATE sessions SET status = 'finalized' WHERE id = ?1;", done.id);

  struct Case {
    std::string session;
    std::string target;
    std::string error;
  };
  // An archived patient gets the same answer as one that does not exist.
  const std::vector<Case> cases = {
      {"nope", patient, "Session not found."},
      // Recording wins over "same patient" and over a missing target.
      {recording.id, patient,
       "This session is still recording. Stop the recording first, then try "
       "again."},
      {recording.id, "nobody",
       "This session is still recording. Stop the recording first, then "
       "try again."},
      // Same patient wins over the target check (the patient itself is fine here).
      {done.id, patient, "That's already the current patient for this session."},
      {done.id, "nobody", "Target patient not found."},
      {done.id, "p-archived", "Target patient not found."},
  };
  for (const auto& c : cases) {
    Answer answer =
        t.call("cmd_transfer_session", {{"sessionId", c.session}, {"newPatientId", c.target}});
    EXPECT_FALSE(answer.ok) << c.session << " -> " << c.target;
    EXPECT_EQ(answer.value, c.error) << c.session << " -> " << c.target;
  }
  // A refused transfer must neither announce anything nor move the session.
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_EQ(column(done.id, "patient_id"), patient);
}

// The row is filled with a note, a code, a transcript and a path so that a transfer touching more
// than the owner would show. It is also finalized, which does not block a transfer.
TEST_F(EditsTest, TransferMovesOnlyTheOwnerAndAnnouncesTheOldOne) {
  add_patient("p2", "Blake Roe");
  Session s = create();
  exec(
      "UPDATE sessions SET status = 'finalized', transcript = 'Therapist: Hi', note_plan = 'Plan', "
      "diagnosis_code = 'F41.1', audio_path = 'recordings/x.m4a' WHERE id = ?1;",
      s.id);
  age_updated_at(s.id);
  Answer answer = t.call("cmd_transfer_session", {{"sessionId", s.id}, {"newPatientId", "p2"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());

  Session moved = load(s.id);
  EXPECT_EQ(moved.patient_id, "p2");
  EXPECT_EQ(moved.status, "finalized");
  EXPECT_EQ(moved.transcript, "Therapist: Hi");
  EXPECT_EQ(moved.note_plan, "Plan");
  EXPECT_EQ(moved.diagnosis_code, "F41.1");
  EXPECT_EQ(moved.audio_path, "recordings/x.m4a");
  // Loaded times carry a trailing Z that the column itself lacks, so the old stamp is written with
  // it here.
  EXPECT_NE(moved.updated_at, "2000-01-01 00:00:00Z");

  // Once the row has moved it no longer tells who owned the session before, so the event has to
  // carry the old patient as well as the new one.
  auto events = t.events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session-transferred");
  EXPECT_EQ(
      events[0].payload.dump(),
      Json({{"session_id", s.id}, {"old_patient_id", patient}, {"new_patient_id", "p2"}}).dump());
}

TEST_F(EditsTest, DiagnosisIsStoredAsGivenUntilFinalized) {
  Session s = create();
  Answer saved =
      t.call("cmd_save_diagnosis", {{"sessionId", s.id}, {"code", " F41.1 "}, {"label", "GAD"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["diagnosis_code"], " F41.1 ");  // neither trimmed nor checked
  EXPECT_EQ(saved.value["diagnosis_label"], "GAD");

  // The label is left out here and still ends up null: it does not survive from the earlier save.
  Answer cleared = t.call("cmd_save_diagnosis", {{"sessionId", s.id}, {"code", nullptr}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(cleared.value["diagnosis_code"].is_null());
  EXPECT_TRUE(cleared.value["diagnosis_label"].is_null());

  // The finalized session and the unknown id share one message, so a caller cannot tell the two
  // apart.
  exec("UPDATE sessions SET status = 'finalized', diagnosis_code = 'F32.0' WHERE id = ?1;", s.id);
  for (const std::string& id : {s.id, std::string("nope")}) {
    Answer refused = t.call("cmd_save_diagnosis", {{"sessionId", id}, {"code", "F99"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Session not found or is finalized");
  }
  EXPECT_EQ(column(s.id, "diagnosis_code"), "F32.0");
}

// Finalizing does not freeze the times, unlike the diagnosis. The stored duration is also kept: it
// stays at 1800 seconds although the new times span 50 minutes, which is 3000 seconds.
TEST_F(EditsTest, TimesAreStoredInUtcInAnyStatus) {
  Session s = create();
  exec("UPDATE sessions SET status = 'finalized', duration_sec = 1800 WHERE id = ?1;", s.id);
  // The offset of -05:00 is applied and the fraction dropped, so 10:00:00.750 is stored as
  // 15:00:00 and 10:50 as 15:50.
  Answer set = t.call("cmd_set_session_times", {{"id", s.id},
                                                {"startedAt", "2026-03-05T10:00:00.750-05:00"},
                                                {"endedAt", "2026-03-05T10:50:00-05:00"}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(column(s.id, "started_at"), "2026-03-05 15:00:00");
  EXPECT_EQ(column(s.id, "ended_at"), "2026-03-05 15:50:00");
  EXPECT_EQ(set.value["recorded_at"], "2026-03-05 15:00:00Z");
  EXPECT_EQ(set.value["started_at"], set.value["recorded_at"]);
  EXPECT_EQ(set.value["times_explicit"], true);
  EXPECT_EQ(set.value["duration_sec"], 1800);

  struct Case {
    std::string id, start, end, error;
  };
  // The end must be strictly later, and instants are compared, not text: 11:00 at +01:00 is 10:00
  // UTC, equal to the end given. A missing offset, a second of 60 and 29 February in a year that
  // is not a leap year are all refused as timestamps.
  const std::vector<Case> refused = {
      {s.id, "2026-03-05T10:00:00Z", "2026-03-05T10:00:00Z",
       "Session end time must be after the start time."},
      {s.id, "2026-03-05T11:00:00+01:00", "2026-03-05T10:00:00Z",
       "Session end time must be after the start time."},
      // The start is parsed first.
      {s.id, "yesterday", "never", "Not a valid timestamp: yesterday"},
      {s.id, "2026-03-05T10:00:00Z", "2026-03-05 11:00", "Not a valid timestamp: 2026-03-05 11:00"},
      {s.id, "2026-03-05T10:00:60Z", "2026-03-05T11:00:00Z",
       "Not a valid timestamp: 2026-03-05T10:00:60Z"},
      {s.id, "2025-02-29T10:00:00Z", "2025-02-29T11:00:00Z",
       "Not a valid timestamp: 2025-02-29T10:00:00Z"},
      {"nope", "2026-03-05T10:00:00Z", "2026-03-05T11:00:00Z", "Session not found"},
  };
  for (const auto& c : refused) {
    Answer answer =
        t.call("cmd_set_session_times", {{"id", c.id}, {"startedAt", c.start}, {"endedAt", c.end}});
    EXPECT_FALSE(answer.ok) << c.start;
    EXPECT_EQ(answer.value, c.error) << c.start;
  }
  // The row still has the start from the accepted call, so none of the refusals wrote anything.
  EXPECT_EQ(column(s.id, "started_at"), "2026-03-05 15:00:00");
}

// The new session takes the default office, which gives the later moves a known starting point.
// The finalized status does not prevent changing or clearing it.
TEST_F(EditsTest, OfficeMustBeActiveAndNullClears) {
  exec("INSERT INTO offices (id, name, is_default) VALUES ('o1', 'Main', 1);");
  exec("INSERT INTO offices (id, name, archived_at) VALUES ('o-old', 'Old', datetime('now'));");
  exec("INSERT INTO offices (id, name) VALUES ('o2', 'Annex');");
  Session s = create();
  ASSERT_EQ(s.office_id, "o1");
  exec("UPDATE sessions SET status = 'finalized' WHERE id = ?1;", s.id);

  Answer moved = t.call("cmd_set_session_office", {{"id", s.id}, {"officeId", "o2"}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value["office_id"], "o2");

  // Archived and unknown offices are refused alike, and the session keeps the office it had.
  for (const std::string office : {"o-old", "missing"}) {
    Answer refused = t.call("cmd_set_session_office", {{"id", s.id}, {"officeId", office}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "That office no longer exists. Pick another.");
  }
  EXPECT_EQ(column(s.id, "office_id"), "o2");

  Answer missing = t.call("cmd_set_session_office", {{"id", "nope"}, {"officeId", "o1"}});
  EXPECT_EQ(missing.value, "Session not found");

  Answer cleared = t.call("cmd_set_session_office", {{"id", s.id}, {"officeId", nullptr}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(cleared.value["office_id"].is_null());
}

// No office is inserted, and the key is left out instead of sent as null. Clearing must therefore
// work without looking an office up.
TEST_F(EditsTest, ClearingTheOfficeNeedsNoOffices) {
  Session s = create();
  Answer cleared = t.call("cmd_set_session_office", {{"id", s.id}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(cleared.value["office_id"].is_null());
}

// Covers a file that exists, a file already removed behind the app's back, and a session that
// never had one. All three count as success, since the wanted result, no audio, is reached each
// time.
TEST_F(EditsTest, DeletingAudioRemovesTheFileOrAcceptsItGone) {
  Session present = with_recording();
  Session gone = with_recording();
  std::filesystem::remove(recordings / (gone.id + ".m4a"));
  Session none = create();
  for (const auto* s : {&present, &gone, &none}) age_updated_at(s->id);

  for (const auto* s : {&present, &gone, &none}) {
    Answer answer = t.call("cmd_delete_session_audio", {{"sessionId", s->id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value["audio_path"].is_null());
    EXPECT_NE(answer.value["updated_at"], "2000-01-01 00:00:00Z");
    // Removing audio does not alter the status: the session without a file is still in its initial
    // "recording".
    EXPECT_EQ(answer.value["status"], s == &none ? "recording" : "recorded");
  }
  EXPECT_FALSE(std::filesystem::exists(recordings / (present.id + ".m4a")));

  Answer missing = t.call("cmd_delete_session_audio", {{"sessionId", "nope"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Session not found");
}

TEST_F(EditsTest, AFileThatCannotBeDeletedKeepsTheRow) {
  // A non-empty folder where the file should be: its removal fails.
  Session s = create();
  std::filesystem::create_directories(recordings / s.id / "inner");
  exec("UPDATE sessions SET audio_path = ?2 WHERE id = ?1;", s.id, "recordings/" + s.id);
  // Deleting the session must fail too, because dropping the row would lose the only stored path
  // to what is still on disk.
  for (const std::string name : {"cmd_delete_session_audio", "cmd_delete_session"}) {
    Answer answer = t.call(name, {{"sessionId", s.id}});
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Failed to delete audio file: "))
        << answer.value;
    EXPECT_EQ(column(s.id, "audio_path"), "recordings/" + s.id);
  }
}

// The bad path is still cleared from the row and the call succeeds; just the deletion on disk is
// skipped.
TEST_F(EditsTest, AudioPathOutsideTheAppDataFolderIsNeverDeleted) {
  const auto outside = write_file(home_file("keep.txt"), 10);
  // An absolute path, a relative one that climbs out, and the app-data folder itself.
  for (const std::string& stored :
       {outside.string(), std::string("../../keep.txt"), std::string(".")}) {
    Session s = create();
    exec("UPDATE sessions SET audio_path = ?2 WHERE id = ?1;", s.id, stored);
    Answer answer = t.call("cmd_delete_session_audio", {{"sessionId", s.id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value["audio_path"].is_null());
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(t.data_dir()));
}

TEST_F(EditsTest, OnlyFilesOfTheRecordingsFolderAreDeleted) {
  // The app-data folder holds the database and its key beside the recordings.
  const auto inside = write_file(t.data_dir() / "keep.bin", 10);
  for (const std::string name : {"cmd_delete_session_audio", "cmd_delete_session"}) {
    // "recordings/../keep.bin" starts with the right folder name but resolves to a file beside it,
    // so comparing the start of the text would not be enough.
    for (const std::string stored : {"keep.bin", "recordings/../keep.bin", "./keep.bin"}) {
      // A new session is needed for each path, since the second command removes the row on
      // success.
      Session s = create();
      exec("UPDATE sessions SET audio_path = ?2 WHERE id = ?1;", s.id, stored);
      Answer answer = t.call(name, {{"sessionId", s.id}});
      ASSERT_TRUE(answer.ok) << name << " " << stored << ": " << answer.value;
      EXPECT_TRUE(std::filesystem::exists(inside)) << name << " " << stored;
    }
  }
}

TEST_F(EditsTest, DeletingASessionRemovesItsFileThenItsRow) {
  Session s = with_recording();
  Session other = with_recording();
  Answer answer = t.call("cmd_delete_session", {{"sessionId", s.id}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  // The outer value says that the query worked and the inner one whether a row was found, so a
  // deleted session is a successful load of nothing.
  EXPECT_FALSE(load_session(*db, s.id)->has_value());
  EXPECT_FALSE(std::filesystem::exists(recordings / (s.id + ".m4a")));
  EXPECT_TRUE(std::filesystem::exists(recordings / (other.id + ".m4a")));

  Answer again = t.call("cmd_delete_session", {{"sessionId", s.id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Session not found");
}

// Puts a recording into the manager by hand, without a real capture, and watches the stop channel
// from the receiving side.
TEST_F(EditsTest, DeletingTheSessionBeingRecordedStopsItAndRemovesItsFile) {
  Session recorded = create();
  Session other = create();
  const auto file = write_file(recordings / (recorded.id + ".wav"), 500);
  // The capture keeper's end of the stop channel tells whether the capture was told to end.
  auto [stop_tx, stop_rx] = make_signal();
  {
    // The block limits how long the slot is locked, so it is free again before the commands and
    // is_recording look at it.
    auto slot = manager->active.lock();
    ASSERT_TRUE(slot.has_value());
    auto rec = std::make_unique<ActiveRecording>();
    rec->session_id = recorded.id;
    rec->audio_path = file;
    // The sending end moves into the recording while the test keeps the receiver, so a stop signal
    // can only come through the manager's slot.
    rec->stop_tx.emplace(std::move(stop_tx));
    **slot = std::move(rec);
  }

  // Another session's deletion leaves the recording alone.
  ASSERT_TRUE(t.call("cmd_delete_session", {{"sessionId", other.id}}).ok);
  EXPECT_TRUE(is_recording(*manager));
  // A wait of zero just polls: TimedOut means that nothing has been sent yet.
  EXPECT_EQ(stop_rx.wait_for(std::chrono::milliseconds(0)), SignalWait::TimedOut);

  Answer answer = t.call("cmd_delete_session", {{"sessionId", recorded.id}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(stop_rx.wait_for(std::chrono::milliseconds(0)), SignalWait::Received);
  EXPECT_FALSE(is_recording(*manager));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Both sessions are gone by now, the other one from the earlier call.
  EXPECT_EQ(session_count(), 0);
}

// Of the five sessions, two qualify. The others are spared for one reason each: one is being
// recorded now, one has the status "recorded", and one belongs to another patient.
TEST_F(EditsTest, StuckRecordingRowsGoExceptTheOneRecordingNow) {
  add_patient("p2", "Blake Roe");
  Session stuck1 = create();
  Session stuck2 = create();
  Session live = create();
  Session done = with_recording();
  Session elsewhere = create({.patient_id = "p2"});
  const auto file = write_file(recordings / (stuck1.id + ".m4a"), 10);
  {
    auto slot = manager->active.lock();
    ASSERT_TRUE(slot.has_value());
    auto rec = std::make_unique<ActiveRecording>();
    rec->session_id = live.id;
    rec->audio_path = recordings / (live.id + ".m4a");
    **slot = std::move(rec);
  }
  Answer answer = t.call("cmd_dev_delete_recording_sessions", {{"patientId", patient}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, 2);
  EXPECT_FALSE(load_session(*db, stuck1.id)->has_value());
  EXPECT_FALSE(load_session(*db, stuck2.id)->has_value());
  EXPECT_TRUE(load_session(*db, live.id)->has_value());
  EXPECT_TRUE(load_session(*db, done.id)->has_value());
  EXPECT_TRUE(load_session(*db, elsewhere.id)->has_value());
  EXPECT_TRUE(std::filesystem::exists(file));  // files are not touched

  // Emptying the slot ends the protection of the live session, so the second call removes exactly
  // that one.
  manager->active.lock().value()->reset();
  Answer idle = t.call("cmd_dev_delete_recording_sessions", {{"patientId", patient}});
  EXPECT_EQ(idle.value, 1);
}

// Just 1000 + 234 = 1234 bytes count. The 5000 in the subfolder and the 7000 behind the link are
// left out, so links are not followed.
TEST_F(EditsTest, StorageUsageCountsOnlyRegularFilesDirectlyInRecordings) {
  write_file(recordings / "a.m4a", 1000);
  write_file(recordings / "b.wav", 234);
  std::filesystem::create_directories(recordings / "sub");
  write_file(recordings / "sub" / "nested.m4a", 5000);
  const auto big = write_file(home_file("big.bin"), 7000);
  std::filesystem::create_symlink(big, recordings / "link.m4a");
  std::filesystem::create_directory_symlink(recordings / "sub", recordings / "dirlink");

  Answer answer = t.call("cmd_get_storage_usage");
  ASSERT_TRUE(answer.ok) << answer.value;
  const auto db_size = std::filesystem::file_size(t.data_dir() / "tessarine.db");
  EXPECT_EQ(answer.value.dump(), Json({{"recordings_bytes", 1234}, {"db_bytes", db_size}}).dump());
}

// A missing recordings folder counts as zero bytes instead of failing the command.
TEST_F(EditsTest, StorageUsageWithoutRecordingsOrDatabase) {
  std::filesystem::remove_all(recordings);
  Answer answer = t.call("cmd_get_storage_usage");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["recordings_bytes"], 0);
  EXPECT_GT(answer.value["db_bytes"].get<std::uint64_t>(), 0u);

  // An app whose data folder holds nothing at all.
  TestApp empty;
  // Called directly on a second app that has neither a database file nor recordings, so both
  // figures must be zero without an error.
  auto usage = storage_usage(empty.app());
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->recordings_bytes, 0u);
  EXPECT_EQ(usage->db_bytes, 0u);
}

// The guard is a temporary that is gone at the end of its statement, so the commands find the lock
// free but poisoned.
TEST_F(EditsTest, PoisonedLockIsAnswered) {
  Session s = create();
  { db->lock()->poison(); }
  // Patient "p2" was not added in this test, yet the lock error is what comes back, so it is
  // reported ahead of the target check.
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"cmd_save_diagnosis", {{"sessionId", s.id}}},
           {"cmd_transfer_session", {{"sessionId", s.id}, {"newPatientId", "p2"}}},
           {"cmd_set_session_times",
            {{"id", s.id},
             {"startedAt", "2026-01-01T10:00:00Z"},
             {"endedAt", "2026-01-01T11:00:00Z"}}},
           {"cmd_set_session_office", {{"id", s.id}}},
           {"cmd_delete_session", {{"sessionId", s.id}}},
           {"cmd_delete_session_audio", {{"sessionId", s.id}}},
           {"cmd_dev_delete_recording_sessions", {{"patientId", patient}}},
       }) {
    Answer answer = t.call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace tess::testing
