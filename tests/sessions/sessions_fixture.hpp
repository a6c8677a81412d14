// A real application over a temporary home with a migrated encrypted database registered as
// AppDb, and small helpers to arrange and inspect session rows directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "sessions/sessions.hpp"
#include "support/test_app.hpp"

namespace tess::testing {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t.data_dir());
    auto connection = open_database_connection(t.data_dir(), {builtin_migrations(), nullptr});
    ASSERT_TRUE(connection.has_value()) << connection.error().display();
    db = std::make_shared<AppDb>(std::move(*connection));
    t.app().state().manage(db);
    patient = add_patient("p1", "Alex Doe");
  }

  std::string add_patient(const std::string& id, const std::string& name) {
    exec("INSERT INTO patients (id, name) VALUES (?1, ?2);", id, name);
    return id;
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto done = db->with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // One column of the session row as stored (NULL as nothing).
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    // The column name comes from the test itself, never from outside input.
    std::string sql = "SELECT " + name + " FROM sessions WHERE id = ?1;";
    auto value = db->with(
        [&](SqlConnection& c) { return c.query_one<std::optional<std::string>>(sql, id); });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }

  Session create(NewSession fields = {}) {
    if (fields.patient_id.empty()) fields.patient_id = patient;
    auto session = create_session(*db, fields);
    EXPECT_TRUE(session.has_value()) << session.error();
    return session ? *session : Session{};
  }

  Session load(const std::string& id) {
    auto session = load_session(*db, id);
    EXPECT_TRUE(session.has_value() && session->has_value());
    return session && *session ? **session : Session{};
  }

  TestApp t;
  std::shared_ptr<AppDb> db;
  std::string patient;
};

}  // namespace tess::testing
