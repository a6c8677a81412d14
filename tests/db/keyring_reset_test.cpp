// A keyring that is locked or not running is not a broken database: the start offers a retry,
// the reset is refused, and a reset of a protected key never leaves a plain key behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "util/util.hpp"

namespace tess::testing {
namespace {

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// An installation whose key file is protected by a secret in `secrets`, with a setting in it.
class ProtectedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
    ASSERT_TRUE(c.has_value()) << c.error().display();
    ASSERT_TRUE(c->execute("INSERT INTO app_config (key, value) VALUES ('practice_name', 'Kept')"));
    c->close();
    wrapped = file_bytes(home.app_data() / ".dbkey");
    ASSERT_TRUE(wrapped.starts_with("TSKWRAP1"));
    app = std::make_unique<AppHandle>(resolve_folders(), nullptr, nullptr, 1);
    app->state().manage(setup_error);
    app->state().manage(*AppDb::open_in_memory());
  }

  TempHome home;
  MemorySecretStore secrets;
  std::string wrapped;
  std::shared_ptr<DbSetupError> setup_error = std::make_shared<DbSetupError>();
  std::unique_ptr<AppHandle> app;
};

TEST_F(ProtectedKey, ALockedOrMissingKeyringIsARetryNeverAReset) {
  for (const char* store_says : {"the keyring that holds the secret is locked",
                                 "no session bus is available"}) {
    secrets.unreadable = store_says;
    auto opened = open_database_connection(home.app_data(), {builtin_migrations(), &secrets});
    ASSERT_FALSE(opened.has_value()) << store_says;
    EXPECT_EQ(opened.error().kind, DbError::Kind::KeyringUnavailable) << store_says;
    EXPECT_EQ(opened.error().display(), kKeyringUnavailable) << store_says;
  }
  // A secret that the answering store truly lacks is a key that cannot be read: that one stays
  // a key-file error, which the reset is for.
  secrets.unreadable.reset();
  MemorySecretStore other;
  auto lost = open_database_connection(home.app_data(), {builtin_migrations(), &other});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, DbError::Kind::KeyFile);

  // The start failed that way: the reset is refused and moves nothing.
  **setup_error->text.lock() = std::string(kKeyringUnavailable);
  const auto before = names_in(home.app_data());
  auto reset = call(*app, "cmd_reset_database");
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.value, Json(std::string(kKeyringUnavailable)));
  EXPECT_EQ(names_in(home.app_data()), before);
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), wrapped);
}

TEST_F(ProtectedKey, RetryOpensTheDatabaseOnceTheKeyCanBeRead) {
  // The real store of the process does not answer here: the retry fails the same way and the
  // error stays.
  EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  **setup_error->text.lock() = std::string(kKeyringUnavailable);
  auto still = call(*app, "cmd_retry_database_open");
  EXPECT_FALSE(still.ok);
  EXPECT_EQ(still.value, Json(std::string(kKeyringUnavailable)));
  EXPECT_EQ(call(*app, "cmd_get_db_setup_error").value, Json(std::string(kKeyringUnavailable)));

  // Once the key can be read (here: its plain form) the retry opens the very same database.
  auto key = load_encryption_key(home.app_data(), &secrets);
  ASSERT_TRUE(key.has_value()) << key.error();
  write_bytes(home.app_data() / ".dbkey", hex_encode(*key));
  auto retried = call(*app, "cmd_retry_database_open");
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(call(*app, "cmd_get_db_setup_error").value, Json(nullptr));
  EXPECT_EQ(*get_config_value(*app->state().get<AppDb>(), "practice_name"),
            std::optional<std::string>("Kept"));
}

TEST_F(ProtectedKey, AResetOfAProtectedKeyNeverWritesAPlainOne) {
  // The database truly does not open with the key that was read ...
  **setup_error->text.lock() = DbError::key_mismatch().display();
  // ... but no store answers now to protect a new key: nothing is moved, nothing written.
  EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const auto before = names_in(home.app_data());
  auto reset = call(*app, "cmd_reset_database");
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.value, Json(std::string(kKeyringUnavailable)));
  EXPECT_EQ(names_in(home.app_data()), before);
  EXPECT_EQ(file_bytes(home.app_data() / ".dbkey"), wrapped);

  // The option on its own: a store that cannot keep the protection fails the new key.
  TempHome fresh;
  MemorySecretStore refusing;
  refusing.refuse_store = true;
  DbOpenOptions only_protected{builtin_migrations(), &refusing, true};
  auto opened = open_database_connection(fresh.app_data(), only_protected);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(std::filesystem::exists(fresh.app_data() / ".dbkey"));
}

TEST_F(ProtectedKey, TheResetAsksTheGuardFirst) {
  **setup_error->text.lock() = DbError::key_mismatch().display();
  int asked = 0;
  app->state().manage(std::make_shared<DbResetGuard>(DbResetGuard{[&asked] {
    ++asked;
    return std::expected<void, std::string>(std::unexpected(std::string("Authentication failed.")));
  }}));
  const auto before = names_in(home.app_data());
  auto reset = call(*app, "cmd_reset_database");
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.value, Json("Authentication failed."));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(names_in(home.app_data()), before);
}

}  // namespace
}  // namespace tess::testing
