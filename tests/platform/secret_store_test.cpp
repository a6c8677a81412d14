/*
 * Puts the file store and the Secret Service store through one shared round trip, then checks what
 * is particular to each. The file tests work under a temporary home and compare the file's bytes,
 * modes and neighbours around the calls. The Secret Service tests depend on the session bus of the
 * machine, so they probe it first or take its address out of the environment. The last tests check
 * which kind of store the chooser returns in either case.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "db/db_fixture.hpp"
#include "util/util.hpp"

namespace tess::platform {
namespace {

using tess::testing::TempHome;

// The same behaviour is asked of every store: found, not found, replaced, cleared.
void check_store_round_trip(SecretStore& store) {
  const std::string service = "com.tessarine.notes.test";
  // A random account keeps the first lookup absent even in a store that outlives the run, such as
  // a desktop keyring.
  const std::string account = "account-" + uuid_v4();
  // The result has two layers: the outer one is empty when the lookup failed, the inner one when
  // it worked but found no entry.
  auto missing = store.lookup(service, account);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.store(service, account, "label", "first"));
  // This account begins with the first one's whole name, so matching by prefix would let the later
  // replace or clear reach it.
  ASSERT_TRUE(store.store(service, account + "-other", "label", "other"));
  ASSERT_TRUE(store.store(service, account, "label", "second value"));
  auto found = store.lookup(service, account);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, "second value");

  ASSERT_TRUE(store.clear(service, account));
  ASSERT_TRUE(store.clear(service, account));  // clearing an absent entry succeeds
  auto gone = store.lookup(service, account);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  auto other = store.lookup(service, account + "-other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->value_or(""), "other");
  // Removes the last entry, since the store may be the session's own keyring and not a temporary
  // file.
  ASSERT_TRUE(store.clear(service, account + "-other"));
}

TEST(FileSecretStore, KeepsEntriesInAnOwnerOnlyFile) {
  TempHome home;
  const auto file = home.root() / "config" / "com.tessarine.notes" / "secrets.json";
  FileSecretStore store(file);
  check_store_round_trip(store);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A second store on the same file sees what the first wrote.
  ASSERT_TRUE(store.store("s", "a", "l", "kept"));
  FileSecretStore reopened(file);
  EXPECT_EQ(reopened.lookup("s", "a")->value_or(""), "kept");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(FileSecretStore, UnreadableFileIsAnErrorNotAnAbsentEntry) {
  TempHome home;
  const auto file = home.root() / "secrets.json";
  tess::testing::write_bytes(file, "{ not json");
  FileSecretStore store(file);
  auto looked = store.lookup("s", "a");
  ASSERT_FALSE(looked.has_value());
  // Storing has to fail as well: taking the unparsable file for an empty one would replace
  // whatever it held.
  EXPECT_FALSE(store.store("s", "a", "l", "v").has_value());
  EXPECT_EQ(tess::testing::file_bytes(file), "{ not json");  // nothing overwritten
}

TEST(FileSecretStore, BytesThatAreNotTextAreRefusedAndLeaveTheFileAlone) {
  TempHome home;
  const auto file = home.root() / "secrets.json";
  FileSecretStore store(file);
  ASSERT_TRUE(store.store("s", "a", "l", "kept"));
  const std::string before = tess::testing::file_bytes(file);
  // Each of the four texts in turn carries a byte that cannot start a UTF-8 sequence.
  const std::string bad = "x\xff";
  // Row i has the bad text at position i, in the order service, account, label, secret; the third
  // row, for example, spoils just the label.
  const std::array<std::array<std::string, 4>, 4> calls = {
      {{bad, "a", "l", "v"}, {"s", bad, "l", "v"}, {"s", "a", bad, "v"}, {"s", "a", "l", bad}}};
  for (const auto& call : calls) {
    auto stored = store.store(call[0], call[1], call[2], call[3]);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "the secret store keeps only text");
  }
  EXPECT_EQ(tess::testing::file_bytes(file), before);
  EXPECT_EQ(store.lookup("s", "a")->value_or(""), "kept");
}

TEST(FileSecretStore, EntriesOfAnotherShapeAreSkippedNotThrownOn) {
  TempHome home;
  const auto file = home.root() / "secrets.json";
  // The one usable entry comes last, so the lookup must get past a numeric service, an account
  // that is an array, and a bare string to reach it.
  tess::testing::write_bytes(
      file, R"([{"service":5,"account":"a","secret":"x"},{"service":"s","account":["a"]},)"
            R"("loose",{"service":"s","account":"a","secret":"found"}])");
  FileSecretStore store(file);
  auto looked = store.lookup("s", "a");
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->value_or(""), "found");
  EXPECT_TRUE(store.clear("s", "a").has_value());
  EXPECT_EQ(store.lookup("s", "a")->value_or("gone"), "gone");
}

TEST(SecretServiceStore, WithoutASessionBusEveryCallIsAnError) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before the unset, which may invalidate the pointer getenv returned.
  const std::string old = saved != nullptr ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  SecretServiceStore store;
  auto looked = store.lookup("s", "a");
  EXPECT_FALSE(secret_service_answers());
  // Restored ahead of the ASSERT below, which returns from the test on failure and would leave
  // later tests in this process without the bus address.
  if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error(), "no session bus is available");
}

TEST(SecretServiceStore, FoundNotFoundReplacedClearedWhenOneAnswers) {
  if (!secret_service_answers()) {
    GTEST_SKIP() << "no Secret Service answers on the session bus; run under dbus-run-session "
                    "with gnome-keyring-daemon to cover it";
  }
  check_store_round_trip(secret_service());
  TempHome home;
  auto chosen = open_secret_store(home.root() / "secrets.json");
  // The cast gives null for any other kind of store, so falling back to the file here fails the
  // test.
  EXPECT_NE(dynamic_cast<SecretServiceStore*>(chosen.get()), nullptr);
}

TEST(OpenSecretStore, FallsBackToTheFileWithoutASecretService) {
  // The reverse of the condition above: where a service answers, the fallback cannot be observed.
  if (secret_service_answers()) GTEST_SKIP() << "a Secret Service answers here";
  TempHome home;
  auto chosen = open_secret_store(home.root() / "secrets.json");
  auto* file_store = dynamic_cast<FileSecretStore*>(chosen.get());
  ASSERT_NE(file_store, nullptr);
  EXPECT_EQ(file_store->file(), home.root() / "secrets.json");
}

}  // namespace
}  // namespace tess::platform
