/*
 * Exercises credential storage over a secrets file, the Secret Service, an in-memory store and a
 * store that prefers a keyring to a file, and then the first-launch date kept in it. A read is
 * found, not found or failed, and the tests keep the last two apart. That difference decides what
 * happens to the date: a missing or unusable value is replaced with today, while a store that
 * cannot be read is left untouched. Dates are stored as text and pass through format_iso_date and
 * parse_iso_date.
 */
#include "credentials/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::ServicesApp;
using testing::TempDir;

// Read, replace, remove and the three read outcomes through one store.
void round_trip(CredentialStore& store, std::string_view service) {
  // Needs a service with nothing stored under this account, and leaves it that way again at the
  // end.
  EXPECT_TRUE(store.read(service, "install_id").not_found());
  // The value mixes a two-byte and a four-byte UTF-8 sequence, so a store that changes or cuts
  // non-ASCII text fails the comparison.
  ASSERT_TRUE(store.write(service, "install_id", "first \xC3\xA9\xF0\x9F\x98\x80").has_value());
  auto read = store.read(service, "install_id");
  ASSERT_TRUE(read.found());
  EXPECT_EQ(read.text, "first \xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(store.write(service, "install_id", "").has_value());
  read = store.read(service, "install_id");
  ASSERT_TRUE(read.found()) << "an empty value is a stored value";
  EXPECT_EQ(read.text, "");
  EXPECT_TRUE(store.read(service, "other_account").not_found());
  store.remove(service, "install_id");
  EXPECT_TRUE(store.read(service, "install_id").not_found());
  store.remove(service, "install_id");  // a missing entry is no failure
}

TEST(CredentialStore, FileStoreRoundTripsAndIsPrivateToTheOwner) {
  ServicesApp s;
  round_trip(s.credentials(), kAppCredentialService);
  // round_trip ends by removing its entry; this write makes sure there is a file to examine.
  ASSERT_TRUE(write_app_credential(s.credentials(), kInstallIdAccount, "x").has_value());
  // The struct keyword is needed because stat names both a type and a function.
  struct stat st {};
  ASSERT_EQ(::stat(s.secrets_file().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file lies in the config folder, outside the app-data folder a database reset touches.
  EXPECT_EQ(s.secrets_file().parent_path(), *s.app().folders().config_dir);
}

TEST(CredentialStore, AppEntriesAndTheAppLockServiceAreApart) {
  ServicesApp s;
  // The same account name is used under two services. An entry is identified by both, so neither
  // the write nor the delete on the app's side may reach the app-lock value.
  ASSERT_TRUE(s.credentials().write(kAppLockCredentialService, "enabled", "true").has_value());
  ASSERT_TRUE(write_app_credential(s.credentials(), "enabled", "false").has_value());
  EXPECT_EQ(s.credentials().read(kAppLockCredentialService, "enabled").text, "true");
  EXPECT_EQ(read_app_credential(s.credentials(), "enabled"), "false");
  delete_app_credential(s.credentials(), "enabled");
  EXPECT_EQ(read_app_credential(s.credentials(), "enabled"), std::nullopt);
  EXPECT_TRUE(s.credentials().read(kAppLockCredentialService, "enabled").found());
}

TEST(CredentialStore, SecretServiceRoundTripsWhenOneAnswers) {
  // Without an unlocked service there is nothing to test against, so the test is skipped and does
  // not fail.
  if (!platform::secret_service_answers()) GTEST_SKIP() << "no unlocked Secret Service on this bus";
  CredentialStore store(std::make_unique<platform::SecretServiceStore>(),
                        [] { return platform::secret_service_answers(); });
  // A service of this test alone, so parallel runs and the user's own entries stay apart.
  const std::string service = "com.tessarine.test." + uuid_v4();
  round_trip(store, service);
}

TEST(CredentialStore, StoreErrorIsNotNotFoundAndReadsAsNoValue) {
  ServicesApp s;
  s.break_secrets_file();
  auto read = lookup_app_credential(s.credentials(), kInstallIdAccount);
  EXPECT_TRUE(read.failed());
  // On a failed read, text carries the reason in place of a value, so callers must look at the
  // outcome before using it.
  EXPECT_FALSE(read.text.empty());
  // This shorter call folds "failed" and "not found" into no value; code that must tell them apart
  // uses lookup_app_credential.
  EXPECT_EQ(read_app_credential(s.credentials(), kInstallIdAccount), std::nullopt);
}

TEST(CredentialStore, WriteFailuresUseTheTwoSentences) {
  TempDir dir;
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before a store tries to use it as a folder.
  std::ofstream(dir.path() / "plain-file") << "x";
  // The store's folder would have to be made inside a regular file: the write fails.
  const auto unreachable_file = dir.path() / "plain-file" / "secrets.json";
  CredentialStore failing(std::make_unique<platform::FileSecretStore>(unreachable_file));
  auto plain = failing.write(kAppCredentialService, kInstallIdAccount, "v");
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("Platform secure storage failure: ")) << plain.error();
  // Something must follow the prefix, so the message also carries a cause.
  EXPECT_GT(plain.error().size(), std::string_view("Platform secure storage failure: ").size());

  // The same unusable path as above; only the probe differs. When it answers false, the failure is
  // worded as storage that could not be reached.
  CredentialStore gone(std::make_unique<platform::FileSecretStore>(unreachable_file),
                       [] { return false; });
  auto unreachable = gone.write(kAppCredentialService, kInstallIdAccount, "v");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("Couldn't access platform secure storage: "))
      << unreachable.error();
}

// Hides the session bus from the Secret Service client for the scope.
class NoSessionBus {
 public:
  NoSessionBus() {
    // Copied into a string because the pointer from getenv may not outlive the unsetenv that
    // follows.
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~NoSessionBus() {
    // A variable that was not set before stays unset; restoring it as an empty string would be a
    // different state.
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CredentialStore, WithoutAConfigFolderEveryOperationReportsIt) {
  AppHandle app(Folders{std::nullopt, std::nullopt, std::nullopt}, nullptr, nullptr, 1);
  // Has to precede open_credential_store, so that neither a bus nor a config folder is available
  // when the store is opened.
  NoSessionBus no_bus;
  auto store = open_credential_store(app);
  EXPECT_TRUE(store->read(kAppCredentialService, kInstallIdAccount).failed());
  auto written = store->write(kAppCredentialService, kInstallIdAccount, "v");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            "Couldn't access platform secure storage: app config directory is not available");
}

TEST(KeyringFirstStore, OlderFileEntriesAreFoundUntilTheKeyringTakesThemOver) {
  auto keyring_owned = std::make_unique<testing::MemorySecretStore>();
  auto file_owned = std::make_unique<testing::MemorySecretStore>();
  // The references are taken before the pointers are moved away. Moving a unique_ptr does not move
  // the object, so they stay valid while the store owns both parts.
  auto& keyring = *keyring_owned;
  auto& file = *file_owned;
  const std::pair<std::string, std::string> lock{std::string(kAppLockCredentialService), "enabled"};
  file.entries[lock] = "true";  // kept by a start that found no keyring
  CredentialStore store(
      std::make_unique<KeyringFirstStore>(std::move(keyring_owned), std::move(file_owned)));

  // The keyring has no such entry yet, so the value comes from the file.
  EXPECT_EQ(store.read(lock.first, lock.second).text, "true");
  EXPECT_TRUE(store.read(lock.first, "other").not_found());
  ASSERT_TRUE(store.write(lock.first, lock.second, "false").has_value());
  EXPECT_EQ(keyring.entries[lock], "false");
  EXPECT_FALSE(file.entries.contains(lock)) << "no stale copy is left to come back";
  EXPECT_EQ(store.read(lock.first, lock.second).text, "false");

  // A locked keyring: an entry only it holds cannot be read, which is no "not stored".
  keyring.unreadable = "the keyring that holds the secret is locked";
  auto locked = store.read(lock.first, lock.second);
  EXPECT_TRUE(locked.failed());
  EXPECT_EQ(locked.text, "the keyring that holds the secret is locked");
  // The file is still consulted while the keyring is locked, and a hit there takes precedence over
  // the keyring's error.
  file.entries[{"svc", "older"}] = "v";
  EXPECT_EQ(store.read("svc", "older").text, "v");

  // With the keyring readable again, the last read can report "not found" only because the entry
  // was removed; a locked one would report a failure.
  keyring.unreadable.reset();
  store.remove(lock.first, lock.second);
  EXPECT_TRUE(store.read(lock.first, lock.second).not_found());
}

TEST(IsoDate, OnlyValidDatesInTheExactFormParse) {
  EXPECT_EQ(parse_iso_date("2026-09-05"),
            std::chrono::year_month_day(std::chrono::year{2026}, std::chrono::September,
                                        std::chrono::day{5}));
  EXPECT_EQ(parse_iso_date("2024-02-29").has_value(), true);
  // Fields have fixed widths and the day must exist in its month: 2024-02-29 parses, 2025-02-29
  // does not. "20260905xx" has the right ten characters but no dashes, so length alone is not
  // enough.
  for (const char* bad : {"2026-13-01", "2026-02-30", "2025-02-29", "2026-9-05", "2026-09-05 ",
                          "yesterday", "", "2026/09/05", "20260905xx"}) {
    EXPECT_EQ(parse_iso_date(bad), std::nullopt) << bad;
  }
  // The year is padded to four digits; without that, 999 would not print in the form the parser
  // accepts.
  EXPECT_EQ(format_iso_date(*parse_iso_date("0999-01-02")), "0999-01-02");
}

TEST(FirstLaunchDate, FirstReadStoresTodayAndLaterReadsKeepIt) {
  ServicesApp s;
  const auto today = local_today();
  EXPECT_EQ(get_first_launch_date(s.credentials()), today);
  EXPECT_EQ(read_app_credential(s.credentials(), kFirstLaunchDateAccount), format_iso_date(today));
  // A past date is planted because today's date could not show whether the second read kept the
  // stored value or made a new one.
  ASSERT_TRUE(
      write_app_credential(s.credentials(), kFirstLaunchDateAccount, "2024-01-31").has_value());
  EXPECT_EQ(format_iso_date(get_first_launch_date(s.credentials())), "2024-01-31");
  EXPECT_EQ(read_app_credential(s.credentials(), kFirstLaunchDateAccount), "2024-01-31");
}

TEST(FirstLaunchDate, UnusableValueIsReplacedButAnUnreadableStoreIsNotWritten) {
  ServicesApp s;
  const auto today = format_iso_date(local_today());
  // The empty string is found as a stored value, not reported as missing, so it has to be
  // recognised as unusable like the other two.
  for (const char* unusable : {"2026-13-01", "a word", ""}) {
    ASSERT_TRUE(
        write_app_credential(s.credentials(), kFirstLaunchDateAccount, unusable).has_value());
    EXPECT_EQ(format_iso_date(get_first_launch_date(s.credentials())), today) << unusable;
    EXPECT_EQ(read_app_credential(s.credentials(), kFirstLaunchDateAccount), today) << unusable;
  }
  // The JSON breaks off inside an object, so it cannot be parsed even though it names the very
  // account being read.
  const std::string broken = R"([{"service":"com.tessarine.notes","account":"first_launch_date",)";
  s.break_secrets_file(broken);
  EXPECT_EQ(format_iso_date(get_first_launch_date(s.credentials())), today);
  EXPECT_EQ(s.secrets_bytes(), broken) << "a store that cannot be read is never written over";
}

TEST(FirstLaunchDate, FailedWriteStillAnswersToday) {
  auto memory = std::make_unique<testing::MemorySecretStore>();
  // The memory store rejects writes to this account, so today's date is answered without being
  // kept, as the last read confirms.
  memory->refused = {std::string(kFirstLaunchDateAccount)};
  CredentialStore store(std::move(memory));
  EXPECT_EQ(get_first_launch_date(store), local_today());
  EXPECT_EQ(read_app_credential(store, kFirstLaunchDateAccount), std::nullopt);
}

}  // namespace
}  // namespace tess
