// Secrets kept in memory, with switches that make the store refuse or fail like a real one.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"

namespace tess::testing {

class MemorySecretStore final : public platform::SecretStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool refuse_store = false;           // every write fails, as a locked keyring's
  std::vector<std::string> refused;    // writes of these accounts fail
  std::optional<std::string> unreadable;  // every read fails with this text

  std::expected<std::optional<std::string>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override {
    if (unreadable) return std::unexpected(*unreadable);
    auto it = entries.find({std::string(service), std::string(account)});
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view, std::string_view secret) override {
    if (refuse_store) return std::unexpected(std::string("the keyring is locked"));
    if (std::find(refused.begin(), refused.end(), account) != refused.end()) {
      return std::unexpected(std::string("the keyring refused the item"));
    }
    entries[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> clear(std::string_view service,
                                         std::string_view account) override {
    entries.erase({std::string(service), std::string(account)});
    return {};
  }
};

}  // namespace tess::testing
