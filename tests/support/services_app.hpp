// A test application with a real migrated database and a file secret store in its config
// folder, as the shell services find them at run time.
#pragma once

#include "support/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "credentials/credentials.hpp"
#include "db/db.hpp"
#include "lib/log.hpp"
#include "platform/secret_store.hpp"
#include "support/records_app.hpp"
#include "support/test_app.hpp"

namespace tess::testing {

class ServicesApp {
 public:
  ServicesApp()
      : secrets_file_(*records_.test().app().folders().config_dir / std::string(kSecretsFileName)),
        credentials_(std::make_shared<CredentialStore>(
            std::make_unique<platform::FileSecretStore>(secrets_file_))) {
    app().state().manage(credentials_);
  }

  TestApp& t() { return records_.test(); }
  AppHandle& app() { return records_.test().app(); }
  AppDb& db() { return records_.db(); }
  CredentialStore& credentials() { return *credentials_; }
  Answer call(const std::string& name, Json args = Json::object()) {
    return records_.call(name, std::move(args));
  }

  const std::filesystem::path& secrets_file() const { return secrets_file_; }

  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(set_config_value(db(), key, value).has_value()) << key;
  }
  std::optional<std::string> setting(std::string_view key) {
    auto value = get_config_value(db(), key);
    EXPECT_TRUE(value.has_value()) << key;
    return value ? *value : std::nullopt;
  }
  void poison_db() {
    auto guard = db().lock();
    ASSERT_TRUE(guard.has_value());
    guard->poison();
  }
  // Leaves the secrets file unreadable as a store, so every lookup is a store error.
  void break_secrets_file(const std::string& content = "not json") {
    std::filesystem::create_directories(secrets_file_.parent_path());
    std::ofstream(secrets_file_, std::ios::trunc) << content;
  }
  std::string secrets_bytes() const {
    std::ifstream in(secrets_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  RecordsApp records_;
  std::filesystem::path secrets_file_;
  std::shared_ptr<CredentialStore> credentials_;
};

// Installs the file logger into a temp folder for the test's lifetime and reads it back.
class CapturedLog {
 public:
  CapturedLog() { EXPECT_TRUE(log::install(dir_.path(), false).has_value()); }
  ~CapturedLog() { log::uninstall(); }
  std::string text() const {
    std::ifstream in(dir_.path() / std::string(log::kFileName));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
};

}  // namespace tess::testing
