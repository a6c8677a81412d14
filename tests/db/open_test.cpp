/*
 * Exercises opening the encrypted database in a folder: creating or reading the .dbkey file,
 * checking the key against tessarine.db, running the migrations, and the error reported when one
 * of these steps fails. A typical test opens a fresh temporary home, ends that connection, alters
 * the key file, the database or the migration list, and opens again. Many then compare raw file
 * bytes, since a refused open must leave both the data and the key file as they were. The secret
 * store passed in the options decides whether the key file is plain hex or a wrapped form
 * beginning with TSKWRAP1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "lib/log.hpp"
#include "platform/secret_store.hpp"

namespace tess {
namespace {

using testing::file_bytes;
using testing::MemorySecretStore;
using testing::open_plain;
using testing::plain_options;
using testing::TempHome;
using testing::write_bytes;

// Written out in full here, so a change to the wording users see makes the mismatch tests fail.
constexpr std::string_view kMismatchText =
    "Database encryption key mismatch. Your data is intact but locked. This can happen after "
    "reinstalling or re-signing the app. Do NOT delete the database file — contact support for "
    "recovery.";

// Reads which migrations the database itself has recorded, in ascending order so that callers can
// compare whole lists. A failed query is reported as a test failure and gives an empty list
// instead of stopping the test.
std::vector<std::int64_t> recorded_versions(SqlConnection& c) {
  auto rows = c.query_map("SELECT version FROM _schema_migrations ORDER BY version",
                          [](const SqlStatement& s) { return s.get<std::int64_t>(0); });
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::vector<std::int64_t>{};
}

// Builds the list of versions from 1 up to and including last: 3 gives 1, 2, 3, and 0 gives an
// empty list.
std::vector<std::int64_t> one_to(std::int64_t last) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= last; ++i) v.push_back(i);
  return v;
}

// Covers the first start: a single open has to create the key, create the encrypted database and
// bring it to version 36. The second open at the end must find all of that and change neither the
// versions nor the key.
TEST(OpenDatabase, NewFolderGetsPlainKeyAndEncryptedMigratedDatabase) {
  TempHome home;
  auto c = open_plain(home.app_data());
  ASSERT_TRUE(c.is_open());

  const auto key = file_bytes(home.app_data() / ".dbkey");
  // 64 lower-case hex digits stand for 32 key bytes. The pattern also rules out a trailing line
  // break.
  EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{64}$"))) << key;
  struct stat st {};
  ASSERT_EQ(::stat((home.app_data() / ".dbkey").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto db = file_bytes(home.app_data() / "tessarine.db");
  // Without this size check an empty or cut-off file would pass the next comparison, because it
  // also differs from the header text.
  ASSERT_GE(db.size(), 16u);
  // An unencrypted SQLite file starts with exactly these 15 characters, so finding something else
  // there shows that the first page is not stored in the clear.
  EXPECT_NE(db.substr(0, 15), "SQLite format 3");

  EXPECT_EQ(recorded_versions(c), one_to(36));
  auto unstamped = c.query_one<std::int64_t>(
      "SELECT count(*) FROM _schema_migrations WHERE applied_at IS NULL OR applied_at = ''");
  EXPECT_EQ(*unstamped, 0);
  auto fk = c.query_one<std::int64_t>("PRAGMA foreign_keys");
  // SQLite keeps this setting per connection, not in the file, so it has to be set at every open;
  // without it the references from sessions to patients might not be enforced.
  EXPECT_EQ(*fk, 1);
  auto sync = c.query_one<std::int64_t>("PRAGMA synchronous");
  EXPECT_EQ(*sync, 2);  // FULL
  auto journal = c.query_one<std::string>("PRAGMA journal_mode");
  EXPECT_EQ(*journal, "delete");

  // The audio key reader sees the same 32 bytes.
  auto loaded = load_encryption_key(home.app_data(), nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(hex_encode(*loaded), key);

  // The first connection is closed so that the second open starts from what is on disk.
  c.close();
  auto again = open_plain(home.app_data());
  EXPECT_EQ(recorded_versions(again), one_to(36));
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), key);
}

// Compares the migrated schema with complete lists, so a table, column or index that a new
// migration adds must be added here or in the included column list too.
TEST(OpenDatabase, FinalSchemaHasEveryTableColumnIndexAndSeedRow) {
  TempHome home;
  auto c = open_plain(home.app_data());
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
#include "db/expected_columns.inc"
  };
  for (const auto& [table, columns] : expected) {
    auto names = c.query_map(
        "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
        [](const SqlStatement& s) { return s.get<std::string>(0); }, table);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, columns) << table;
  }
  // Tables whose names begin with sqlite_ belong to the engine and are left out. The leading
  // underscore sorts before lower-case letters, which puts _schema_migrations first.
  auto tables = c.query_map(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name",
      [](const SqlStatement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(*tables, (std::vector<std::string>{"_schema_migrations", "app_config",
                                               "network_usage_log", "note_templates", "offices",
                                               "patients", "sessions", "speaker_embeddings"}));
  // The idx_ prefix keeps out the indexes SQLite creates by itself for primary keys and unique
  // columns.
  auto indexes = c.query_map(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name",
      [](const SqlStatement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(*indexes, (std::vector<std::string>{"idx_patients_archived_at", "idx_patients_name",
                                                "idx_sessions_patient_id", "idx_sessions_patient_status",
                                                "idx_sessions_status"}));
  // A full comparison without a sort is stable because a single row is expected; a second seeded
  // row would need an ORDER BY.
  auto seed = c.query_map("SELECT key, value FROM app_config", [](const SqlStatement& s) {
    return s.get<std::string>(0) + "=" + s.get<std::string>(1);
  });
  EXPECT_EQ(*seed, std::vector<std::string>{"therapy_modality=integrative"});

  // Constraints the application relies on.
  ASSERT_TRUE(c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'A')"));
  // Patient p1 exists but nobody does not, so the insert can fail on the reference alone. The
  // exact text matters because the wording of failures is chosen from it.
  auto orphan = c.execute("INSERT INTO sessions (id, patient_id) VALUES ('s0', 'nobody')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  auto bad_status =
      c.execute("INSERT INTO sessions (id, patient_id, status) VALUES ('s1', 'p1', 'lost')");
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_NE(bad_status.error().find("CHECK constraint failed"), std::string::npos);
  auto negative = c.execute("UPDATE patients SET auto_stop_minutes = -1 WHERE id = 'p1'");
  EXPECT_FALSE(negative.has_value());
  // Gives only the id and the patient, so the seven values read back next come from the column
  // defaults.
  ASSERT_TRUE(c.execute("INSERT INTO sessions (id, patient_id) VALUES ('s2', 'p1')"));
  auto defaults = c.query_row(
      "SELECT status, note_format, session_type, num_speakers, session_setting, audio_layout, "
      "source FROM sessions WHERE id = 's2'",
      [](const SqlStatement& s) {
        // Joins the columns in the order of the SELECT, with a semicolon after each one, the last
        // included. The number of speakers is read as text, so 2 appears as a plain digit.
        std::string all;
        for (int i = 0; i < s.column_count(); ++i) all += s.get<std::string>(i) + ";";
        return all;
      });
  EXPECT_EQ(**defaults, "recording;soap;individual;2;in-person;mono;recorded;");
}

TEST(OpenDatabase, PlainKeyWithSurroundingWhiteSpaceOpens) {
  TempHome home;
  open_plain(home.app_data()).close();
  const auto key = file_bytes(home.app_data() / ".dbkey");
  // Two spaces in front and a line break behind make the file 67 bytes long; the reader has to
  // strip them before it counts digits.
  write_bytes(home.app_data() / ".dbkey", "  " + key + "\n");
  auto again = open_database_connection(home.app_data(), plain_options());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The plain form is read as it is; it is not rewritten.
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), "  " + key + "\n");
}

// A well-formed key that belongs to another database has to be told apart from a broken key file,
// and the attempt must not write to the database.
TEST(OpenDatabase, ForeignKeyIsAMismatchAndLeavesTheDatabaseUntouched) {
  TempHome home;
  {
    // The inner scope ends this connection before the raw bytes are read, so the snapshot holds
    // the finished insert.
    auto c = open_plain(home.app_data());
    ASSERT_TRUE(c.execute("INSERT INTO app_config (key, value) VALUES ('k', 'v')"));
  }
  const auto before = file_bytes(home.app_data() / "tessarine.db");
  // 64 times the letter a is valid hex for 32 bytes of 0xAA. It passes the checks on the key file,
  // so the refusal has to come from trying the key on the database.
  write_bytes(home.app_data() / ".dbkey", std::string(64, 'a'));

  // The logs go beside the data folder, not into it, so they do not mix with the database files.
  auto log_dir = home.root() / "logs";
  ASSERT_TRUE(log::install(log_dir, false));
  auto opened = open_database_connection(home.app_data(), plain_options());
  // Logging is uninstalled before the assertions, since a failed ASSERT returns from the test and
  // would leave the log installed for later ones.
  log::uninstall();

  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbError::Kind::KeyMismatch);
  EXPECT_EQ(opened.error().display(), kMismatchText);
  EXPECT_EQ(file_bytes(home.app_data() / "tessarine.db"), before);
  // A journal here would mean that the refused open had begun to write.
  EXPECT_FALSE(std::filesystem::exists(home.app_data() / "tessarine.db-journal"));
  const auto logged = file_bytes(log_dir / "tessarine.log");
  EXPECT_NE(logged.find("[app_lib::db][ERROR] DB key mismatch at " +
                        (home.app_data() / "tessarine.db").string() +
                        ". The encryption key in .dbkey does not match the database."),
            std::string::npos)
      << logged;
}

// Follows a deleted key file through three opens: the first creates a new key that does not fit,
// the second fails the same way without making another, and the third succeeds with the old key
// put back.
TEST(OpenDatabase, LostKeyBesideADatabaseGetsANewKeyAndThenTheMismatch) {
  TempHome home;
  {
    auto c = open_plain(home.app_data());
    ASSERT_TRUE(c.execute("INSERT INTO app_config (key, value) VALUES ('k', 'v')"));
  }
  // Kept in memory because the file is deleted next; writing these bytes back is what recovers the
  // data at the end.
  const auto old_key = file_bytes(home.app_data() / ".dbkey");
  std::filesystem::remove(home.app_data() / ".dbkey");
  const auto before = file_bytes(home.app_data() / "tessarine.db");

  auto opened = open_database_connection(home.app_data(), plain_options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbError::Kind::KeyMismatch);
  EXPECT_EQ(opened.error().display(), kMismatchText);
  EXPECT_EQ(file_bytes(home.app_data() / "tessarine.db"), before);
  // The new key stays, so the next start fails the same way until the reset.
  ASSERT_TRUE(std::filesystem::exists(home.app_data() / ".dbkey"));
  const auto new_key = file_bytes(home.app_data() / ".dbkey");
  // Two different keys prove that a new one was generated and that the mismatch is genuine.
  EXPECT_NE(new_key, old_key);
  auto again = open_database_connection(home.app_data(), plain_options());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, DbError::Kind::KeyMismatch);
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), new_key);
  EXPECT_EQ(file_bytes(home.app_data() / "tessarine.db"), before);

  // The old key put back opens the untouched data.
  write_bytes(home.app_data() / ".dbkey", old_key);
  auto restored = open_database_connection(home.app_data(), plain_options());
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  // Reading the stored row, beyond merely opening, shows that the data survived both refused
  // attempts.
  EXPECT_EQ(*restored->query_one<std::string>("SELECT value FROM app_config WHERE key = 'k'"),
            "v");
}

TEST(OpenDatabase, AnyFailureOfTheKeyCheckIsAMismatch) {
  TempHome home;
  // Stays open during the second open below. In the rollback journal mode used here, an exclusive
  // transaction keeps other connections from reading, even though the key in the file is the right
  // one.
  auto holder = open_plain(home.app_data());
  // Another connection holding the database exclusively: the check's read fails with "database
  // is locked", not with "file is not a database".
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder.execute("INSERT INTO app_config (key, value) VALUES ('k', 'v')"));
  auto opened = open_database_connection(home.app_data(), plain_options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbError::Kind::KeyMismatch);
  EXPECT_EQ(opened.error().display(), kMismatchText);
  // Drops the inserted row and releases the lock; nothing from this transaction is kept.
  ASSERT_TRUE(holder.execute("ROLLBACK"));
}

// Content that is not 64 hex digits must be refused while the key file is read, before any of it
// can become part of a statement. That is why the expected kind is KeyFile and not KeyMismatch.
TEST(OpenDatabase, KeyFileThatIsNotAKeyNeverReachesTheEngine) {
  // Some cases have the wrong length and others the wrong characters. The third is 64 characters
  // long but ends in two quotes, and the last is 64 bytes long but starts with two bytes that are
  // not hex digits, so a length check alone would let both through.
  const std::string cases[] = {
      "not a key",
      std::string(63, 'a'),
      std::string(62, 'a') + "'\"",
      "x'00'; ATTACH DATABASE 'stolen.db' AS s; --" + std::string(20, '0'),
      std::string("\xff\xfe", 2) + std::string(62, 'a'),
  };
  for (const auto& content : cases) {
    TempHome home;
    write_bytes(home.app_data() / ".dbkey", content);
    auto opened = open_database_connection(home.app_data(), plain_options());
    ASSERT_FALSE(opened.has_value()) << content;
    EXPECT_EQ(opened.error().kind, DbError::Kind::KeyFile) << content;
    // Only the beginning is compared, as the rest of the message may differ between the cases.
    EXPECT_TRUE(opened.error().display().starts_with("Key file error: read: ")) << content;
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "stolen.db"));
  }
}

TEST(OpenDatabase, MigrationListOutOfOrderFailsBeforeAnyFileExists) {
  TempHome home;
  // Works on a copy, so the built-in list stays intact for the other tests.
  std::vector<Migration> list(builtin_migrations().begin(), builtin_migrations().end());
  // Index 2 holds version 3. Making it 4 breaks the rule that the version is the index plus one,
  // and the expected message reports both numbers.
  list[2].version = 4;
  auto opened = open_database_connection(home.app_data(), {list, nullptr});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "Migration list is invalid: migration at index 2 has version 4, expected 3");
  // The fixture has already created the folder, so an empty one means that not even a key file was
  // written before the list was checked.
  EXPECT_TRUE(std::filesystem::is_empty(home.app_data()));
}

// An open has to repair the permissions of files that already exist, including the companion
// files, and not just set them on files it creates.
TEST(OpenDatabase, DatabaseFilesLeftOpenToOthersAreTightenedAtTheNextOpen) {
  TempHome home;
  open_plain(home.app_data()).close();
  const auto db = home.app_data() / "tessarine.db";
  // Taken after the close, as the reference for the last line: tightening the modes must not alter
  // the content.
  const std::string before = file_bytes(db);
  // Empty companions, as a crash may leave them (an empty journal is never replayed).
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    write_bytes(db.string() + suffix, "");
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    // Mode 0644 lets group and others read, which is the state the next open has to correct.
    std::filesystem::permissions(db.string() + suffix, std::filesystem::perms(0644));
  }
  auto reopened = open_database_connection(home.app_data(), plain_options());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (!std::filesystem::exists(db.string() + suffix)) continue;  // the engine may drop one
    struct stat st {};
    ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0);
    // This mask is wider than 0777 and includes the set-user, set-group and sticky bits, so those
    // have to be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
  }
  reopened->close();
  EXPECT_EQ(file_bytes(db), before);
}

TEST(OpenDatabase, UnopenableFolderIsAnEngineError) {
  TempHome home;
  // Opening does not create the data folder. The expected text is the engine's and not a key file
  // error, although no key file exists there either.
  auto opened = open_database_connection(home.app_data() / "missing", plain_options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "SQLite error: unable to open database file");
}

// Takes one protected key file through several states in turn: intact, replaced by its plain form,
// intact with the secret missing, and altered. The bytes saved in wrapped are what allow the
// return to the intact form.
TEST(OpenDatabase, ProtectedKeyFileRoundTripsThroughTheSecretStore) {
  TempHome home;
  MemorySecretStore secrets;
  auto c = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  c->close();
  const auto wrapped = file_bytes(home.app_data() / ".dbkey");
  EXPECT_TRUE(wrapped.starts_with("TSKWRAP1"));
  // A fixed length, so a change to the wrapped layout shows up here.
  EXPECT_EQ(wrapped.size(), 100u);
  ASSERT_EQ(secrets.entries.size(), 1u);

  auto again = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Must be read while the file is still wrapped, because the plain form written next is built
  // from this key.
  auto key = load_encryption_key(home.app_data(), &secrets);
  ASSERT_TRUE(key.has_value()) << key.error();
  again->close();

  // The same key in the plain form opens the same database: the wrapping hides only the text.
  write_bytes(home.app_data() / ".dbkey", hex_encode(*key));
  EXPECT_TRUE(open_database_connection(home.app_data(), plain_options()).has_value());
  // Puts the wrapped form back, since the missing secret could not be noticed with a plain key in
  // the file.
  write_bytes(home.app_data() / ".dbkey", wrapped);

  // Without the wrapping secret the file cannot be read, and it is left as it is.
  MemorySecretStore empty;
  auto locked = open_database_connection(home.app_data(), {builtin_migrations(), &empty});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().display(),
            "Key file error: read: the secret that protects the key file is not in the secret "
            "store");
  auto no_key = load_encryption_key(home.app_data(), &empty);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().starts_with("Could not read encryption key: "));

  // A tampered file fails the authentication tag.
  auto tampered = wrapped;
  // Flips one bit of the byte at index 30, well behind the eight-character marker. The file is
  // still recognised as protected and fails on its content instead of being taken for a plain key.
  tampered[30] ^= 1;
  write_bytes(home.app_data() / ".dbkey", tampered);
  auto bad = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DbError::Kind::KeyFile);
  // The damaged file must not be replaced by a new key, because that would leave the existing
  // database locked for good.
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), tampered);
}

TEST(KeyStorage, TellsAProtectedKeyFromOneKeptPlain) {
  TempHome protected_home;
  // The folder exists but holds no key file yet, which is what none reports.
  EXPECT_EQ(key_storage(protected_home.app_data()), "none");
  MemorySecretStore secrets;
  ASSERT_TRUE(open_database_connection(protected_home.app_data(), {builtin_migrations(), &secrets})
                  .has_value());
  EXPECT_EQ(key_storage(protected_home.app_data()), "protected");

  TempHome plain_home;
  MemorySecretStore refusing;
  // A store that refuses to keep secrets leads to a plain key and still a successful open, as
  // these options do not insist on protection.
  refusing.refuse_store = true;
  ASSERT_TRUE(open_database_connection(plain_home.app_data(), {builtin_migrations(), &refusing})
                  .has_value());
  EXPECT_EQ(key_storage(plain_home.app_data()), "plain");
  ASSERT_TRUE(open_database_connection(plain_home.app_data(), plain_options()).has_value());
  EXPECT_EQ(key_storage(plain_home.app_data()), "plain");
  // A plain key needs no store to be read. It is kept for the comparison after the file has been
  // wrapped.
  const auto plain_key = load_encryption_key(plain_home.app_data(), nullptr);
  ASSERT_TRUE(plain_key.has_value()) << plain_key.error();

  // Once a secret store answers, the plain key is wrapped, and it is still the same key.
  MemorySecretStore answering;
  auto reopened =
      open_database_connection(plain_home.app_data(), {builtin_migrations(), &answering});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  reopened->close();
  EXPECT_EQ(key_storage(plain_home.app_data()), "protected");
  EXPECT_TRUE(file_bytes(plain_home.app_data() / ".dbkey").starts_with("TSKWRAP1"));
  // Compares the two results as a whole; a failed load would not equal the key read earlier. A new
  // key here would make the existing database unreadable.
  EXPECT_EQ(load_encryption_key(plain_home.app_data(), &answering), plain_key);
  // Opens once more from the wrapped file, so the conversion is shown to last beyond the
  // connection that made it.
  EXPECT_TRUE(
      open_database_connection(plain_home.app_data(), {builtin_migrations(), &answering}).has_value());
}

// The fallback must not be silent: besides the plain key file, the test expects a warning in the
// log.
TEST(OpenDatabase, StoreThatCannotKeepTheSecretFallsBackToThePlainForm) {
  TempHome home;
  MemorySecretStore secrets;
  secrets.refuse_store = true;
  auto log_dir = home.root() / "logs";
  ASSERT_TRUE(log::install(log_dir, false));
  auto c = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
  log::uninstall();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_TRUE(
      std::regex_match(file_bytes(home.app_data() / ".dbkey"), std::regex("^[0-9a-f]{64}$")));
  EXPECT_NE(file_bytes(log_dir / "tessarine.log")
                .find("[app_lib::db][WARN] The database key is kept unprotected"),
            std::string::npos);
}

TEST(OpenDatabase, SecretServiceProtectsTheKeyWhenOneAnswers) {
  // Depends on the session the tests run in, so the test is skipped rather than failed where no
  // service answers.
  if (!platform::secret_service_answers()) {
    GTEST_SKIP() << "no Secret Service answers on the session bus; run under dbus-run-session "
                    "with gnome-keyring-daemon to cover the protected key form";
  }
  TempHome home;
  // This form takes no options and therefore no store from the test, so it covers the choice the
  // program makes by itself.
  auto db = open_database(home.app_data());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(file_bytes(home.app_data() / ".dbkey").starts_with("TSKWRAP1"));
  // Lets go of the first database, so the second open has to recover the key from the file and the
  // service.
  db->reset();
  auto again = open_database(home.app_data());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto key = load_encryption_key(home.app_data());
  ASSERT_TRUE(key.has_value()) << key.error();
}

// Checks the reader on its own, without opening a database. It must report a missing key file and
// not create one, unlike the open, which makes a new key.
TEST(LoadEncryptionKey, AnswersTheExactTextsForBadKeyFiles) {
  struct Case {
    std::optional<std::string> content;  // nothing: no key file
    std::string expected;
  };
  // Each row meets a different check: 63 digits are odd, 62 digits decode to 31 bytes, and the
  // last two are 64 characters long, so the character is what fails. Positions count from 0, which
  // puts the g behind ten letters at position 10.
  const Case cases[] = {
      {std::nullopt, "Could not read encryption key: No such file or directory"},
      {std::string(63, 'a'), "Invalid key hex: Odd number of digits"},
      {std::string(62, 'a'), "Encryption key is not 32 bytes"},
      {"zz" + std::string(62, 'a'), "Invalid key hex: Invalid character 'z' at position 0"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'),
       "Invalid key hex: Invalid character 'g' at position 10"},
  };
  for (const auto& test : cases) {
    TempHome home;
    if (test.content) write_bytes(home.app_data() / ".dbkey", *test.content);
    auto key = load_encryption_key(home.app_data(), nullptr);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), test.expected);
    // A file exists afterwards exactly when the case wrote one, so the reader neither created nor
    // removed it.
    EXPECT_EQ(std::filesystem::exists(home.app_data() / ".dbkey"), test.content.has_value());
  }
  TempHome home;
  // Upper-case digits and line breaks at both ends are accepted. 32 times A gives sixteen bytes of
  // 0xAA and 32 zeros give sixteen of 0x00, so the first and last byte checked below prove the
  // order and the length.
  write_bytes(home.app_data() / ".dbkey",
              "\n" + std::string(32, 'A') + std::string(32, '0') + "\n");
  auto key = load_encryption_key(home.app_data(), nullptr);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ((*key)[0], 0xAA);
  EXPECT_EQ((*key)[31], 0x00);
}

// A database built with the first `version` migrations only, as an older program left it.
SqlConnection database_at(const std::filesystem::path& app_data, std::uint32_t version) {
  // Version n sits at index n - 1, so the first version entries are exactly the migrations up to
  // that number. The argument must not exceed the length of the built-in list.
  auto list = builtin_migrations().subspan(0, version);
  auto c = open_database_connection(app_data, {list, nullptr});
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : SqlConnection();
}

TEST(RunMigrations, OlderDatabaseMovesForwardAndStampsReviewedNotes) {
  TempHome home;
  {
    // Stops at 26, so the open after this scope has to run 27 to 36 over rows that already exist.
    auto c = database_at(home.app_data(), 26);
    ASSERT_TRUE(c.execute("INSERT INTO patients (id, name) VALUES ('p', 'P')"));
    for (const char* status : {"notes-ready", "finalized", "transcribed"}) {
      // The parameter ?1 is used twice, so each session has its status as its id as well.
      ASSERT_TRUE(c.execute("INSERT INTO sessions (id, patient_id, status) VALUES (?1, 'p', ?1)",
                            std::string(status)));
    }
    EXPECT_EQ(recorded_versions(c), one_to(26));
  }
  auto c = open_plain(home.app_data());
  EXPECT_EQ(recorded_versions(c), one_to(36));
  // The comparison yields 1 or 0, read as text: finalized:1 means that the session received a
  // review time. The transcribed session must stay without one.
  auto stamped = c.query_map(
      "SELECT status, note_reviewed_at IS NOT NULL FROM sessions ORDER BY status",
      [](const SqlStatement& s) { return s.get<std::string>(0) + ":" + s.get<std::string>(1); });
  EXPECT_EQ(*stamped, (std::vector<std::string>{"finalized:1", "notes-ready:1", "transcribed:0"}));
}

// Shows that migrations are chosen by the highest recorded version and not by looking for gaps in
// the record.
TEST(RunMigrations, RecordedSlotEighteenIsSkippedAndEarlierSettingKept) {
  TempHome home;
  {
    auto c = database_at(home.app_data(), 10);
    // A setting written before migration 11 seeds the default.
    ASSERT_TRUE(
        c.execute("INSERT INTO app_config (key, value) VALUES ('therapy_modality', 'cbt')"));
    // An unmerged change once recorded version 18 with a schema of its own.
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO _schema_migrations (version, applied_at) VALUES (18, 'elsewhere');"));
  }
  auto c = open_plain(home.app_data());
  auto versions = recorded_versions(c);
  // Comes to 29 entries: 1 to 10, the foreign 18, and 19 to 36.
  std::vector<std::int64_t> expected = one_to(10);
  expected.push_back(18);
  for (std::int64_t v = 19; v <= 36; ++v) expected.push_back(v);
  EXPECT_EQ(versions, expected);  // 11 to 17 lie below the recorded maximum and never run
  auto stamp =
      c.query_one<std::string>("SELECT applied_at FROM _schema_migrations WHERE version = 18");
  // The row keeps its original mark, so version 18 was neither run again nor recorded again.
  EXPECT_EQ(*stamp, "elsewhere");
  auto modality =
      c.query_one<std::string>("SELECT value FROM app_config WHERE key = 'therapy_modality'");
  EXPECT_EQ(*modality, "cbt");
}

// A migration and its record have to succeed or fail together. Otherwise a half-applied one would
// block every later start with a different error.
TEST(RunMigrations, FailingMigrationLeavesNoTraceAndIsRetried) {
  TempHome home;
  // The second migration creates b before it fails on a, so there is something to undo.
  const Migration list[] = {
      {1, "CREATE TABLE a (x);"},
      {2, "CREATE TABLE b (x);\nCREATE TABLE a (y);"},
  };
  // The second attempt has to fail on table a again. Had b survived the first attempt, the message
  // would name b instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = open_database_connection(home.app_data(), {list, nullptr});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "SQLite error: table a already exists");
  }
  // Passing just the first migration lets the open succeed, so the state left by the failures can
  // be inspected. Version 1 is still recorded, which shows that it was committed apart from the
  // failed one.
  auto c = open_database_connection(home.app_data(), {std::span(list, 1), nullptr});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(recorded_versions(*c), one_to(1));
  auto b = c->query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 'b'");
  EXPECT_FALSE(b->has_value());
}

TEST(RunMigrations, ReopeningIsIdempotentAndANewerDatabaseOpens) {
  TempHome home;
  open_plain(home.app_data()).close();
  {
    auto c = open_plain(home.app_data());
    EXPECT_EQ(recorded_versions(c), one_to(36));
    auto rows = c.query_one<std::int64_t>("SELECT count(*) FROM app_config");
    // One row means that the seeded setting was not added a second time by the reopening.
    EXPECT_EQ(*rows, 1);
    // Stands for a database written by a newer program: 40 lies above the last built-in version,
    // 36.
    ASSERT_TRUE(c.execute_batch("INSERT INTO _schema_migrations (version) VALUES (40);"));
  }
  auto c = open_plain(home.app_data());
  // The open accepts the unknown version and leaves its record in place instead of refusing the
  // database.
  EXPECT_EQ(recorded_versions(c).back(), 40);
}

}  // namespace
}  // namespace tess
