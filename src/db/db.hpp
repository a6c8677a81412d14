// The encrypted database: the connection and statement helpers every database module builds
// on, the shared connection `AppDb`, the data key, the open with its migrations, the settings
// table, and the set-up error that start-up keeps when the open fails.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/dispatcher.hpp"
#include "util/util.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tess {

namespace platform {
class SecretStore;
}

// ---------------------------------------------------------------------------------------------
// Statement helpers. Every failure is the engine's own message (or one of the texts below), so
// a module can hand it to the interface unchanged.

inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kExecuteReturnedRows =
    "Execute returned results - did you mean to call query?";
inline constexpr std::string_view kMoreThanOneStatement =
    "The SQL text holds more than one statement; send one statement per call.";

// Raw bytes to bind as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::string bytes;
};

// One SQL value, as bound or as read from a column.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

enum class SqlType { Integer, Real, Text, Blob, Null };

class SqlConnection;

// One prepared statement; finalized when it goes out of scope. Parameter indexes start at 1
// (?1), column indexes at 0, as the engine counts them.
class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(SqlStatement&&) noexcept = default;
  SqlStatement& operator=(SqlStatement&&) noexcept = default;

  std::expected<void, std::string> bind_null(int index);
  std::expected<void, std::string> bind_int(int index, std::int64_t value);
  std::expected<void, std::string> bind_real(int index, double value);
  std::expected<void, std::string> bind_text(int index, std::string_view value);
  std::expected<void, std::string> bind_blob(int index, std::string_view bytes);
  std::expected<void, std::string> bind_value(int index, const SqlValue& value);

  // Binds a C++ value by its type: integers and bool as INTEGER, floating point as REAL, strings
  // as TEXT, Blob as BLOB, nullptr and an empty optional as NULL.
  template <typename T>
  std::expected<void, std::string> bind(int index, const T& value);

  // Binds the values to ?1..?N after checking that N is the statement's parameter count
  // ("Wrong number of parameters passed to query. Got {}, needed {}").
  std::expected<void, std::string> bind_values(std::span<const SqlValue> values);
  std::expected<void, std::string> check_parameter_count(std::size_t given) const;
  template <typename... Args>
  std::expected<void, std::string> bind_all(const Args&... args);

  // Steps once: true when a row is ready to be read, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps to the end and answers the number of rows the statement changed; a statement that
  // yields a row fails with kExecuteReturnedRows and is not stepped again.
  std::expected<std::int64_t, std::string> execute();
  void reset();

  int parameter_count() const;
  int column_count() const;
  std::string column_name(int column) const;
  SqlType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_real(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  SqlValue column_value(int column) const;

  // Reads a column as T: std::int64_t and other integers, bool, double, std::string, Blob,
  // SqlValue, or std::optional of one of them (empty for NULL).
  template <typename T>
  T get(int column) const;

  // Whether the statement leaves the database unchanged (as the engine judges it).
  bool readonly() const;
  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  friend class SqlConnection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  SqlStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string engine_message() const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// One open connection; closed when it goes out of scope. An empty connection (default
// constructed or moved from) fails every call with an engine-style message.
class SqlConnection {
 public:
  // Read-write, create when missing, URI names allowed, no engine mutex: callers serialize
  // access themselves (AppDb's lock).
  static constexpr int kOpenFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;

  // Opens `filename` (a path or ":memory:"). The failure carries the engine's message and code.
  struct OpenError {
    int code;
    std::string message;
  };
  static std::expected<SqlConnection, OpenError> open(const std::string& filename,
                                                      int flags = kOpenFlags);

  SqlConnection() = default;
  SqlConnection(SqlConnection&&) noexcept = default;
  SqlConnection& operator=(SqlConnection&&) noexcept = default;

  bool is_open() const { return db_ != nullptr; }
  void close() { db_.reset(); }
  sqlite3* handle() const { return db_.get(); }

  // Prepares the first statement of `sql`; any text after it is ignored.
  std::expected<SqlStatement, std::string> prepare(std::string_view sql);
  // Prepares `sql`, which must hold one statement: anything after it but white space, comments
  // and semicolons fails with kMoreThanOneStatement.
  std::expected<SqlStatement, std::string> prepare_single(std::string_view sql);
  // Runs every statement of `sql` once, in order, ignoring the rows they return; the first
  // failure stops the batch.
  std::expected<void, std::string> execute_batch(std::string_view sql);

  // One statement with its parameters: the number of rows it changed.
  template <typename... Args>
  std::expected<std::int64_t, std::string> execute(std::string_view sql, const Args&... args);

  // The first column of the first row, or nothing when there is no row.
  template <typename T, typename... Args>
  std::expected<std::optional<T>, std::string> query_optional(std::string_view sql,
                                                              const Args&... args);
  // The first column of the first row; kNoRows when there is no row.
  template <typename T, typename... Args>
  std::expected<T, std::string> query_one(std::string_view sql, const Args&... args);

  // The first row mapped by `map(const SqlStatement&)`, or nothing when there is no row.
  template <typename Map, typename... Args>
  auto query_row(std::string_view sql, Map&& map, const Args&... args)
      -> std::expected<std::optional<std::invoke_result_t<Map&, const SqlStatement&>>, std::string>;
  // Every row mapped by `map(const SqlStatement&)`, in the engine's order.
  template <typename Map, typename... Args>
  auto query_map(std::string_view sql, Map&& map, const Args&... args)
      -> std::expected<std::vector<std::invoke_result_t<Map&, const SqlStatement&>>, std::string>;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // The engine's message and extended result code of the last failure on this connection.
  std::string error_message() const;
  int error_code() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit SqlConnection(sqlite3* db) : db_(db) {}
  // The first statement of `sql`; `used`, when given, receives the length of the text it took.
  std::expected<SqlStatement, std::string> prepare_first(std::string_view sql, std::size_t* used);
  std::unique_ptr<sqlite3, Closer> db_;
};

// A transaction over one short sequence of statements: rolled back when it goes out of scope
// without commit().
class SqlTransaction {
 public:
  static std::expected<SqlTransaction, std::string> begin(SqlConnection& connection);
  SqlTransaction(SqlTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  SqlTransaction& operator=(SqlTransaction&&) = delete;
  ~SqlTransaction();
  std::expected<void, std::string> commit();

 private:
  explicit SqlTransaction(SqlConnection* connection) : connection_(connection) {}
  SqlConnection* connection_;
};

// ---------------------------------------------------------------------------------------------
// The shared connection.

// The one connection of the process behind one lock. Every operation locks it for one
// statement or one short sequence; a holder that fails inside marks the lock, and from then on
// every lock answers kPoisonedLock. Only the database reset replaces the connection.
class AppDb {
 public:
  using Guard = Guarded<SqlConnection>::Guard;

  explicit AppDb(SqlConnection connection) : connection_(std::move(connection)) {}

  // An empty database in memory (no key, no settings, no tables): the fall-back when the real
  // database cannot be opened.
  static std::expected<std::shared_ptr<AppDb>, std::string> open_in_memory();

  std::expected<Guard, std::string> lock() { return connection_.lock(); }

  // Runs `fn(SqlConnection&)` under the lock. `fn` answers std::expected<T, std::string>; a
  // marked lock answers kPoisonedLock without calling it.
  template <typename Fn>
  auto with(Fn&& fn) -> std::invoke_result_t<Fn&, SqlConnection&> {
    auto guard = connection_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return fn(**guard);
  }

  // Puts `fresh` in place of the current connection, which is closed. When the lock is marked,
  // `fresh` is closed instead and the current connection stays.
  std::expected<void, std::string> replace_connection(SqlConnection fresh);

 private:
  Guarded<SqlConnection> connection_;
};

// The sentence for the user in place of a text that the database engine or the statement helpers
// gave (kNoRows, "FOREIGN KEY constraint failed", "SQLite error: …"), which is logged with the
// command's name; any other failure is handed back as it is. A missing row or a reference to
// none names the record that the command's arguments point at ("Session not found",
// "Patient not found"). The dispatcher's FailureWording for every command.
std::string plain_database_failure(const CommandSpec& spec, std::string failure);

// ---------------------------------------------------------------------------------------------
// Errors of the database layer.

struct DbError {
  // KeyringUnavailable: the key file is protected and the secret store that holds its
  // protection did not answer (locked, or not running); the key was never read, so nothing is
  // known to be wrong with the database.
  enum class Kind { Sqlite, KeyFile, InvalidParam, Migration, KeyMismatch, KeyringUnavailable };

  Kind kind;
  std::string detail;   // the engine's message, or the text of the other kinds
  int sqlite_code = 0;  // the engine's extended result code, for Kind::Sqlite

  static DbError sqlite(std::string message, int code);
  static DbError key_file(std::string text) { return {Kind::KeyFile, std::move(text)}; }
  static DbError invalid_param(std::string text) { return {Kind::InvalidParam, std::move(text)}; }
  static DbError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
  static DbError key_mismatch() { return {Kind::KeyMismatch, {}}; }
  static DbError keyring_unavailable(std::string text) {
    return {Kind::KeyringUnavailable, std::move(text)};
  }

  std::string display() const;
};

// The engine's failure on a connection, with the engine's own code.
inline DbError engine_error(const SqlConnection& connection, std::string message) {
  return DbError::sqlite(std::move(message), connection.error_code());
}

inline std::string db_error_display(const DbError& error) {
  return error.display();
}

// ---------------------------------------------------------------------------------------------
// The data key and the open.

inline constexpr std::string_view kDatabaseFile = "tessarine.db";
inline constexpr std::string_view kKeyFile = ".dbkey";

struct Migration {
  std::uint32_t version;
  std::string_view sql;
};

// The built-in schema migrations, versions 1 to 34 in order.
std::span<const Migration> builtin_migrations();

// How the open finds its migrations and protects a new key file. `secrets` holds the secret
// that wraps the key; with none, a new key is written in the plain form.
struct DbOpenOptions {
  std::span<const Migration> migrations;
  platform::SecretStore* secrets;
  // A new key is written only in the protected form: when the store cannot protect it, the
  // open fails instead of leaving the key in the plain form (a reset of a protected key).
  bool protected_key_only = false;
};

// The built-in migrations and the desktop's Secret Service.
DbOpenOptions default_open_options();

// Whether the key file in `app_data` has the protected form.
bool key_file_is_protected(const std::filesystem::path& app_data);
// Whether a new key could be written in the protected form now (the store answers and keeps the
// protection secret); a store that does not answer is KeyringUnavailable.
std::expected<void, DbError> check_key_protection(platform::SecretStore* secrets);

// Opens, keys and migrates `app_data`/tessarine.db, making the data key when this is a new
// installation. Never touches AppDb; the caller stores the connection.
std::expected<SqlConnection, DbError> open_database_connection(
    const std::filesystem::path& app_data, const DbOpenOptions& options);
std::expected<std::shared_ptr<AppDb>, DbError> open_database(const std::filesystem::path& app_data);

// Applies every migration above the recorded version, each with its version row in one
// transaction.
std::expected<void, DbError> run_migrations(SqlConnection& connection,
                                            std::span<const Migration> migrations);

// Where the data key's protection stands, as the user is told: "protected" when the key file
// is wrapped under a secret kept in the desktop's secret store, "plain" when the key sits in
// the file itself (no secret store answered when it was made), "none" before a key exists.
std::expected<std::string, std::string> key_storage(const std::filesystem::path& app_data);

using DataKey = std::array<std::uint8_t, 32>;

// The 32 bytes of the data key (also the key of the encrypted recordings). Never makes a key.
std::expected<DataKey, std::string> load_encryption_key(const std::filesystem::path& app_data);
std::expected<DataKey, std::string> load_encryption_key(const std::filesystem::path& app_data,
                                                        platform::SecretStore* secrets);

// ---------------------------------------------------------------------------------------------
// Reset.

// The files a reset moves aside, in this order, each only when present. The rollback journal
// goes with the database: a hot journal left beside a new database would be applied to it.
inline constexpr std::array<std::string_view, 5> kBackupFiles = {
    "tessarine.db", "tessarine.db-journal", "tessarine.db-wal", "tessarine.db-shm", ".dbkey"};

struct MovedFile {
  std::filesystem::path from;
  std::filesystem::path to;
};

// Renames each present file of kBackupFiles to "{name}.bak-{stamp}", or with "-1", "-2", ...
// appended when that name is taken; an existing file is never overwritten. `stamp` is the
// local time "%Y%m%d-%H%M%S" when not given.
std::expected<std::vector<MovedFile>, DbError> backup_database_files(
    const std::filesystem::path& app_data);
std::expected<std::vector<MovedFile>, DbError> backup_database_files(
    const std::filesystem::path& app_data, std::string_view stamp);

// ---------------------------------------------------------------------------------------------
// Set-up error, settings, commands.

// The display text of the DbError with which the start-up open failed; empty when it opened.
struct DbSetupError {
  Guarded<std::optional<std::string>> text;
};

// What a start-up open failed with when the key could not be read because the keyring is locked
// or not running: the page offers a retry, never a reset.
inline constexpr std::string_view kKeyringUnavailable =
    "The system keyring that protects the database key is locked or not available. Unlock the "
    "keyring and try again.";

// Asked before a reset moves the database aside: the app lock's password when the lock is on.
// Registered by the app lock; without one the reset is not guarded.
struct DbResetGuard {
  std::function<std::expected<void, std::string>()> confirm;
};

std::expected<std::optional<std::string>, std::string> get_config_value(AppDb& db,
                                                                        std::string_view key);
std::expected<void, std::string> set_config_value(AppDb& db, std::string_view key,
                                                  std::string_view value);
std::expected<void, std::string> delete_config_value(AppDb& db, std::string_view key);

// cmd_get_config, cmd_set_config, cmd_reset_database, cmd_retry_database_open,
// cmd_get_db_setup_error,
// cmd_get_db_debug_info.
std::vector<CommandSpec> db_commands();

// ---------------------------------------------------------------------------------------------
// Template definitions.

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
std::expected<void, std::string> SqlStatement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "bind an unsigned 64-bit value explicitly");
    return bind_int(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_real(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Blob>) {
    return bind_blob(index, value.bytes);
  } else if constexpr (std::is_same_v<T, SqlValue>) {
    return bind_value(index, value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no SQL form for this type");
    return bind_text(index, std::string_view(value));
  }
}

template <typename... Args>
std::expected<void, std::string> SqlStatement::bind_all(const Args&... args) {
  std::expected<void, std::string> result = check_parameter_count(sizeof...(Args));
  int index = 0;
  // Stops at the first failure: later binds are skipped once `result` holds an error.
  ((result = result ? bind(++index, args) : std::move(result)), ...);
  return result;
}

template <typename T>
T SqlStatement::get(int column) const {
  if constexpr (detail::is_optional<T>::value) {
    if (column_is_null(column)) return std::nullopt;
    return get<typename T::value_type>(column);
  } else if constexpr (std::is_same_v<T, bool>) {
    return column_int(column) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(column_int(column));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(column_real(column));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(column);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return Blob{column_blob(column)};
  } else {
    static_assert(std::is_same_v<T, SqlValue>, "no column reader for this type");
    return column_value(column);
  }
}

template <typename... Args>
std::expected<std::int64_t, std::string> SqlConnection::execute(std::string_view sql,
                                                                const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound)
    return std::unexpected(std::move(bound.error()));
  return stmt->execute();
}

template <typename Map, typename... Args>
auto SqlConnection::query_row(std::string_view sql, Map&& map, const Args&... args)
    -> std::expected<std::optional<std::invoke_result_t<Map&, const SqlStatement&>>, std::string> {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound)
    return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return map(std::as_const(*stmt));
}

template <typename Map, typename... Args>
auto SqlConnection::query_map(std::string_view sql, Map&& map, const Args&... args)
    -> std::expected<std::vector<std::invoke_result_t<Map&, const SqlStatement&>>, std::string> {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound)
    return std::unexpected(std::move(bound.error()));
  std::vector<std::invoke_result_t<Map&, const SqlStatement&>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    rows.push_back(map(std::as_const(*stmt)));
  }
}

template <typename T, typename... Args>
std::expected<std::optional<T>, std::string> SqlConnection::query_optional(std::string_view sql,
                                                                           const Args&... args) {
  return query_row(
      sql, [](const SqlStatement& s) { return s.get<T>(0); }, args...);
}

template <typename T, typename... Args>
std::expected<T, std::string> SqlConnection::query_one(std::string_view sql, const Args&... args) {
  auto value = query_optional<T>(sql, args...);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(std::string(kNoRows));
  return std::move(**value);
}

}  // namespace tess
