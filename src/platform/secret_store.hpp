// Small secrets kept for the current user: the desktop's Secret Service (items with the
// attributes service and account), or, where no Secret Service answers, a file readable only by
// the owner.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tess::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret under (service, account): the text when found, nothing when there is no such
  // entry, or the store's error text when the store cannot answer.
  virtual std::expected<std::optional<std::string>, std::string> lookup(
      std::string_view service, std::string_view account) = 0;
  // Stores or replaces the secret; `label` is what a keyring manager shows for it.
  virtual std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                                 std::string_view label,
                                                 std::string_view secret) = 0;
  // Removes the entry; removing an entry that does not exist succeeds.
  virtual std::expected<void, std::string> clear(std::string_view service,
                                                 std::string_view account) = 0;
};

// The Secret Service of the session bus. It never prompts: a locked collection or item is
// answered as an error. Without a session bus address it answers errors without trying to
// start a bus.
class SecretServiceStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view label, std::string_view secret) override;
  std::expected<void, std::string> clear(std::string_view service,
                                         std::string_view account) override;
};

// The Secret Service shared by the process.
SecretServiceStore& secret_service();

// Whether a Secret Service answers with an unlocked default collection, so that a secret
// stored now can be read back.
bool secret_service_answers();

// Entries in one JSON file with mode 0600 (its folder is made 0700 when missing). Every change
// rewrites the file through a temporary file, fsync and rename.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view label, std::string_view secret) override;
  std::expected<void, std::string> clear(std::string_view service,
                                         std::string_view account) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

// The Secret Service when it answers, else the file store at `fallback_file`.
std::unique_ptr<SecretStore> open_secret_store(const std::filesystem::path& fallback_file);

// Writes `content` to `path` with mode 0600: a temporary file in the same folder, fsync, rename
// over `path`, fsync of the folder. On failure nothing is left at `path` that was not there
// before. The error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view content);

}  // namespace tess::platform
