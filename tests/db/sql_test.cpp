/*
 * Exercises the SQLite wrapper and the shared database holder on in-memory databases, so the tests
 * leave no files behind. Values are bound, rows are read inside a callback, and failures come back
 * as error text in a `std::expected` instead of being thrown. The last tests use `AppDb`, which
 * lends its connection to a callback through `with` and refuses further work once a callback has
 * thrown.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace tess {
namespace {

// Each call opens a new, empty database that lives as long as its connection, so tests cannot see
// each other's tables. The check is an EXPECT because a fatal ASSERT returns without a value and
// cannot be used in a function that returns one.
SqlConnection memory_connection() {
  auto c = SqlConnection::open(":memory:");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqlStatement, BindsAndReadsEveryTypeByValue) {
  auto c = memory_connection();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT);"));
  std::optional<std::string> none;
  // The blob is built with an explicit length of 2, since its first byte is zero and would
  // otherwise end the string at once. The empty optional binds as NULL.
  auto inserted = c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{-5}, 2.5,
                            std::string("text"), Blob{std::string("\x00\xff", 2)}, none);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_EQ(*inserted, 1);

  // Column indexes start at 0, while the parameters above start at ?1. The callback returns
  // copies, so the values can be checked after the statement has moved on.
  auto row = c.query_row("SELECT i, r, s, b, n FROM t", [](const SqlStatement& s) {
    EXPECT_EQ(s.column_type(0), SqlType::Integer);
    EXPECT_EQ(s.column_type(3), SqlType::Blob);
    EXPECT_EQ(s.column_name(2), "s");
    return std::make_tuple(s.get<int>(0), s.get<double>(1), s.get<std::string>(2),
                           s.get<Blob>(3).bytes, s.get<std::optional<std::string>>(4));
  });
  ASSERT_TRUE(row.has_value()) << row.error();
  // There are two layers: the outer one fails on an engine error, the inner one is empty when no
  // row matched. Hence the double dereference below.
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(std::get<0>(**row), -5);
  EXPECT_EQ(std::get<1>(**row), 2.5);
  EXPECT_EQ(std::get<2>(**row), "text");
  EXPECT_EQ(std::get<3>(**row), std::string("\x00\xff", 2));
  EXPECT_FALSE(std::get<4>(**row).has_value());
}

// Text is well-formed UTF-8 going in and coming out: a reader's stray byte is stored as U+FFFD,
// and a byte that an older version stored as it was reads as U+FFFD, so no JSON answer meets it.
TEST(SqlStatement, TextInAndOutIsValidUtf8) {
  auto c = memory_connection();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER, s TEXT);"));
  // C3 announces a two-byte character but a space follows, and 9B is a continuation byte with
  // nothing before it. Each of the two is replaced separately.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1, ?1)", std::string("caf\xC3 \x9B")));
  // The CAST builds the text inside the engine, so the bytes never pass through binding and are
  // stored unrepaired.
  ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2, CAST(X'636166C3209B' AS TEXT));"));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3, ?1)", std::string("caf\xC3\xA9")));

  // `hex` answers plain ASCII, so the repair done on reading cannot disguise what is really
  // stored: 636166 is "caf", 20 the space, and EFBFBD each replacement.
  auto bound = c.query_one<std::string>("SELECT hex(s) FROM t WHERE id = 1");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, "636166EFBFBD20EFBFBD");
  auto raw = c.query_one<std::string>("SELECT hex(s) FROM t WHERE id = 2");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "636166C3209B");  // stored as an older version left it

  // Row 1 was repaired when it was bound and row 2 is repaired as it is read; both must give the
  // same text.
  for (int id : {1, 2}) {
    auto read = c.query_one<std::string>("SELECT s FROM t WHERE id = ?1", id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "caf\xEF\xBF\xBD \xEF\xBF\xBD") << id;
    // A strict dump would throw on the bytes as stored.
    EXPECT_NO_THROW((void)nlohmann::json(*read).dump()) << id;
  }
  auto valid = c.query_one<std::string>("SELECT s FROM t WHERE id = 3");
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid, "caf\xC3\xA9");
}

TEST(SqlStatement, EmptyBlobStaysABlobAndBoolBindsAsInteger) {
  auto c = memory_connection();
  // SQLite binds a blob with a null data pointer as NULL, and `typeof` would then say "null". An
  // empty blob must keep its type.
  auto type = c.query_one<std::string>("SELECT typeof(?1)", Blob{});
  ASSERT_TRUE(type.has_value()) << type.error();
  EXPECT_EQ(*type, "blob");
  auto flag = c.query_one<std::int64_t>("SELECT ?1", true);
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(*flag, 1);
}

TEST(SqlConnection, QueryHelpersAnswerNoRowsAndEngineMessages) {
  auto c = memory_connection();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL);"));
  // The same empty result is a success holding nothing for `query_optional`, but the error
  // `kNoRows` for `query_one`.
  auto missing = c.query_optional<std::string>("SELECT k FROM t WHERE k = ?1", "x");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto one = c.query_one<std::string>("SELECT k FROM t WHERE k = ?1", "x");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), kNoRows);

  auto bad = c.execute("SELECT * FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no such table: nowhere");

  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", "a"));
  auto dup = c.execute("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.k");

  auto rows = c.query_map("SELECT k FROM t ORDER BY k",
                          [](const SqlStatement& s) { return s.get<std::string>(0); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, std::vector<std::string>{"a"});

  auto returned = c.execute("SELECT 1");
  ASSERT_FALSE(returned.has_value());
  EXPECT_EQ(returned.error(), kExecuteReturnedRows);
}

TEST(SqlConnection, WrongParameterCountNamesGivenAndNeeded) {
  auto c = memory_connection();
  struct Case {
    std::vector<SqlValue> values;
    std::string expected;
  };
  // The last case passes four values yet reports 3: the count stops at the first value that has no
  // parameter, which is the third when two are needed. Too few values are reported by their actual
  // number.
  const Case cases[] = {
      {{}, "Wrong number of parameters passed to query. Got 0, needed 2"},
      {{std::int64_t{1}}, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}},
       "Wrong number of parameters passed to query. Got 3, needed 2"},
  };
  for (const auto& test : cases) {
    auto stmt = c.prepare("SELECT ?1 + ?2");
    ASSERT_TRUE(stmt.has_value());
    auto bound = stmt->bind_values(test.values);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), test.expected);
  }
  // The variadic form goes by the same rule: the second value is the first one too many, so it
  // reports 2.
  auto variadic = c.execute("SELECT ?1", 1, 2);
  ASSERT_FALSE(variadic.has_value());
  EXPECT_EQ(variadic.error(), "Wrong number of parameters passed to query. Got 2, needed 1");
}

TEST(SqlTransaction, RollsBackUnlessCommitted) {
  auto c = memory_connection();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER);"));
  {
    // No commit follows, so leaving the block rolls the insert back. The next block also relies on
    // this, because SQLite refuses a BEGIN inside an open transaction.
    auto tx = SqlTransaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = SqlTransaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sum = c.query_one<std::int64_t>("SELECT sum(v) FROM t");
  ASSERT_TRUE(sum.has_value());
  // 2 means that only the committed row remains; with the first row kept the sum would be 3.
  EXPECT_EQ(*sum, 2);
}

TEST(AppDb, FailedHolderPoisonsEveryLaterOperation) {
  auto db = AppDb::open_in_memory();
  ASSERT_TRUE(db.has_value()) << db.error();
  auto value = (*db)->with([](SqlConnection& c) { return c.query_one<std::int64_t>("SELECT 7"); });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);

  // The exception is caught inside the thread, since one that left it would end the whole program.
  // By then it has already passed through `with`, which is what poisons the database for the other
  // threads.
  std::thread failing([&] {
    try {
      (void)(*db)->with([](SqlConnection&) -> std::expected<int, std::string> {
        throw std::runtime_error("holder failed");
      });
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  auto after = (*db)->with([](SqlConnection& c) { return c.query_one<std::int64_t>("SELECT 7"); });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kPoisonedLock);
  // A new connection does not lift the poisoning: the replacement is refused with the same error
  // as a query.
  auto replaced = (*db)->replace_connection(*SqlConnection::open(":memory:"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), kPoisonedLock);
}

TEST(AppDb, InMemoryFallbackHasNoTables) {
  auto db = AppDb::open_in_memory();
  ASSERT_TRUE(db.has_value());
  auto count = (*db)->with([](SqlConnection& c) {
    // `sqlite_master` lists the whole schema, so 0 means that opening in memory creates no tables
    // or indexes.
    return c.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
  });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);
}

}  // namespace
}  // namespace tess
