// The few values kept outside the database, in the user's secret store, so that a database
// reset leaves them: the app-lock switch, the agreement acceptance, the install id and the
// first-launch date.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "platform/secret_store.hpp"
#include "util/calendar.hpp"

namespace tess {

// The application's own service; the app lock has a service of its own.
inline constexpr std::string_view kAppCredentialService = "com.tessarine.notes";
inline constexpr std::string_view kAppLockCredentialService = "com.tessarine.applock";

inline constexpr std::string_view kEulaAcceptedVersionAccount = "eula_accepted_version";
inline constexpr std::string_view kEulaAcceptedAtAccount = "eula_accepted_at";
inline constexpr std::string_view kInstallIdAccount = "install_id";
inline constexpr std::string_view kFirstLaunchDateAccount = "first_launch_date";

// The file that holds the entries when no Secret Service answers, in the config folder.
inline constexpr std::string_view kSecretsFileName = "secrets.json";

// What a read of one entry found. A store that could not answer is kept apart from an entry
// that is not there, so that no caller writes over a value it merely failed to read.
struct CredentialRead {
  enum class Kind { Found, NotFound, StoreError };
  Kind kind;
  std::string text;  // the value when found, the store's error text on a store error

  bool found() const { return kind == Kind::Found; }
  bool not_found() const { return kind == Kind::NotFound; }
  bool failed() const { return kind == Kind::StoreError; }
};

// The user's secret store, registered once as shared state. Each operation opens the entry
// anew; nothing is cached.
class CredentialStore {
 public:
  // `reachable` tells, after a failed write, whether the store could be reached at all; it
  // chooses between the two error sentences of a write.
  explicit CredentialStore(
      std::unique_ptr<platform::SecretStore> backend,
      std::function<bool()> reachable = [] { return true; });

  CredentialRead read(std::string_view service, std::string_view account);
  // Creates or replaces the entry. The error is "Couldn't access platform secure storage: {}"
  // when the store cannot be reached, otherwise "Platform secure storage failure: {}", each
  // with the store's own text.
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view value);
  // Removes the entry; a missing entry and every failure are ignored.
  void remove(std::string_view service, std::string_view account);

 private:
  std::unique_ptr<platform::SecretStore> backend_;
  std::function<bool()> reachable_;
};

// The keyring holds the entries; entries that an earlier start kept in the file (no keyring
// then) are still found there until the keyring takes them over. A write goes to the keyring
// and drops the file's copy, so no stale copy can come back. A locked keyring is a store error
// here, never a reason to answer "not stored".
class KeyringFirstStore final : public platform::SecretStore {
 public:
  KeyringFirstStore(std::unique_ptr<platform::SecretStore> keyring,
                    std::unique_ptr<platform::SecretStore> file)
      : keyring_(std::move(keyring)), file_(std::move(file)) {}

  std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view label, std::string_view secret) override;
  std::expected<void, std::string> clear(std::string_view service,
                                         std::string_view account) override;

 private:
  std::unique_ptr<platform::SecretStore> keyring_;
  std::unique_ptr<platform::SecretStore> file_;
};

// When the session has a Secret Service (unlocked or not): the keyring first, with the 0600 file
// in the config folder as the place of older entries. Without one: the file alone.
std::shared_ptr<CredentialStore> open_credential_store(const AppHandle& app);

// Registers the store of open_credential_store (first registration wins).
void register_credential_store(AppHandle& app);

// Entries of the application's own service.
CredentialRead lookup_app_credential(CredentialStore& store, std::string_view account);
// The value, or nothing for a missing entry and for a store that cannot answer.
std::optional<std::string> read_app_credential(CredentialStore& store, std::string_view account);
std::expected<void, std::string> write_app_credential(CredentialStore& store,
                                                      std::string_view account,
                                                      std::string_view value);
void delete_app_credential(CredentialStore& store, std::string_view account);

// Today's date in the local time zone.
std::chrono::year_month_day local_today();

// The installation's first-launch date. The first read that finds no usable entry stores
// today's date; a failed write is ignored. When the store cannot be read at all the answer is
// today's date and nothing is written, so a stored date is never replaced by mistake.
std::chrono::year_month_day get_first_launch_date(CredentialStore& store);

}  // namespace tess
