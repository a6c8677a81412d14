/*
 * Checks that deleting a patient removes the sessions and recording files together, or refuses and
 * removes nothing. Each test builds rows by SQL and real files under the recordings folder, asks
 * for the summary or the deletion through a command, then looks at the database, the disk and the
 * log. The outcomes show an order: a failed database delete leaves the files alone, while a file
 * that can't be removed does not bring the rows back. Stored paths are untrusted input, and one
 * that leads outside the recordings folder blocks the whole deletion.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "patients/patients.hpp"
#include "support/records_app.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::RecordsApp;

void write_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file has its full size
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
}

class PatientDeletion : public ::testing::Test {
 protected:
  // The log goes into this test's own home folder, where log_text reads it. TearDown uninstalls it
  // before t_ is destroyed.
  void SetUp() override { ASSERT_TRUE(log::install(t_.test().home() / "logs", false)); }
  void TearDown() override { log::uninstall(); }

  std::string create(const char* name) {
    auto created = t_.call("create_patient", {{"name", name}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.ok ? created.value["id"].get<std::string>() : std::string();
  }
  void add_session(const std::string& id, const std::string& patient, const char* status,
                   std::optional<std::string> transcript, std::optional<std::string> audio_path) {
    t_.exec(
        "INSERT INTO sessions (id, patient_id, status, transcript, audio_path) VALUES (?1, ?2, "
        "?3, ?4, ?5)",
        id, patient, status, transcript, audio_path);
  }
  Json summary(const std::string& id) {
    auto answer = t_.call("cmd_get_patient_deletion_summary", {{"id", id}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  // A missing result becomes -1, which no COUNT can return, so it can't pass for a real 0.
  std::int64_t count(const std::string& sql, const std::string& id) {
    return t_.value<std::int64_t>(sql, id).value_or(-1);
  }
  std::string log_text() {
    // A log file that does not exist reads as empty text, so "nothing logged" holds whether or not
    // the file was created.
    return read_file(t_.test().home() / "logs" / "tessarine.log").value_or("");
  }
  fs::path recordings() const { return t_.data_dir() / "recordings"; }

  RecordsApp t_;
};

Json summary_json(std::int64_t sessions, std::int64_t transcripts, std::int64_t finalized,
                  std::uint64_t bytes) {
  return {{"session_count", sessions},
          {"transcript_count", transcripts},
          {"finalized_note_count", finalized},
          {"audio_bytes", bytes}};
}

TEST_F(PatientDeletion, EmptyAndUnknownPatientsSummarizeToZerosButOnlyKnownOnesDelete) {
  const std::string id = create("Ann");
  EXPECT_EQ(summary(id), summary_json(0, 0, 0, 0));
  EXPECT_EQ(summary("nobody"), summary_json(0, 0, 0, 0));
  auto refused = t_.call("cmd_delete_patient", {{"id", "nobody"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Patient not found");
  EXPECT_TRUE(t_.call("cmd_delete_patient", {{"id", id}}).ok);
  EXPECT_TRUE(t_.call("get_patient", {{"id", id}}).value.is_null());
}

// Of the three sessions, s1 and s2 have transcripts and s1 alone is finalized. The audio total is
// the 1234 bytes of s1: the missing file of s2 adds nothing, and s3 has no path. Ben's session and
// file show that the deletion keeps to one patient.
TEST_F(PatientDeletion, RemovesSessionsAndRecordingsSkippingAMissingFileQuietly) {
  const std::string id = create("Ann");
  const std::string other = create("Ben");
  add_session("s1", id, "finalized", "hello", "recordings/s1.m4a");
  add_session("s2", id, "transcribed", "again", "recordings/s2.m4a");  // file missing
  add_session("s3", id, "recorded", std::nullopt, std::nullopt);
  add_session("o1", other, "recorded", std::nullopt, "recordings/o1.m4a");
  write_file(recordings() / "s1.m4a", 1234);
  write_file(recordings() / "o1.m4a", 10);

  EXPECT_EQ(summary(id), summary_json(3, 2, 1, 1234));
  auto deleted = t_.call("cmd_delete_patient", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_TRUE(deleted.value.is_null());

  EXPECT_FALSE(fs::exists(recordings() / "s1.m4a"));
  EXPECT_TRUE(fs::exists(recordings() / "o1.m4a"));
  EXPECT_TRUE(t_.call("get_patient", {{"id", id}}).value.is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = ?1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = ?1", other), 1);
  // The missing s2.m4a counts as already removed and earns no warning.
  EXPECT_EQ(log_text(), "");
}

TEST_F(PatientDeletion, AFailingDeleteRollsBackAndTouchesNoFile) {
  const std::string id = create("Ann");
  add_session("s1", id, "finalized", "hello", "recordings/s1.m4a");
  write_file(recordings() / "s1.m4a", 5);
  // The trigger makes SQLite abort the delete of the patient row, and its message becomes the
  // command's error. The session must still be there afterwards, and its file too, since a file
  // can't be rolled back.
  t_.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON patients BEGIN SELECT RAISE(ABORT, 'forced "
      "failure'); END;");
  auto refused = t_.call("cmd_delete_patient", {{"id", id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "forced failure");
  EXPECT_FALSE(t_.call("get_patient", {{"id", id}}).value.is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = ?1", id), 1);
  EXPECT_TRUE(fs::exists(recordings() / "s1.m4a"));
}

// The rows are gone by the time the file fails, so the command still succeeds and leaves a warning
// behind.
TEST_F(PatientDeletion, AFileThatCannotBeRemovedIsLoggedByItsNameOnly) {
  const std::string id = create("Ann");
  add_session("s1", id, "recorded", std::nullopt, "recordings/s1.m4a");
  fs::create_directories(recordings() / "s1.m4a");  // unlink refuses a folder
  auto deleted = t_.call("cmd_delete_patient", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = ?1", id), 0);
  EXPECT_TRUE(fs::exists(recordings() / "s1.m4a"));
  const std::string text = log_text();
  EXPECT_NE(text.find("[app_lib::patients][WARN] db_delete_patient_cascade: failed to remove "
                      "audio file s1.m4a: Is a directory\n"),
            std::string::npos)
      << text;
  // The log must not reveal where the app keeps its data.
  EXPECT_EQ(text.find(t_.data_dir().string()), std::string::npos);
}

// Each path leaves the folder in its own way: absolute, by dot-dot, through a symlinked file or
// folder, by naming the folder itself, or by hiding the rest behind a NUL character. A good
// recording beside the bad one must survive as well.
TEST_F(PatientDeletion, StoredPathsOutsideTheRecordingsFolderRefuseTheWholeDeletion) {
  const fs::path outside = t_.test().home() / "outside";
  write_file(outside / "victim.bin", 7);
  write_file(t_.data_dir() / "tessarine-notes.txt", 3);
  fs::create_directories(recordings());
  fs::create_symlink(outside / "victim.bin", recordings() / "link.m4a");
  fs::create_directory_symlink(outside, recordings() / "linked");
  const std::string paths[] = {
      (outside / "victim.bin").string(),
      "../../outside/victim.bin",
      "recordings/../../../outside/victim.bin",
      "recordings/./link.m4a",
      "tessarine-notes.txt",
      "recordings",
      "recordings/link.m4a",
      "recordings/linked/victim.bin",
      "recordings/x" + std::string(1, '\0') + "/../../tessarine-notes.txt",
  };
  for (const auto& path : paths) {
    const std::string id = create("Ann");
    // Refused patients stay in the database from one pass to the next, so the session ids carry
    // the patient id to remain unique.
    add_session("safe-" + id, id, "recorded", std::nullopt, "recordings/safe.m4a");
    add_session("bad-" + id, id, "recorded", std::nullopt, path);
    write_file(recordings() / "safe.m4a", 100);

    // Just the 100 bytes of safe.m4a count; the size of the outside file is left out of the
    // summary.
    EXPECT_EQ(summary(id)["audio_bytes"], 100) << path;
    auto refused = t_.call("cmd_delete_patient", {{"id", id}});
    EXPECT_FALSE(refused.ok) << path;
    EXPECT_EQ(refused.value,
              "A recording of this patient is stored outside the recordings folder, so nothing "
              "was deleted")
        << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE patient_id = ?1", id), 2) << path;
    EXPECT_FALSE(t_.call("get_patient", {{"id", id}}).value.is_null()) << path;
    EXPECT_TRUE(fs::exists(recordings() / "safe.m4a")) << path;
  }
  EXPECT_TRUE(fs::exists(outside / "victim.bin"));
  EXPECT_TRUE(fs::exists(t_.data_dir() / "tessarine-notes.txt"));
}

// The check is about where the path leads, not whether the file exists. Dot-dot is refused even
// when it would end inside, as in recordings/sub/../s1.m4a, and the folder name must match in
// case.
TEST(RecordingFile, AcceptsPathsInsideTheRecordingsFolderOnly) {
  testing::TempDir dir;
  const fs::path app_data = dir.path() / "app";
  fs::create_directories(app_data / "recordings" / "sub");
  const struct {
    std::string stored;
    bool accepted;
  } cases[] = {
      {"recordings/s1.m4a", true},
      {"recordings/sub/s1.wav", true},
      {"recordings/missing-folder/s1.m4a", true},  // nothing there to remove
      {"recordings/", false},
      {"recordings//s1.m4a", true},  // a doubled separator still names a file inside
      {"recordings/sub/../s1.m4a", false},
      {"Recordings/s1.m4a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto file = recording_file(app_data, c.stored);
    EXPECT_EQ(file.has_value(), c.accepted) << c.stored;
    if (file) {
      // An accepted path comes back joined to the app folder.
      EXPECT_EQ(*file, app_data / c.stored);
    }
  }
}

}  // namespace
}  // namespace tess
