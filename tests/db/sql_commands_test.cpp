/*
 * Sends SQL through the `db_query` and `db_execute` commands to a fixture database and compares
 * the JSON or error text that comes back. The `query` and `execute` helpers build the command
 * call, while `db->with` reaches the same connection directly, for checks that need a short time
 * limit or an unconfined statement. The refusal tests follow one path: take a snapshot of the rows
 * or names, try the forbidden statements, then compare with the snapshot to show that nothing
 * changed. A poisoned database refuses later commands, so the test that poisons it does so as its
 * last step.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "db/sql_commands.hpp"
#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "telemetry/telemetry.hpp"

namespace tess {
namespace {

using testing::call;
using testing::poison;

class SqlCommands : public testing::AppWithDatabase {
 protected:
  // The `params` key is sent even when the caller gives none, as an empty array, because the
  // command treats a missing key as an argument error. On failure `value` carries the error text
  // as a JSON string, which is why the tests compare it in both outcomes.
  testing::Answer query(const std::string& sql, Json params = Json::array()) {
    return call(app, "db_query", {{"statement", sql}, {"params", std::move(params)}});
  }
  testing::Answer execute(const std::string& sql, Json params = Json::array()) {
    return call(app, "db_execute", {{"statement", sql}, {"params", std::move(params)}});
  }
  // Reads the schema through the connection itself, so the confinement of the commands plays no
  // part in the result. There is no filter on `type`, so indexes, views and triggers are listed
  // beside the tables, and a stray one of those would also show up in a comparison.
  std::vector<std::string> table_names() {
    return *db->with([](SqlConnection& c) {
      return c.query_map("SELECT name FROM sqlite_master ORDER BY name",
                         [](const SqlStatement& s) { return s.get<std::string>(0); });
    });
  }
};

TEST_F(SqlCommands, QueryConvertsEveryColumnTypeInOrder) {
  auto answer = query("SELECT 1 AS a, 'x' AS b, NULL AS c, x'00ff' AS d, 2.5 AS e");
  ASSERT_TRUE(answer.ok) << answer.value;
  // Comparing the dumped text checks the order of the keys and the form of the values at once: the
  // blob is a lowercase hex string, the NULL is kept as a key with `null`, and 2.5 is still a
  // number.
  EXPECT_EQ(answer.value.dump(), R"([{"a":1,"b":"x","c":null,"d":"00ff","e":2.5}])");

  struct Case {
    std::string select;
    Json expected;
  };
  // Edges of the conversion. The 64-bit limits must come through as exact integers. 1e999
  // overflows to infinity, which JSON cannot express, so it answers null. The byte ff is not valid
  // UTF-8 and becomes U+FFFD (EF BF BD), while c3a9 is a valid sequence and passes unchanged. The
  // expected string is split before "b" because the compiler would otherwise read that letter as a
  // further hex digit of \xBD.
  const Case cases[] = {
      {"x''", Json("")},
      {"x'DEADbeef'", Json("deadbeef")},
      {"9223372036854775807", Json(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"1e999", Json(nullptr)},
      {"-1e999", Json(nullptr)},
      {"CAST(x'61ff62' AS TEXT)", Json("a\xEF\xBF\xBD"
                                       "b")},
      {"CAST(x'c3a9' AS TEXT)", Json("\xC3\xA9")},
  };
  for (const auto& c : cases) {
    auto row = query("SELECT " + c.select + " AS v");
    ASSERT_TRUE(row.ok) << c.select << ": " << row.value;
    EXPECT_EQ(row.value, Json::array({Json{{"v", c.expected}}})) << c.select;
  }
}

// A row becomes a JSON object, which holds a name once. The columns arrive as a=1, b=3, a=2: the
// second `a` overwrites the value 1 but not the position, so the object starts with a=2.
TEST_F(SqlCommands, RepeatedColumnNameKeepsFirstPlaceAndLastValue) {
  auto answer = query("SELECT 1 AS a, 3 AS b, 2 AS a");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"([{"a":2,"b":3}])");
  auto rows = query("SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2) ORDER BY value");
  EXPECT_EQ(rows.value.dump(), R"([{"value":1},{"value":2}])");
  // No rows is a success with an empty array, not null and not an error.
  EXPECT_EQ(query("SELECT 1 WHERE 0").value, Json::array());
}

TEST_F(SqlCommands, ParametersBindByTheirJsonType) {
  struct Case {
    Json param;
    std::string type;
    Json value;
  };
  // A JSON integer binds as INTEGER while it fits in a signed 64-bit value. 9223372036854775807
  // still fits; one more does not, and binds as REAL instead of wrapping to a negative number.
  // `Json::parse` gives these cases the number kind a real request would have: 1e3 is parsed as a
  // floating-point number, so it stays REAL although it is whole.
  const Case cases[] = {
      {nullptr, "null", nullptr},
      {true, "integer", 1},
      {false, "integer", 0},
      {std::numeric_limits<std::int64_t>::min(), "integer",
       std::numeric_limits<std::int64_t>::min()},
      {Json::parse("9223372036854775807"), "integer", std::numeric_limits<std::int64_t>::max()},
      {Json::parse("9223372036854775808"), "real", 9223372036854775808.0},
      {Json::parse("18446744073709551615"), "real", 18446744073709551615.0},
      {1.5, "real", 1.5},
      {Json::parse("1e3"), "real", 1000.0},
      {"text", "text", "text"},
  };
  for (const auto& c : cases) {
    // `?1` appears twice but is one parameter, so a single value satisfies the count. With no
    // column involved there is no affinity to convert the value, and `typeof` reports the type
    // exactly as it was bound.
    auto answer = query("SELECT typeof(?1) AS t, ?1 AS v", Json::array({c.param}));
    ASSERT_TRUE(answer.ok) << c.param << ": " << answer.value;
    // The type needs its own check because JSON equality treats 1 and 1.0 as equal, so the value
    // alone would not show an integer that was bound as a real.
    EXPECT_EQ(answer.value[0]["t"], Json(c.type)) << c.param;
    EXPECT_EQ(answer.value[0]["v"], c.value) << c.param;
  }
  // Arrays and objects have no SQL type to bind to. Both commands must refuse them with the same
  // text, which repeats the offending value as compact JSON.
  for (const auto& bad : {Json::parse("[1,2]"), Json::parse(R"({"a":1})")}) {
    for (const auto& answer : {query("SELECT ?1", Json::array({bad})),
                               execute("UPDATE app_config SET value = ?1", Json::array({bad}))}) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, Json("Invalid SQL parameter: unsupported param type: " + bad.dump()));
    }
  }
  // Bare `?` marks take their values from left to right, so 1 goes to `a` and "two" to `b`.
  auto question = query("SELECT ? AS a, ? AS b", Json::array({1, "two"}));
  EXPECT_EQ(question.value.dump(), R"([{"a":1,"b":"two"}])");
}

TEST_F(SqlCommands, ExecuteCountsChangedRowsAndRefusesRowResults) {
  // An update that matches no row succeeds with the count 0; a caller has to look at the number to
  // learn that nothing was changed.
  EXPECT_EQ(execute("UPDATE app_config SET value = 'x' WHERE key = 'nothing'").value, Json(0));
  EXPECT_EQ(execute("INSERT INTO app_config (key, value) VALUES (?1, ?2)", {"a", "1"}).value,
            Json(1));
  EXPECT_EQ(execute("INSERT INTO app_config (key, value) VALUES (?1, ?2)", {"b", "1"}).value,
            Json(1));
  // Both rows inserted above hold '1', so the count is 2. It covers this statement alone: a
  // running total for the connection would be 4 here.
  EXPECT_EQ(execute("UPDATE app_config SET value = '2' WHERE value = '1'").value, Json(2));
}

// A statement with result columns is refused before it runs: a change with RETURNING makes its
// whole change at the first step, so stepping it and then refusing would apply it.
TEST_F(SqlCommands, ExecuteRefusesAStatementWithResultsBeforeRunningIt) {
  ASSERT_TRUE(execute("INSERT INTO app_config (key, value) VALUES ('kept', 'v')").ok);
  const auto rows_before = query("SELECT key, value FROM app_config ORDER BY key").value;
  // The last entry yields no row at all, yet it is refused like the others, since what counts is
  // that the statement has a result column. The three RETURNING forms cover delete, update and
  // insert, each of which would leave a visible trace in `app_config` if it ran.
  for (const std::string sql : {
           "DELETE FROM app_config WHERE key = 'kept' RETURNING key",
           "UPDATE app_config SET value = 'changed' WHERE key = 'kept' RETURNING value",
           "INSERT INTO app_config (key, value) VALUES ('new', 'v') RETURNING key",
           "SELECT key FROM app_config",
           "SELECT 1 WHERE 0",
       }) {
    auto answer = execute(sql);
    EXPECT_FALSE(answer.ok) << sql;
    EXPECT_EQ(answer.value, Json("Execute returned results - did you mean to call query?")) << sql;
  }
  // Comparing keys and values, not just a row count, also catches the update, which would leave
  // the number of rows as it was.
  EXPECT_EQ(query("SELECT key, value FROM app_config ORDER BY key").value, rows_before);
}

TEST_F(SqlCommands, TextWithMoreThanOneStatementIsRefusedWhole) {
  ASSERT_TRUE(execute("INSERT INTO app_config (key, value) VALUES ('kept', 'v')").ok);
  const auto rows_before = query("SELECT key, value FROM app_config ORDER BY key").value;
  // In each text the first statement is a valid DELETE that would do damage if it ran before the
  // rest was looked at. The comments between the statements must not hide the second one, and the
  // final `x` is refused with the same text although it is not valid SQL.
  const std::string refused[] = {
      "DELETE FROM app_config WHERE key = 'kept'; DELETE FROM app_config",
      "DELETE FROM app_config;SELECT 1",
      "DELETE FROM app_config; -- a comment\nSELECT 1",
      "DELETE FROM app_config; /* a comment */ SELECT 1",
      "DELETE FROM app_config; x",
  };
  for (const auto& sql : refused) {
    auto answer = execute(sql);
    EXPECT_EQ(answer.value, Json(std::string(kMoreThanOneStatement))) << sql;
    // Reuses the part from the first semicolon on, so `DELETE FROM app_config; x` becomes `SELECT
    // 1 AS one; x` and the query command meets the same tails as the execute command.
    auto read = query("SELECT 1 AS one" + sql.substr(sql.find(';')));
    EXPECT_EQ(read.value, Json(std::string(kMoreThanOneStatement))) << sql;
  }
  EXPECT_EQ(query("SELECT key, value FROM app_config ORDER BY key").value, rows_before);

  // What the engine skips after the one statement is no second statement.
  for (const std::string tail :
       {"", ";", " ; ;\n", "; -- done", "-- done\n", "/* done */;", "; /* never closed"}) {
    // The tail is joined without a space, so a comment may begin directly after the last word.
    // SQLite lets an unclosed block comment run to the end of the text, which makes the last tail
    // harmless too.
    auto read = query("SELECT 1 AS one" + tail);
    EXPECT_EQ(read.value, Json::parse(R"([{"one":1}])")) << tail;
    auto change = execute("UPDATE app_config SET value = 'v' WHERE key = 'kept'" + tail);
    EXPECT_EQ(change.value, Json(1)) << tail;
  }
}

// A statement that holds the database past the limit is stopped by the engine; the limit leaves
// with the call. The commands use kSqlTimeLimit; a short limit stands for it here.
TEST_F(SqlCommands, AStatementPastTheTimeLimitIsStopped) {
  using namespace std::chrono_literals;
  // The recursion has no end condition and `count(*)` can give no row until it ends. The engine
  // therefore stays inside a single step, and a limit checked between rows would never get its
  // turn.
  constexpr auto kEndless =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
  const std::string stopped = "The statement ran longer than 0.2 seconds and was stopped.";
  // The text is built from the limit itself: 200ms reads as 0.2 seconds, while a whole number of
  // seconds is shown without decimals.
  EXPECT_EQ(sql_time_limit_text(kSqlTimeLimit),
            "The statement ran longer than 10 seconds and was stopped.");
  ASSERT_TRUE(execute("INSERT INTO app_config (key, value) VALUES ('kept', 'v')").ok);

  const auto started = std::chrono::steady_clock::now();
  auto read = db->with([&](SqlConnection& c) { return query_confined(c, kEndless, {}, 200ms); });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), stopped);
  // The new value comes from the endless subquery, so the update is stopped before it has anything
  // to write. The read of `kept` further down confirms that the row still holds 'v'.
  auto change = db->with([&](SqlConnection& c) {
    return execute_confined(
        c, std::string("UPDATE app_config SET value = (") + kEndless + ") WHERE key = 'kept'", {},
        200ms);
  });
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error(), stopped);
  // Two stops of 0.2 seconds leave ample room for a slow machine. The bound is still below the 10
  // seconds of `kSqlTimeLimit`, so a call that ignored its argument and used that limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(query("SELECT value FROM app_config WHERE key = 'kept'").value[0]["value"], "v");

  // Work within the limit is untouched, and the connection's own statements are not limited.
  auto counted = db->with([](SqlConnection& c) {
    return query_confined(c,
                          "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE "
                          "n < 1000) SELECT count(*) AS n FROM r",
                          {}, 5s);
  });
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ((*counted)[0]["n"], 1000);
  // Runs on the connection that the limited calls have just used. A limit left installed after
  // them could cut this longer count short, and `value_or(0)` turns such an error into a plain
  // mismatch.
  auto own = db->with([](SqlConnection& c) {
    return c.query_one<std::int64_t>(
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 300000) "
        "SELECT count(*) FROM r");
  });
  EXPECT_EQ(own.value_or(0), 300000);
}

TEST_F(SqlCommands, EngineFailuresAndWrongCountsAnswerTheirTexts) {
  // The count is checked in both directions: two values for one parameter here, one value for two
  // parameters next.
  auto count = execute("UPDATE app_config SET value = ?1", Json::array({1, 2}));
  EXPECT_EQ(count.value, Json("Wrong number of parameters passed to query. Got 2, needed 1"));
  auto few = query("SELECT ?1, ?2", Json::array({1}));
  EXPECT_EQ(few.value, Json("Wrong number of parameters passed to query. Got 1, needed 2"));
  EXPECT_EQ(query("SELEC 1").value, Json("near \"SELEC\": syntax error"));
  EXPECT_EQ(execute("INSERT INTO app_config (key, value) VALUES ('k', NULL)").value,
            Json("NOT NULL constraint failed: app_config.value"));
  EXPECT_EQ(query("SELECT * FROM nowhere").value, Json("no such table: nowhere"));
  // Goes past the `query` helper, which would supply `params`. The refusal comes from the reading
  // of the arguments and names both the key and the command.
  auto args = call(app, "db_query", {{"statement", "SELECT 1"}});
  EXPECT_FALSE(args.ok);
  EXPECT_EQ(args.value, Json("invalid args `params` for command `db_query`: command db_query "
                             "missing required key params"));

  // Has to stay at the end of the test: from here on both commands answer the lock error whatever
  // the statement is, so the engine messages above could no longer be seen.
  poison(*db);
  EXPECT_EQ(query("SELECT 1").value, Json(kPoisonedLock));
  EXPECT_EQ(execute("DELETE FROM app_config").value, Json(kPoisonedLock));
}

// Where the app fetches its models and sends its events is fixed by the build or its start-up:
// no statement inserts, changes, renames or deletes those rows, present or absent, while the
// other settings stay open to it and the application's own writes are not held back.
TEST_F(SqlCommands, TheDownloadBaseAndTheEventAddressAreOutOfEveryStatementsReach) {
  const std::string base(kDownloadBaseKey);
  const std::string events(kTelemetryEndpointKey);
  ASSERT_TRUE(set_config_value(*db, base, "https://downloads.example"));
  ASSERT_TRUE(set_config_value(*db, events, "https://events.example"));
  ASSERT_TRUE(set_config_value(*db, "other", "1"));
  const auto settings = [&] { return query("SELECT key, value FROM app_config ORDER BY key").value; };
  const Json before = settings();

  // The routes by which a statement could touch a fixed row: plain insert, replace, upsert, update
  // and delete by key, and renaming a row to or from a fixed key. The two statements without WHERE
  // never name a fixed key but would reach those rows along with the others.
  const std::pair<std::string, Json> changes[] = {
      {"INSERT INTO app_config (key, value) VALUES (?1, 'http://127.0.0.1:1')", {events}},
      {"INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, 'http://127.0.0.1:1')", {base}},
      {"REPLACE INTO app_config (key, value) VALUES (?1, 'http://127.0.0.1:1')", {events}},
      {"INSERT INTO app_config (key, value) VALUES (?1, 'x') ON CONFLICT(key) DO UPDATE SET "
       "value = excluded.value",
       {base}},
      {"UPDATE app_config SET value = 'http://127.0.0.1:1' WHERE key = ?1", {base}},
      {"UPDATE app_config SET value = 'x'", Json::array()},
      {"UPDATE app_config SET key = ?1 WHERE key = 'other'", {events}},
      {"UPDATE app_config SET key = 'renamed' WHERE key = ?1", {events}},
      {"DELETE FROM app_config WHERE key = ?1", {base}},
      {"DELETE FROM app_config", Json::array()},
  };
  for (const auto& [sql, params] : changes) {
    auto answer = execute(sql, params);
    EXPECT_FALSE(answer.ok) << sql;
    EXPECT_EQ(answer.value, Json(std::string(kFixedSettingRefusal))) << sql << " " << params;
  }
  // The row `other` is part of this comparison. A refused `UPDATE app_config SET value = 'x'` must
  // therefore leave it at '1' as well: the statement fails as a whole and does not just skip the
  // fixed rows.
  EXPECT_EQ(settings(), before);

  // Absent rows cannot be made either.
  ASSERT_TRUE(delete_config_value(*db, base));
  ASSERT_TRUE(delete_config_value(*db, events));
  for (const auto& key : {base, events}) {
    auto answer = execute("INSERT INTO app_config (key, value) VALUES (?1, ?2)", {key, "http://127.0.0.1:1"});
    EXPECT_EQ(answer.value, Json(std::string(kFixedSettingRefusal))) << key;
    // The outer result says the lookup worked, the inner `nullopt` that no row was found, so a
    // failed lookup is not mistaken for an absent key.
    EXPECT_EQ(get_config_value(*db, key).value(), std::nullopt) << key;
  }

  // Every other setting is the statement's to change, and the guard leaves with the call.
  EXPECT_EQ(execute("UPDATE app_config SET value = '2' WHERE key = 'other'").value, Json(1));
  EXPECT_EQ(execute("DELETE FROM app_config WHERE key = 'other'").value, Json(1));
  EXPECT_TRUE(set_config_value(*db, base, "https://downloads.example"));
  EXPECT_EQ(get_config_value(*db, base).value(), std::optional<std::string>("https://downloads.example"));
}

TEST_F(SqlCommands, AuthorizerConfinesQueryToReadingAndExecuteToRowChanges) {
  const auto before = table_names();
  // Both paths lie in the fixture's own directory. The files must still be missing at the end,
  // which shows that ATTACH and VACUUM INTO were stopped before they created anything.
  const auto attached = home.root() / "attached.db";
  const auto vacuumed = home.root() / "vacuumed.db";
  // Refused by both commands.
  const std::string both[] = {
      "ATTACH DATABASE '" + attached.string() + "' AS stolen",
      "ATTACH DATABASE 'file:" + attached.string() + "?mode=rwc' AS stolen",
      "DETACH DATABASE main",
      "PRAGMA key = 'other'",
      "PRAGMA foreign_keys = OFF",
      "CREATE TABLE extra (x)",
      "CREATE TEMP TABLE extra (x)",
      "CREATE INDEX idx_extra ON app_config (value)",
      "CREATE VIEW v AS SELECT 1",
      "CREATE TRIGGER t AFTER INSERT ON app_config BEGIN DELETE FROM patients; END",
      "DROP TABLE app_config",
      "DROP INDEX idx_patients_name",
      "ALTER TABLE app_config ADD COLUMN extra TEXT",
      "VACUUM",
      "VACUUM INTO '" + vacuumed.string() + "'",
      "REINDEX",
      "ANALYZE",
      "BEGIN",
      "SAVEPOINT s",
      "SELECT load_extension('libnothing')",
      "SELECT sqlcipher_export('main')",
      "INSERT INTO _schema_migrations (version) VALUES (99)",
      "DELETE FROM _schema_migrations",
  };
  for (const auto& sql : both) {
    for (const auto& answer : {query(sql), execute(sql)}) {
      EXPECT_FALSE(answer.ok) << sql;
      // Only the start is compared because SQLite adds the function's name when it refuses a
      // function call, as with `load_extension`, while other refusals are the bare words.
      EXPECT_TRUE(answer.value.get<std::string>().starts_with("not authorized"))
          << sql << ": " << answer.value;
    }
  }
  // A pragma read as a table is refused to the query; execute refuses every read before that.
  EXPECT_EQ(query("SELECT * FROM pragma_table_info('sessions')").value, Json("not authorized"));
  EXPECT_EQ(execute("SELECT * FROM pragma_table_info('sessions')").value,
            Json(std::string(kExecuteReturnedRows)));
  // The engine itself protects its schema table, with a message of its own.
  for (const auto& answer :
       {query("UPDATE sqlite_master SET sql = ''"), execute("UPDATE sqlite_master SET sql = ''")}) {
    EXPECT_EQ(answer.value, Json("table sqlite_master may not be modified"));
  }
  // Row changes are for db_execute only.
  for (const std::string sql : {"INSERT INTO app_config (key, value) VALUES ('q', 'q')",
                                "UPDATE app_config SET value = 'q'", "DELETE FROM app_config",
                                "EXPLAIN DELETE FROM app_config"}) {
    // EXPLAIN would not delete anything, but SQLite asks the authorizer while it compiles the
    // inner DELETE, so the query command refuses it as well.
    EXPECT_EQ(query(sql).value, Json("not authorized")) << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_FALSE(std::filesystem::exists(vacuumed));
  EXPECT_EQ(table_names(), before);
  // No statement in this test has managed to add or delete a row, so the one counted here was
  // already in the fixture's database.
  EXPECT_EQ(query("SELECT count(*) AS n FROM app_config").value[0]["n"], Json(1));

  // Reads of every kind stay open, and the authorizer leaves with the call: the application's
  // own statements on the same connection are not confined.
  EXPECT_TRUE(query("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
                    "SELECT count(*) AS n FROM r")
                  .ok);
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE type = 'table'").ok);
  // A change may still read: the subquery selects from `sessions` inside an UPDATE. Setting
  // `status` to itself leaves the data as it was.
  EXPECT_TRUE(
      execute("UPDATE sessions SET status = status WHERE id IN (SELECT id FROM sessions)").ok);
  // CREATE TABLE and DROP TABLE are among the statements refused to both commands above; here the
  // application's own call gets them through.
  auto own = db->with([](SqlConnection& c) {
    return c.execute("CREATE TABLE own_table (x); DROP TABLE own_table;");
  });
  EXPECT_TRUE(own.has_value()) << own.error();
}

}  // namespace
}  // namespace tess
