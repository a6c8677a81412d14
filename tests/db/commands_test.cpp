/*
 * Runs the settings, database reset and debug information commands through call and checks their
 * answers together with the rows, files and log lines they leave. The reset tests start from a
 * DbSetupError that holds a text and an in-memory AppDb registered in the app. A reset moves the
 * old files aside, opens a new database, swaps it into that same AppDb and only then clears the
 * error. The error is what permits a reset, so one that fails at the swap can be repeated. The
 * naming of backups is also tested directly on backup_database_files.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

using testing::call;
using testing::file_bytes;
using testing::open_plain;
using testing::plain_options;
using testing::poison;
using testing::shared_db;
using testing::TempHome;
using testing::write_bytes;

class SettingsCommands : public testing::AppWithDatabase {
 protected:
  // Counts rows through the connection itself, so a test can tell a replaced or deleted row from
  // one the commands merely report differently. The result is dereferenced unchecked, so call this
  // only while the database works.
  std::int64_t rows(const std::string& key) {
    return *db->with([&](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT count(*) FROM app_config WHERE key = ?1", key);
    });
  }
};

TEST_F(SettingsCommands, GetAnswersNullUntilSetAndSetReplacesInPlace) {
  EXPECT_EQ(call(app, "cmd_get_config", {{"key", "practice_name"}}).value, Json(nullptr));
  auto set = call(app, "cmd_set_config", {{"key", "practice_name"}, {"value", "1"}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, Json(nullptr));
  EXPECT_EQ(call(app, "cmd_get_config", {{"key", "practice_name"}}).value, Json("1"));
  ASSERT_TRUE(call(app, "cmd_set_config", {{"key", "practice_name"}, {"value", "Two"}}).ok);
  EXPECT_EQ(call(app, "cmd_get_config", {{"key", "practice_name"}}).value, Json("Two"));
  // One row after two writes shows that the second replaced the first and did not add to it.
  EXPECT_EQ(rows("practice_name"), 1);
}

TEST_F(SettingsCommands, NullMissingOrEmptyValueDeletesButBlanksAreKept) {
  // A null value, an absent one and an empty string all mean "clear".
  const Json clearing[] = {
      {{"key", "therapist_pronouns"}, {"value", nullptr}},
      {{"key", "therapist_pronouns"}},
      {{"key", "therapist_pronouns"}, {"value", ""}},
  };
  for (const auto& args : clearing) {
    // Stored anew in each round, since the round before deleted the row and a deletion needs
    // something to remove.
    ASSERT_TRUE(set_config_value(*db, "therapist_pronouns", "they/them"));
    auto answer = call(app, "cmd_set_config", args);
    ASSERT_TRUE(answer.ok) << args;
    EXPECT_EQ(rows("therapist_pronouns"), 0) << args;
    EXPECT_EQ(call(app, "cmd_get_config", {{"key", "therapist_pronouns"}}).value, Json(nullptr));
  }
  // Only the empty string clears; a single blank is a value and is stored unchanged.
  ASSERT_TRUE(call(app, "cmd_set_config", {{"key", "therapist_pronouns"}, {"value", " "}}).ok);
  EXPECT_EQ(call(app, "cmd_get_config", {{"key", "therapist_pronouns"}}).value, Json(" "));
  // Deleting a key that is not set succeeds.
  EXPECT_TRUE(delete_config_value(*db, "never_set"));
}

// The page stores only the settings it owns, each value checked; the keys that point the app
// somewhere (the speech model file, the download and event addresses) are never page settings.
TEST_F(SettingsCommands, OnlyThePagesOwnKeysAreStoredAndEachValueIsChecked) {
  enum Outcome { Stored, BadValue, NotSettable };
  // Stored rows must be accepted, BadValue rows belong to a key the page owns but carry a value it
  // refuses, and NotSettable rows are refused for the key whatever the value. Refused texts
  // include one with a line break, one of 401 characters and one that is not valid UTF-8. For
  // auto_stop_minutes, 0 and 50 are accepted while -5 and 99999 are not.
  const struct {
    const char* key;
    Json value;
    Outcome outcome;
  } cases[] = {
      {"therapist_name", "Dr. Ana Flores", Stored},
      {"practice_name", "Harbor \xC3\x89quipe", Stored},
      {"license_number", "LMFT 12345", Stored},
      {"therapist_pronouns", "they/them", Stored},
      {"terminology", "patient", Stored},
      {"auto_stop_minutes", "50", Stored},
      {"auto_stop_minutes", "0", Stored},
      {"export_header_fields", R"(["patient_name","date_of_birth"])", Stored},
      {"export_header_fields", "[]", Stored},
      {"help_tooltip_seen", "1", Stored},
      {"notes_tier_hint_dismissed", "1", Stored},
      {"finalize_deletion_notice_dismissed", "1", Stored},
      // values their owners do not know
      {"therapist_name", "Ana\nFlores", BadValue},
      {"practice_name", std::string(401, 'x'), BadValue},
      {"license_number", "\xFF\xFE", BadValue},
      {"terminology", "customer", BadValue},
      {"auto_stop_minutes", "-5", BadValue},
      {"auto_stop_minutes", "99999", BadValue},
      {"auto_stop_minutes", "forty", BadValue},
      {"export_header_fields", "patient_name", BadValue},
      {"export_header_fields", R"([1,2])", BadValue},
      {"help_tooltip_seen", "yes", BadValue},
      // keys the page does not own
      {"whisper_model", "/home/someone/evil.bin", NotSettable},
      {"llama_download_base", "http://127.0.0.1:1/", NotSettable},
      {"download_access_token", "secret", NotSettable},
      {"telemetry_endpoint", "http://127.0.0.1:2/", NotSettable},
      {"onboarding_complete", "1", NotSettable},
      {"audio_retention_policy", "keep_forever", NotSettable},
      {"e2e_check", "kept", NotSettable},
  };
  for (const auto& c : cases) {
    // Several cases share a key. Without this, the row left by storing "0" for auto_stop_minutes
    // would still be counted when "-5" is refused.
    ASSERT_TRUE(delete_config_value(*db, c.key));
    auto answer = call(app, "cmd_set_config", {{"key", c.key}, {"value", c.value}});
    EXPECT_EQ(answer.ok, c.outcome == Stored) << c.key << " = " << c.value;
    EXPECT_EQ(rows(c.key), c.outcome == Stored ? 1 : 0) << c.key << " = " << c.value;
    // The two refusals have different texts. Both name the key, and neither repeats the value.
    if (c.outcome == BadValue) {
      EXPECT_EQ(answer.value, Json(fmt::format("This value is not accepted for the setting {}.", c.key)));
    } else if (c.outcome == NotSettable) {
      EXPECT_EQ(answer.value, Json(fmt::format("The setting {} cannot be changed here.", c.key)));
    }
  }
  // Clearing a page setting needs no check; clearing any other key is refused too.
  ASSERT_TRUE(set_config_value(*db, "terminology", "patient"));
  EXPECT_TRUE(call(app, "cmd_set_config", {{"key", "terminology"}, {"value", nullptr}}).ok);
  EXPECT_EQ(rows("terminology"), 0);
  // set_config_value does not apply the page's key check, so it can plant a row that the command
  // must then leave alone.
  ASSERT_TRUE(set_config_value(*db, "whisper_model", "ggml-base.bin"));
  EXPECT_FALSE(call(app, "cmd_set_config", {{"key", "whisper_model"}}).ok);
  EXPECT_EQ(rows("whisper_model"), 1);
}

TEST_F(SettingsCommands, ArgumentAndDatabaseFailuresAnswerTheirTexts) {
  auto missing = call(app, "cmd_get_config");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            Json("invalid args `key` for command `cmd_get_config`: command cmd_get_config missing "
                 "required key key"));
  // A number is not converted to text; the call is refused.
  auto wrong = call(app, "cmd_set_config", {{"key", "practice_name"}, {"value", 5}});
  EXPECT_FALSE(wrong.ok);

  // The in-memory fall-back has no settings table: an error, not null.
  AppHandle fallback_app{resolve_folders(), nullptr, nullptr, 1};
  fallback_app.state().manage(*AppDb::open_in_memory());
  auto fallback = call(fallback_app, "cmd_get_config", {{"key", "k"}});
  EXPECT_FALSE(fallback.ok);
  EXPECT_EQ(fallback.value,
            Json("The database could not complete this. The details are in the log."));

  // Comes last because every later use of this database in the test answers the poisoned lock.
  poison(*db);
  // With a value the command stores, without one it deletes; both paths have to report the lock.
  for (const auto& args :
       {Json{{"key", "practice_name"}, {"value", "v"}}, Json{{"key", "practice_name"}}}) {
    auto answer = call(app, "cmd_set_config", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(kPoisonedLock));
  }
  EXPECT_EQ(call(app, "cmd_get_config", {{"key", "k"}}).value, Json(kPoisonedLock));
}

// A start whose open failed with a key mismatch: the set-up error holds the text, the app runs
// on the in-memory database, and the files are left as the failed open found them.
class FailedStart : public ::testing::Test {
 protected:
  TempHome home;
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppDb> db;
  // Shared with the app's state, so a test can set or clear the error directly and the commands
  // see the change.
  std::shared_ptr<DbSetupError> setup_error = std::make_shared<DbSetupError>();
  std::string old_db;
  std::string old_key;
  std::filesystem::path log_dir;

  void SetUp() override {
    {
      // The enclosing block closes this connection before the key file is replaced and the
      // database bytes are read. The row marks the old database, so it can be recognised after a
      // restore.
      auto c = open_plain(home.app_data());
      ASSERT_TRUE(c.execute("INSERT INTO app_config (key, value) VALUES ('practice_name', 'Old')"));
    }
    // Saved before the next line overwrites it; the restore at the end of the reset test needs the
    // real key.
    old_key = file_bytes(home.app_data() / ".dbkey");
    write_bytes(home.app_data() / ".dbkey", std::string(64, 'b'));
    // Read before the failing open, so a later comparison shows a change made by that open as well
    // as one made by a reset.
    old_db = file_bytes(home.app_data() / "tessarine.db");
    auto opened = open_database_connection(home.app_data(), plain_options());
    // The open has to fail, since its error supplies the text the tests rely on.
    ASSERT_FALSE(opened.has_value());
    **setup_error->text.lock() = opened.error().display();
    db = *AppDb::open_in_memory();
    app = std::make_unique<AppHandle>(resolve_folders(), nullptr, nullptr, 1);
    app->state().manage(setup_error);
    app->state().manage(db);
    log_dir = home.root() / "logs";
    ASSERT_TRUE(log::install(log_dir, false));
  }
  // Undoes log::install, so that later tests do not write into this test's folder.
  void TearDown() override { log::uninstall(); }

  // Returned as a set so that a comparison ignores the directory's order yet fails on a missing
  // file as well as on a stray one.
  std::set<std::string> folder_names() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home.app_data())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(FailedStart, SetupErrorAnswersTheMismatchTextExactly) {
  auto answer = call(*app, "cmd_get_db_setup_error");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(DbError::key_mismatch().display()));
}

TEST_F(FailedStart, ResetMovesEveryFileAsideIntactAndOpensANewDatabase) {
  // SetUp leaves no journal behind, so one is added to show that side files move along with the
  // database.
  write_bytes(home.app_data() / "tessarine.db-journal", "journal bytes");
  // This is the mismatched key SetUp wrote, not old_key: the backup must hold what lay in the
  // folder at the time of the reset.
  const std::string foreign_key = file_bytes(home.app_data() / ".dbkey");

  auto answer = call(*app, "cmd_reset_database");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json(nullptr));

  // One stamp for every moved file; the backups hold exactly what was there.
  std::smatch m;
  std::string stamp;
  // The pattern must match the whole name, so just the main database's backup supplies the stamp:
  // eight digits, a dash and six digits. The names expected below are all built from it.
  for (const auto& name : folder_names()) {
    if (std::regex_match(name, m, std::regex(R"(tessarine\.db\.bak-(\d{8}-\d{6}))"))) stamp = m[1];
  }
  ASSERT_FALSE(stamp.empty());
  const std::set<std::string> expected = {"tessarine.db", ".dbkey", "tessarine.db.bak-" + stamp,
                                          "tessarine.db-journal.bak-" + stamp,
                                          ".dbkey.bak-" + stamp};
  // The plain tessarine.db and .dbkey are the newly made ones. The old journal must not remain
  // under its own name, where it would lie beside a database it does not belong to.
  EXPECT_EQ(folder_names(), expected);
  EXPECT_EQ(file_bytes(home.app_data() / ("tessarine.db.bak-" + stamp)), old_db);
  EXPECT_EQ(file_bytes(home.app_data() / ("tessarine.db-journal.bak-" + stamp)), "journal bytes");
  EXPECT_EQ(file_bytes(home.app_data() / (".dbkey.bak-" + stamp)), foreign_key);

  // The new database has a new key, is registered in place of the in-memory one, and the
  // set-up error is gone.
  EXPECT_NE(file_bytes(home.app_data() / ".dbkey"), foreign_key);
  // db still points to the AppDb that SetUp registered as in-memory. Finding a setting through it
  // shows that the new database was swapped inside that object, so existing holders use it too.
  EXPECT_EQ(*get_config_value(*db, "therapy_modality"), std::optional<std::string>("integrative"));
  EXPECT_EQ(call(*app, "cmd_get_db_setup_error").value, Json(nullptr));

  const auto logged = file_bytes(log_dir / "tessarine.log");
  // Each moved file has its own warning with both full paths, so the log alone tells where a file
  // went.
  for (const char* name : {"tessarine.db", "tessarine.db-journal", ".dbkey"}) {
    const auto from = home.app_data() / name;
    const auto to = home.app_data() / (std::string(name) + ".bak-" + stamp);
    EXPECT_NE(logged.find("[app_lib][WARN] Database reset: " + from.string() + " -> " +
                          to.string() + "\n"),
              std::string::npos)
        << logged;
  }

  // The old database opens again with its own key from the backup.
  TempHome restore;
  // The copy goes into a separate home, which leaves the reset folder as it was. Pairing the
  // backup with old_key, not with the key saved beside it, is what makes it open.
  std::filesystem::copy_file(home.app_data() / ("tessarine.db.bak-" + stamp),
                             restore.app_data() / "tessarine.db");
  write_bytes(restore.app_data() / ".dbkey", old_key);
  auto old = open_plain(restore.app_data());
  EXPECT_EQ(*old.query_one<std::string>("SELECT value FROM app_config WHERE key = 'practice_name'"),
            "Old");
}

TEST_F(FailedStart, ResetIsRefusedOnAHealthyDatabaseAndMovesNothing) {
  **setup_error->text.lock() = std::nullopt;
  // The key file still does not match and the app still runs in memory, so the refusal rests on
  // the cleared set-up error alone.
  const auto before = folder_names();
  auto answer = call(*app, "cmd_reset_database");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("The database opened normally, so there is nothing to reset."));
  EXPECT_EQ(folder_names(), before);
  EXPECT_EQ(file_bytes(home.app_data() / "tessarine.db"), old_db);
}

TEST_F(FailedStart, FailedSwapAnswersThePoisonedLockAndKeepsTheSetupError) {
  // Makes the swap fail after the files have already been moved.
  poison(*db);
  auto answer = call(*app, "cmd_reset_database");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json(kPoisonedLock));
  // The error must survive the failed swap; if it were cleared, the next reset would be refused as
  // unnecessary.
  EXPECT_EQ(call(*app, "cmd_get_db_setup_error").value, Json(DbError::key_mismatch().display()));
  // The files were moved before the swap; a second reset (once the lock is healthy) moves the
  // new ones aside too and succeeds.
  auto healthy = *AppDb::open_in_memory();
  // A second app with a working database shares the same setup_error, so it takes up the reset
  // where the first one failed.
  AppHandle second(resolve_folders(), nullptr, nullptr, 1);
  second.state().manage(setup_error);
  second.state().manage(healthy);
  auto retried = call(second, "cmd_reset_database");
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(call(second, "cmd_get_db_setup_error").value, Json(nullptr));
}

TEST(BackupDatabaseFiles, SameStampCountsUpAndNeverOverwrites) {
  TempHome home;
  const auto dir = home.app_data();
  // Every round writes new files and backs them up under the same stamp. The first gets the bare
  // name, the second "-1" and the third "-2", so each collision raises the number.
  for (int round = 0; round < 3; ++round) {
    write_bytes(dir / "tessarine.db", "db " + std::to_string(round));
    write_bytes(dir / ".dbkey", "key " + std::to_string(round));
    auto moved = backup_database_files(dir, "20260102-030405");
    ASSERT_TRUE(moved.has_value()) << moved.error().display();
    // Only the two files written above are listed; names that do not exist are passed over without
    // an error.
    ASSERT_EQ(moved->size(), 2u);
    const std::string suffix = round == 0 ? "" : "-" + std::to_string(round);
    // The order of the result matters to these checks: the database comes first and the key after
    // it.
    EXPECT_EQ((*moved)[0].from, dir / "tessarine.db");
    EXPECT_EQ((*moved)[0].to, dir / ("tessarine.db.bak-20260102-030405" + suffix));
    EXPECT_EQ((*moved)[1].to, dir / (".dbkey.bak-20260102-030405" + suffix));
  }
  // Each backup still holds the text of its own round, so no later move replaced an earlier file.
  EXPECT_EQ(file_bytes(dir / "tessarine.db.bak-20260102-030405"), "db 0");
  EXPECT_EQ(file_bytes(dir / "tessarine.db.bak-20260102-030405-1"), "db 1");
  EXPECT_EQ(file_bytes(dir / ".dbkey.bak-20260102-030405-2"), "key 2");

  // A folder without any of the files moves nothing.
  auto none = backup_database_files(dir, "20260102-030405");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BackupDatabaseFiles, TwoQuickResetsGetDistinctNames) {
  TempHome home;
  // Creates a database and its key and closes them, so the first reset has files to move.
  open_plain(home.app_data()).close();
  AppHandle app(resolve_folders(), nullptr, nullptr, 1);
  auto setup_error = std::make_shared<DbSetupError>();
  app.state().manage(setup_error);
  app.state().manage(*AppDb::open_in_memory());
  // A successful reset clears the error and a reset without one is refused, so the text is set
  // again in each round.
  for (int i = 0; i < 2; ++i) {
    **setup_error->text.lock() = DbError::key_mismatch().display();
    auto answer = call(app, "cmd_reset_database");
    ASSERT_TRUE(answer.ok) << answer.value;
  }
  std::set<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(home.app_data())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("tessarine.db.bak-")) backups.insert(name);
  }
  ASSERT_EQ(backups.size(), 2u);
  // The set is sorted and a name sorts before any longer name that begins with it, so with equal
  // stamps the backup without a suffix comes first.
  const auto first = *backups.begin();
  const auto second = *std::next(backups.begin());
  // Within one second the second reset appends "-1"; across a second boundary the stamps differ.
  if (second.starts_with(first)) {
    EXPECT_EQ(second, first + "-1");
  } else {
    // Different stamps mean that neither name needed a suffix, so both have the same length.
    EXPECT_EQ(second.size(), first.size());
  }
}

TEST(DbDebugInfo, FiveLinesForAbsentAndPresentFiles) {
  TempHome home;
  AppHandle app(resolve_folders(), nullptr, nullptr, 1);
  const std::string dir = home.app_data().string();
  auto absent = call(app, "cmd_get_db_debug_info");
  ASSERT_TRUE(absent.ok);
  // With no database file, a dash takes the place of the size; the command still succeeds.
  EXPECT_EQ(absent.value, Json("data_dir: " + dir + "\nmodels_root: " + dir +
                               "\ndev build: false\ndb exists: false (—)\nkey exists: false"));

  open_plain(home.app_data()).close();
  // Measured after the connection is closed, so the size is final when the command reports it.
  const auto size = std::filesystem::file_size(home.app_data() / "tessarine.db");
  auto present = call(app, "cmd_get_db_debug_info");
  EXPECT_EQ(present.value, Json("data_dir: " + dir + "\nmodels_root: " + dir +
                                "\ndev build: false\ndb exists: true (" + std::to_string(size) +
                                " bytes)\nkey exists: true"));

  // No folder is resolved here. The command still answers as a success and puts the problem into
  // its text, so a caller cannot rely on ok alone.
  AppHandle unresolved(Folders{}, nullptr, nullptr, 1);
  auto failed = call(unresolved, "cmd_get_db_debug_info");
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value, Json("ERROR: cannot resolve app data dir"));
  // No DbSetupError was registered in this app; the command answers null, just as it does after a
  // normal start.
  EXPECT_EQ(call(unresolved, "cmd_get_db_setup_error").value, Json(nullptr));
}

}  // namespace
}  // namespace tess
