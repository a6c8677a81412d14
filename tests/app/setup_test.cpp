#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "app/assembly.hpp"
#include "db/db.hpp"
#include "lib/log.hpp"
#include "recording/recording_manager.hpp"
#include "support/test_app.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using testing::TestApp;

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override { log::uninstall(); }
  std::string log_text(TestApp& t) {
    return read_file(*t.app().folders().log_dir / "tessarine.log").value_or("");
  }
};

TEST_F(SetupTest, OpensTheDatabaseAndRegistersItsState) {
  TestApp t;
  ASSERT_TRUE(setup(t.app()).has_value());
  auto* db = t.app().state().get<AppDb>();
  ASSERT_NE(db, nullptr);
  auto* setup_error = t.app().state().get<DbSetupError>();
  ASSERT_NE(setup_error, nullptr);
  EXPECT_FALSE((**setup_error->text.lock()).has_value());
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "tessarine.db"));
  // Settings persist through the registered connection.
  EXPECT_TRUE(t.call("cmd_set_config", {{"key", "practice_name"}, {"value", "v"}}).ok);
  EXPECT_EQ(t.call("cmd_get_config", {{"key", "practice_name"}}).value, "v");
  std::string text = log_text(t);
  EXPECT_NE(text.find("[app_lib][WARN] Build channel: release; telemetry live\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Paths (dev build"), std::string::npos);  // info lines are not written
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's umask for the length of a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(SetupTest, OnlyTheOwnerCanReachTheDataFolderTheDatabaseAndItsCompanions) {
  // With no umask at all, files and folders would be open to everyone unless made private.
  ScopedUmask open_to_all(0);
  struct Case {
    const char* what;
    std::optional<unsigned> existing_folder_mode;  // nothing: the folder is new
  };
  for (const auto& c : {Case{"a new installation", std::nullopt},
                        Case{"a folder an earlier version left open", 0755u}}) {
    SCOPED_TRACE(c.what);
    TestApp t;
    const auto data = t.data_dir();
    if (c.existing_folder_mode) {
      std::filesystem::create_directories(data);
      std::filesystem::permissions(data, std::filesystem::perms(*c.existing_folder_mode));
    }
    ASSERT_TRUE(setup(t.app()).has_value());
    EXPECT_TRUE(t.call("cmd_set_config", {{"key", "practice_name"}, {"value", "v"}}).ok);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "tessarine.db"), 0600u);
    EXPECT_EQ(mode_of(data / ".dbkey"), 0600u);

    // The companions exist only while the engine writes: look while a write is under way, in
    // the rollback journal the database uses and in the write-ahead log.
    auto* db = t.app().state().get<AppDb>();
    ASSERT_NE(db, nullptr);
    for (const auto& [journal_mode, companions] :
         {std::pair<std::string, std::vector<std::string>>{"DELETE", {"-journal"}},
          {"WAL", {"-wal", "-shm"}}}) {
      auto seen = db->with([&](SqlConnection& conn) -> std::expected<void, std::string> {
        if (auto set = conn.execute_batch("PRAGMA journal_mode = " + journal_mode + ";"); !set) {
          return set;
        }
        if (auto begun = conn.execute_batch(
                "BEGIN IMMEDIATE; INSERT INTO app_config (key, value) VALUES ('j', 'x') "
                "ON CONFLICT (key) DO UPDATE SET value = value || 'x';");
            !begun) {
          return begun;
        }
        for (const auto& suffix : companions) {
          EXPECT_EQ(mode_of(data / ("tessarine.db" + suffix)), 0600u) << suffix;
        }
        return conn.execute_batch("COMMIT;");
      });
      EXPECT_TRUE(seen.has_value()) << journal_mode << ": " << seen.error();
    }
    log::uninstall();
  }
}

TEST_F(SetupTest, AnUnopenableDatabaseFallsBackToMemoryAndKeepsTheError) {
  TestApp t;
  std::filesystem::create_directories(t.data_dir());
  {
    // A database that the key on disk does not open.
    std::ofstream(t.data_dir() / ".dbkey") << std::string(64, 'a');
    std::ofstream(t.data_dir() / "tessarine.db", std::ios::binary) << std::string(8192, '\x5a');
  }
  ASSERT_TRUE(setup(t.app()).has_value());
  auto* setup_error = t.app().state().get<DbSetupError>();
  ASSERT_NE(setup_error, nullptr);
  auto kept = **setup_error->text.lock();
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(log_text(t).find("[app_lib][ERROR] Database initialization failed: " + *kept),
            std::string::npos);
  // The fall-back has no tables: settings fail with the engine's text, and the error is offered.
  auto read = t.call("cmd_get_config", {{"key", "k"}});
  EXPECT_FALSE(read.ok);
  // Every maintenance pass failed on it, each with its own warning, and start-up went on.
  for (const std::string line :
       {"Crashed-recording sweep failed: ", "TESS-490: retention default migration failed: ",
        "Transcript retention sweep failed: ", "TESS-317: transcript_turns backfill failed: "}) {
    EXPECT_NE(log_text(t).find("[app_lib][WARN] " + line), std::string::npos) << line;
  }
  EXPECT_EQ(t.call("cmd_get_db_setup_error").value, *kept);
}

TEST_F(SetupTest, MaintenanceRunsBeforeTheDatabaseIsRegisteredAndLogsItsWarnings) {
  TestApp t;
  std::filesystem::create_directories(t.data_dir());
  {
    // A database of an earlier run that crashed while recording.
    auto seeded = open_database_connection(t.data_dir(), {builtin_migrations(), nullptr});
    ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
    ASSERT_TRUE(seeded->execute_batch(R"sql(
INSERT INTO patients (id, name) VALUES ('p1', 'Alex');
INSERT INTO sessions (id, patient_id, transcript) VALUES ('s-empty', 'p1', '  ');
INSERT INTO sessions (id, patient_id, transcript) VALUES ('s-text', 'p1', 'Therapist: hello');
)sql"));
  }
  ASSERT_TRUE(setup(t.app()).has_value());
  std::string text = log_text(t);
  EXPECT_NE(text.find("[app_lib][WARN] Crashed-recording sweep: recovered 1 session(s) from "
                      "partial transcript, deleted 1 empty\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TESS-490"), std::string::npos);  // info: not written at warn level
  auto* manager = t.app().state().get<RecordingManager>();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(is_recording(*manager));
  EXPECT_EQ(t.call("get_session", {{"id", "s-empty"}}).value, nullptr);
  EXPECT_EQ(t.call("get_session", {{"id", "s-text"}}).value["status"], "transcribed");
  EXPECT_EQ(t.call("cmd_get_audio_retention_policy").value, "keep_forever");
}

TEST_F(SetupTest, WithTheMarkerNothingIsLogged) {
  TestApp t;
  std::filesystem::create_directories(t.data_dir());
  std::ofstream(t.data_dir() / ".diagnostics_disabled").close();
  ASSERT_TRUE(setup(t.app()).has_value());
  EXPECT_FALSE(std::filesystem::exists(*t.app().folders().log_dir / "tessarine.log"));
}

}  // namespace
}  // namespace tess
