// Connection, statement and transaction helpers over the SQLCipher engine.
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "db/db.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

constexpr std::string_view kNotOpen = "the database connection is not open";

// Ties the header's constant to the engine's macros, so a difference stops the build.
// SQLITE_OPEN_NOMUTEX leaves out the engine's lock on the connection, so two threads must not use
// one connection at the same time.
static_assert(SqlConnection::kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// A bad parameter index gets the engine's fixed text for that code. Other failures read the
// connection's latest message, so this must run straight after the bind, before another call on
// the connection replaces it.
std::expected<void, std::string> bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return std::unexpected(std::string(sqlite3_errstr(rc)));
  return std::unexpected(std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// Whether `sql` holds only what the engine skips between statements: white space, comments
// (an unterminated block comment runs to the end) and empty statements.
bool holds_no_statement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      // A lone '-' or '/' also ends up here and counts as statement text.
      return false;
    }
  }
  return true;
}

}  // namespace

void SqlStatement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

void SqlConnection::Closer::operator()(sqlite3* db) const {
  // Statements are owned by their SqlStatement objects; close_v2 defers the close until the
  // last of them is finalized.
  sqlite3_close_v2(db);
}

// The text belongs to the connection and changes with later calls, so it is copied into a string
// at once.
std::string SqlStatement::engine_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : std::string(kNotOpen);
}

std::expected<void, std::string> SqlStatement::bind_null(int index) {
  return bind_result(db_, sqlite3_bind_null(stmt_.get(), index));
}

std::expected<void, std::string> SqlStatement::bind_int(int index, std::int64_t value) {
  return bind_result(db_, sqlite3_bind_int64(stmt_.get(), index, value));
}

std::expected<void, std::string> SqlStatement::bind_real(int index, double value) {
  return bind_result(db_, sqlite3_bind_double(stmt_.get(), index, value));
}

// Text enters the database well-formed whichever reader made it: a byte that begins no UTF-8
// sequence is stored as U+FFFD, so no later read or JSON answer meets it.
std::expected<void, std::string> SqlStatement::bind_text(int index, std::string_view value) {
  // Declared outside the if because value may point into it until the bind. SQLITE_TRANSIENT makes
  // the engine copy the bytes during that call, so neither this string nor the caller's buffer has
  // to outlive it.
  std::string repaired;
  if (!is_valid_utf8(value)) {
    repaired = utf8_lossy(value);
    value = repaired;
  }
  return bind_result(db_, sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> SqlStatement::bind_blob(int index, std::string_view bytes) {
  // A null data pointer would bind NULL; an empty blob must stay a blob.
  static const char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return bind_result(db_,
                     sqlite3_bind_blob64(stmt_.get(), index, data, bytes.size(), SQLITE_TRANSIENT));
}

// The type held by the variant picks the bind overload, so a new SqlValue alternative needs a bind
// that accepts it.
std::expected<void, std::string> SqlStatement::bind_value(int index, const SqlValue& value) {
  return std::visit([&](const auto& v) { return bind(index, v); }, value);
}

// With two parameters, one value reports "Got 1, needed 2" and five values report "Got 3, needed
// 2". A numbered parameter used twice, such as ?1, counts once.
std::expected<void, std::string> SqlStatement::check_parameter_count(std::size_t given) const {
  const auto needed = static_cast<std::size_t>(parameter_count());
  if (given == needed) return {};
  // Surplus values are reported as one more than the statement takes.
  const std::size_t got = given > needed ? needed + 1 : given;
  return std::unexpected(
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
}

std::expected<void, std::string> SqlStatement::bind_values(std::span<const SqlValue> values) {
  // Checked before the first bind, because the engine would run a statement with unbound
  // parameters and treat them as NULL.
  if (auto counted = check_parameter_count(values.size()); !counted) return counted;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Engine parameters count from 1, so values[0] goes to ?1. A failure here leaves the earlier
    // values bound until reset() clears them.
    if (auto bound = bind_value(static_cast<int>(i) + 1, values[i]); !bound) return bound;
  }
  return {};
}

// True means a row is ready for the column readers, and it stays valid only until the next step or
// reset; false means the statement has finished.
std::expected<bool, std::string> SqlStatement::step() {
  if (!stmt_) return std::unexpected(std::string(kNotOpen));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_message());
}

// A single step is enough, because a statement that yields no rows runs to completion in it. A row
// is therefore an error, and queries have to go through step() instead.
std::expected<std::int64_t, std::string> SqlStatement::execute() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) return std::unexpected(std::string(kExecuteReturnedRows));
  // The engine keeps the count of the last writing statement; a read changes nothing.
  return readonly() ? 0 : sqlite3_changes64(db_);
}

// Both calls are needed: the engine's reset keeps the bound values, so without the second a
// parameter left unbound in the next run would silently reuse the old one.
void SqlStatement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int SqlStatement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_.get());
}
int SqlStatement::column_count() const {
  return sqlite3_column_count(stmt_.get());
}

std::string SqlStatement::column_name(int column) const {
  // The engine returns null for a column out of range, and a std::string must not be built from
  // null.
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name != nullptr ? name : "";
}

// This is the type of the value in the current row, not the declared column type, so it can differ
// from row to row. Ask before reading the value, since a converting read can make the answer
// undefined.
SqlType SqlStatement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER:
      return SqlType::Integer;
    case SQLITE_FLOAT:
      return SqlType::Real;
    case SQLITE_TEXT:
      return SqlType::Text;
    case SQLITE_BLOB:
      return SqlType::Blob;
    default:
      return SqlType::Null;
  }
}

bool SqlStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

// The engine converts instead of failing: NULL reads as 0 and the text "12abc" as 12. Where that
// matters, check the type first.
std::int64_t SqlStatement::column_int(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double SqlStatement::column_real(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

// Text that an older version stored with invalid bytes reads with U+FFFD in their place.
std::string SqlStatement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  // The size is asked for after the text, so it counts the bytes of the UTF-8 form just produced.
  // Using it rather than a terminator keeps text that contains a zero byte whole.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return {};
  return utf8_lossy(
      std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)));
}

std::string SqlStatement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_.get(), column);
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  // The engine gives a null pointer for a zero-length blob as well as for NULL, so both read as an
  // empty string; column_type() tells them apart.
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqlValue SqlStatement::column_value(int column) const {
  switch (column_type(column)) {
    case SqlType::Integer:
      return column_int(column);
    case SqlType::Real:
      return column_real(column);
    case SqlType::Text:
      return column_text(column);
    case SqlType::Blob:
      // The Blob wrapper keeps bytes distinct from text in the variant, so bind_value() can write
      // the value back with the same type.
      return Blob{column_blob(column)};
    case SqlType::Null:
      break;
  }
  return nullptr;
}

bool SqlStatement::readonly() const {
  return sqlite3_stmt_readonly(stmt_.get()) != 0;
}

std::expected<SqlConnection, SqlConnection::OpenError> SqlConnection::open(
    const std::string& filename, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because a failed open usually still yields a
  // handle that has to be closed.
  SqlConnection connection(raw);
  if (rc != SQLITE_OK) {
    // Copied while the handle is still open; a null handle leaves only the general text for the
    // code.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(OpenError{rc, std::move(message)});
  }
  // From here result codes carry their detail: a unique violation is 2067 (19 + 8 * 256) instead
  // of the plain constraint code 19.
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

std::expected<SqlStatement, std::string> SqlConnection::prepare_first(std::string_view sql,
                                                                      std::size_t* used) {
  if (!db_) return std::unexpected(std::string(kNotOpen));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly, so the view needs no terminating zero.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  SqlStatement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return std::unexpected(error_message());
  // Empty text or a lone comment compiles without error but gives no statement.
  if (raw == nullptr) return std::unexpected(std::string("the SQL text holds no statement"));
  // Offset just past the first statement: for "SELECT 1; SELECT 2;" it is 9. It is written only on
  // success.
  if (used != nullptr)
    *used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  return stmt;
}

std::expected<SqlStatement, std::string> SqlConnection::prepare(std::string_view sql) {
  return prepare_first(sql, nullptr);
}

std::expected<SqlStatement, std::string> SqlConnection::prepare_single(std::string_view sql) {
  std::size_t used = 0;
  auto stmt = prepare_first(sql, &used);
  // The engine compiles just the first statement and would silently ignore the rest. "SELECT 1; --
  // done" passes, while "SELECT 1; SELECT 2" is refused before anything runs.
  if (stmt && !holds_no_statement(sql.substr(used))) {
    return std::unexpected(std::string(kMoreThanOneStatement));
  }
  return stmt;
}

// Each statement is compiled only after the previous one has run, so it can use a table created
// earlier in the batch. The first failure stops the batch without undoing what ran before it,
// which is why run_migrations() sends a ROLLBACK.
std::expected<void, std::string> SqlConnection::execute_batch(std::string_view sql) {
  if (!db_) return std::unexpected(std::string(kNotOpen));
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), rest, static_cast<int>(end - rest), &raw, &tail);
    SqlStatement stmt(db_.get(), raw);
    if (rc != SQLITE_OK) return std::unexpected(error_message());
    // Must advance before the null check below, or a comment would be compiled again without end.
    rest = tail;
    if (raw == nullptr) continue;  // white space or a comment
    // Rows are stepped through and thrown away, so a SELECT is really executed; the key check in
    // open_database_connection() depends on that.
    for (;;) {
      auto row = stmt.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
    }
  }
  return {};
}

std::int64_t SqlConnection::changes() const {
  return sqlite3_changes64(db_.get());
}
// Kept per connection, so read it before another insert on the same connection replaces it.
std::int64_t SqlConnection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

std::string SqlConnection::error_message() const {
  return db_ ? sqlite3_errmsg(db_.get()) : std::string(kNotOpen);
}

int SqlConnection::error_code() const {
  // A closed connection reports misuse, so it cannot be taken for success.
  return db_ ? sqlite3_extended_errcode(db_.get()) : SQLITE_MISUSE;
}

// The object keeps a pointer to the connection, which must stay in place until the transaction
// ends. The engine does not nest BEGIN, so starting a second one on the same connection fails.
std::expected<SqlTransaction, std::string> SqlTransaction::begin(SqlConnection& connection) {
  if (auto begun = connection.execute_batch("BEGIN;"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return SqlTransaction(&connection);
}

SqlTransaction::~SqlTransaction() {
  // Reached with a pointer still set when commit() was not called or failed. The result is dropped
  // because a destructor has no way to return it.
  if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK;");
}

std::expected<void, std::string> SqlTransaction::commit() {
  if (connection_ == nullptr) return std::unexpected(std::string("the transaction has ended"));
  auto committed = connection_->execute_batch("COMMIT;");
  // Cleared only on success: after a failed COMMIT, for instance on a busy database, the caller
  // may try again or let the destructor roll back.
  if (committed) connection_ = nullptr;
  return committed;
}

// Each call makes a separate, empty database that disappears with its connection. No migrations
// run here, so the caller has to create the tables.
std::expected<std::shared_ptr<AppDb>, std::string> AppDb::open_in_memory() {
  auto connection = SqlConnection::open(":memory:");
  if (!connection) return std::unexpected(std::move(connection.error().message));
  return std::make_shared<AppDb>(std::move(*connection));
}

// Swapping inside the shared AppDb lets its holders keep their pointers and reach the new
// connection at their next lock.
std::expected<void, std::string> AppDb::replace_connection(SqlConnection fresh) {
  auto guard = connection_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));  // `fresh` closes here
  std::swap(**guard, fresh);                                     // the old one closes here
  return {};
}

DbError DbError::sqlite(std::string message, int code) {
  return {Kind::Sqlite, std::move(message), code};
}

// The keyring and mismatch texts are fixed and leave out detail, so a cause worth keeping has to
// be logged where the error is made.
std::string DbError::display() const {
  switch (kind) {
    case Kind::Sqlite:
      return fmt::format("SQLite error: {}", detail);
    case Kind::KeyFile:
      return fmt::format("Key file error: {}", detail);
    case Kind::InvalidParam:
      return fmt::format("Invalid SQL parameter: {}", detail);
    case Kind::Migration:
      return fmt::format("Migration list is invalid: {}", detail);
    case Kind::KeyringUnavailable:
      return std::string(kKeyringUnavailable);
    case Kind::KeyMismatch:
      break;
  }
  return "Database encryption key mismatch. Your data is intact but locked. This can happen after "
         "reinstalling or re-signing the app. Do NOT delete the database file — contact support "
         "for recovery.";
}

}  // namespace tess
