// A test application with a real, migrated SQLCipher database in its temporary app-data folder,
// registered as the shared AppDb, plus direct SQL for arranging fixtures and checking rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "support/test_app.hpp"

namespace tess::testing {

class RecordsApp {
 public:
  RecordsApp() {
    std::filesystem::create_directories(t_.data_dir());
    auto opened = open_database_connection(t_.data_dir(), {builtin_migrations(), nullptr});
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      db_ = std::make_shared<AppDb>(SqlConnection());
    } else {
      db_ = std::make_shared<AppDb>(std::move(*opened));
    }
    t_.app().state().manage(db_);
  }

  TestApp& test() { return t_; }
  AppDb& db() { return *db_; }
  std::filesystem::path data_dir() const { return t_.data_dir(); }
  Answer call(const std::string& name, Json args = Json::object()) {
    return t_.call(name, std::move(args));
  }

  // Runs one statement for a fixture; the test fails when it does.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto done = db_->with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }

  // The first column of the first row (nothing for NULL or no row).
  template <typename T, typename... Args>
  std::optional<T> value(std::string_view sql, const Args&... args) {
    auto row = db_->with([&](SqlConnection& c) {
      return c.query_row(
          sql, [](const SqlStatement& s) { return s.get<std::optional<T>>(0); }, args...);
    });
    EXPECT_TRUE(row.has_value()) << sql << ": " << (row ? "" : row.error());
    if (!row || !*row) return std::nullopt;
    return **row;
  }

 private:
  TestApp t_;
  std::shared_ptr<AppDb> db_;
};

}  // namespace tess::testing
