// Shared pieces of the database tests: a temporary home with the XDG folders inside it, a
// secret store in memory, and small file helpers.
#pragma once

#include "support/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/assembly.hpp"
#include "db/db.hpp"
#include "platform/secret_store.hpp"

namespace tess::testing {

// A fresh folder used as HOME and XDG_* for the duration of a test; removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tess-db-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    app_data_ = root_ / "data" / "com.tessarine.notes";
    std::filesystem::create_directories(app_data_);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& app_data() const { return app_data_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path app_data_;
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Open options without a secret store: the key file is written in the plain form.
inline DbOpenOptions plain_options() {
  return {builtin_migrations(), nullptr};
}

inline SqlConnection open_plain(const std::filesystem::path& app_data) {
  auto c = open_database_connection(app_data, plain_options());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return c ? std::move(*c) : SqlConnection();
}

}  // namespace tess::testing

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess::testing {

struct Answer {
  bool ok = false;
  Json value;
};

// Calls a command through the application's dispatcher and returns its one answer.
inline Answer call(AppHandle& app, const std::string& name, Json args = Json::object()) {
  Answer answer;
  int answers = 0;
  app_dispatcher().call(app, name, Payload(std::move(args)), [&](bool ok, Json value) {
    answer = {ok, std::move(value)};
    ++answers;
  });
  EXPECT_EQ(answers, 1) << name;
  return answer;
}

inline std::shared_ptr<AppDb> shared_db(SqlConnection connection) {
  return std::make_shared<AppDb>(std::move(connection));
}

// Marks the lock of `db` as failed, as a holder that fails inside would.
inline void poison(AppDb& db) {
  auto guard = db.lock();
  ASSERT_TRUE(guard.has_value());
  guard->poison();
}

// An application handle on a temporary home with a real, freshly migrated database registered.
class AppWithDatabase : public ::testing::Test {
 protected:
  TempHome home;
  AppHandle app{resolve_folders(), nullptr, nullptr, 1};
  std::shared_ptr<AppDb> db = shared_db(open_plain(home.app_data()));

  void SetUp() override { app.state().manage(db); }
};

}  // namespace tess::testing
