/*
 * Reads and writes small text entries, each addressed by a service and an account, through a
 * backend chosen once when the store is opened. A call goes from the app-level helpers, which fill
 * in the application's service, to CredentialStore, which turns backend results into three read
 * outcomes or a worded write error. The backend is the keyring with a file behind it, the file
 * alone, or a stub that fails every call. The first-launch date is built on top and relies on a
 * failed read staying distinct from a missing entry.
 */
#include "credentials/credentials.hpp"

#include <fmt/format.h>

#include <ctime>

#include "lib/log.hpp"

namespace tess {
namespace {

constexpr std::string_view kTarget = "app_lib::credentials";

// Stands in when there is neither a Secret Service nor a config folder to keep the file in.
class NoPlaceStore final : public platform::SecretStore {
 public:
  // The reason is returned as the error of every call, so a missing config folder shows up as a
  // store error and not as an absent entry.
  explicit NoPlaceStore(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::optional<std::string>, std::string> lookup(std::string_view,
                                                                std::string_view) override {
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> store(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> clear(std::string_view, std::string_view) override {
    return std::unexpected(reason_);
  }

 private:
  std::string reason_;
};

}  // namespace

CredentialStore::CredentialStore(std::unique_ptr<platform::SecretStore> backend,
                                 std::function<bool()> reachable)
    : backend_(std::move(backend)), reachable_(std::move(reachable)) {}

CredentialRead CredentialStore::read(std::string_view service, std::string_view account) {
  auto value = backend_->lookup(service, account);
  if (!value) return {CredentialRead::Kind::StoreError, std::move(value.error())};
  // The outer expected says whether the store answered, the inner optional whether the entry
  // exists.
  if (!*value) return {CredentialRead::Kind::NotFound, {}};
  return {CredentialRead::Kind::Found, std::move(**value)};
}

std::expected<void, std::string> CredentialStore::write(std::string_view service,
                                                        std::string_view account,
                                                        std::string_view value) {
  // For account install_id the label reads "Tessarine: install_id (com.tessarine.notes)".
  const std::string label = fmt::format("Tessarine: {} ({})", account, service);
  auto stored = backend_->store(service, account, label, value);
  if (stored) return {};
  // Asked only after a failure, and it affects the wording alone: the write has failed either way.
  if (!reachable_()) {
    return std::unexpected(
        fmt::format("Couldn't access platform secure storage: {}", stored.error()));
  }
  return std::unexpected(fmt::format("Platform secure storage failure: {}", stored.error()));
}

void CredentialStore::remove(std::string_view service, std::string_view account) {
  (void)backend_->clear(service, account);
}

std::expected<std::optional<std::string>, std::string> KeyringFirstStore::lookup(
    std::string_view service, std::string_view account) {
  auto kept = keyring_->lookup(service, account);
  // Success with an empty optional means "not stored" and must fall through to the file.
  if (kept && *kept) return kept;
  auto older = file_->lookup(service, account);
  if (older && *older) return older;
  // Answering "not stored" here would let get_first_launch_date write a new date over one it could
  // not see.
  if (!kept) return kept;  // the keyring could not say, and the file has no copy
  return older;
}

std::expected<void, std::string> KeyringFirstStore::store(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view label,
                                                          std::string_view secret) {
  // The file's copy is dropped only once the keyring holds the value; a failed store leaves the
  // older copy readable.
  if (auto stored = keyring_->store(service, account, label, secret); !stored) return stored;
  (void)file_->clear(service, account);
  return {};
}

std::expected<void, std::string> KeyringFirstStore::clear(std::string_view service,
                                                          std::string_view account) {
  auto cleared = keyring_->clear(service, account);
  // Runs even when the keyring failed. A copy left here would be found again by the next lookup.
  // If both fail, the keyring's error is the one returned.
  auto older = file_->clear(service, account);
  return cleared ? older : cleared;
}

std::shared_ptr<CredentialStore> open_credential_store(const AppHandle& app) {
  auto config = app.config_dir();
  std::unique_ptr<platform::SecretStore> file;
  if (config) {
    file = std::make_unique<platform::FileSecretStore>(*config / kSecretsFileName);
  } else {
    file = std::make_unique<NoPlaceStore>(config.error());
  }
  // A search for an entry that is never stored answers on a locked keyring too, so it tells
  // whether a Secret Service is there at all.
  auto keyring = std::make_unique<platform::SecretServiceStore>();
  // Tests only that the lookup succeeded; finding no entry still counts as an answer.
  if (keyring->lookup(kAppCredentialService, "(presence probe)")) {
    return std::make_shared<CredentialStore>(
        std::make_unique<KeyringFirstStore>(std::move(keyring), std::move(file)),
        [] { return platform::secret_service_answers(); });
  }
  // With no folder, the stub's write errors get the "Couldn't access" wording; the file store
  // below keeps the default, which gives the "failure" wording.
  if (!config) return std::make_shared<CredentialStore>(std::move(file), [] { return false; });
  return std::make_shared<CredentialStore>(std::move(file));
}

void register_credential_store(AppHandle& app) {
  app.state().manage(open_credential_store(app));
}

CredentialRead lookup_app_credential(CredentialStore& store, std::string_view account) {
  return store.read(kAppCredentialService, account);
}

std::optional<std::string> read_app_credential(CredentialStore& store, std::string_view account) {
  auto read = lookup_app_credential(store, account);
  if (!read.found()) return std::nullopt;
  return std::move(read.text);
}

std::expected<void, std::string> write_app_credential(CredentialStore& store,
                                                      std::string_view account,
                                                      std::string_view value) {
  return store.write(kAppCredentialService, account, value);
}

void delete_app_credential(CredentialStore& store, std::string_view account) {
  store.remove(kAppCredentialService, account);
}

std::chrono::year_month_day local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 9 become 9 March 2025.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::chrono::year_month_day get_first_launch_date(CredentialStore& store) {
  auto read = lookup_app_credential(store, kFirstLaunchDateAccount);
  if (read.found()) {
    // Text that does not parse as a date falls through and, since the read itself did not fail, is
    // overwritten with today's date.
    if (auto date = parse_iso_date(read.text)) return *date;
  }
  const auto today = local_today();
  if (read.failed()) {
    log::warn(kTarget, "Could not read the first-launch date: {}", read.text);
    return today;
  }
  (void)write_app_credential(store, kFirstLaunchDateAccount, format_iso_date(today));
  return today;
}

}  // namespace tess
