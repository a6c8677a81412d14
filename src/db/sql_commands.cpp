#include "db/sql_commands.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

// What a confined statement may do.
enum class Confinement { ReadOnly, RowChanges };

struct AuthorizerState {
  Confinement confinement;
  bool changes_rows = false;  // an INSERT, UPDATE or DELETE was authorized
};

// Tables that belong to the engine or to the migration runner, never to callers.
bool application_table(const char* table, const char* database) {
  if (table == nullptr || database == nullptr) return false;
  const std::string_view name(table);
  if (std::string_view(database) != "main") return false;
  if (name.size() >= 7 && sqlite3_strnicmp(table, "sqlite_", 7) == 0) return false;
  return sqlite3_stricmp(table, "_schema_migrations") != 0;
}

bool refused_function(const char* name) {
  if (name == nullptr) return true;
  for (const char* refused : {"load_extension", "sqlcipher_export", "fts3_tokenizer"}) {
    if (sqlite3_stricmp(name, refused) == 0) return true;
  }
  return false;
}

int authorize(void* data, int action, const char* arg1, const char* arg2, const char* database,
              const char* /*trigger_or_view*/) {
  auto& state = *static_cast<AuthorizerState*>(data);
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return refused_function(arg2) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (state.confinement != Confinement::RowChanges || !application_table(arg1, database)) {
        return SQLITE_DENY;
      }
      state.changes_rows = true;
      return SQLITE_OK;
    default:
      // ATTACH, DETACH, PRAGMA, transactions and savepoints, every schema change, ANALYZE,
      // REINDEX, virtual tables.
      return SQLITE_DENY;
  }
}

// Installs the authorizer for the life of one confined call.
class AuthorizerScope {
 public:
  AuthorizerScope(SqlConnection& connection, AuthorizerState& state) : db_(connection.handle()) {
    sqlite3_set_authorizer(db_, authorize, &state);
  }
  ~AuthorizerScope() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

 private:
  sqlite3* db_;
};

// Stops the engine once the call has run past its limit; installed for one confined call.
class TimeLimitScope {
 public:
  TimeLimitScope(SqlConnection& connection, std::chrono::milliseconds limit)
      : db_(connection.handle()), deadline_(std::chrono::steady_clock::now() + limit) {
    sqlite3_progress_handler(db_, kCheckEvery, &TimeLimitScope::check, this);
  }
  ~TimeLimitScope() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  TimeLimitScope(const TimeLimitScope&) = delete;
  TimeLimitScope& operator=(const TimeLimitScope&) = delete;

  bool expired() const { return expired_; }

 private:
  // Virtual machine steps between two looks at the clock: a few microseconds of work.
  static constexpr int kCheckEvery = 1000;

  static int check(void* data) {
    auto& self = *static_cast<TimeLimitScope*>(data);
    if (std::chrono::steady_clock::now() >= self.deadline_) self.expired_ = true;
    return self.expired_ ? 1 : 0;
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

constexpr std::string_view kNotAuthorized = "not authorized";

// The settings rows that say where the application sends and fetches: fixed by the build (or
// the start-up's own set-up), never by a caller's statement. The authorizer sees tables, not
// values, so temporary triggers refuse a change of these rows for the length of one confined
// call; the application's own writes, outside such a call, are not affected.
constexpr std::string_view kGuardSettings = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS confined_settings_insert BEFORE INSERT ON main.app_config
WHEN NEW.key IN ('llama_download_base', 'telemetry_endpoint')
BEGIN SELECT RAISE(ABORT, 'The settings llama_download_base and telemetry_endpoint are fixed when Tessarine is built or started; a statement cannot change them.'); END;
CREATE TEMP TRIGGER IF NOT EXISTS confined_settings_update BEFORE UPDATE ON main.app_config
WHEN OLD.key IN ('llama_download_base', 'telemetry_endpoint')
  OR NEW.key IN ('llama_download_base', 'telemetry_endpoint')
BEGIN SELECT RAISE(ABORT, 'The settings llama_download_base and telemetry_endpoint are fixed when Tessarine is built or started; a statement cannot change them.'); END;
CREATE TEMP TRIGGER IF NOT EXISTS confined_settings_delete BEFORE DELETE ON main.app_config
WHEN OLD.key IN ('llama_download_base', 'telemetry_endpoint')
BEGIN SELECT RAISE(ABORT, 'The settings llama_download_base and telemetry_endpoint are fixed when Tessarine is built or started; a statement cannot change them.'); END;
)sql";
constexpr std::string_view kDropSettingsGuard = R"sql(
DROP TRIGGER IF EXISTS temp.confined_settings_insert;
DROP TRIGGER IF EXISTS temp.confined_settings_update;
DROP TRIGGER IF EXISTS temp.confined_settings_delete;
)sql";

// Holds the guard for the life of one confined call.
class SettingsGuardScope {
 public:
  explicit SettingsGuardScope(SqlConnection& connection)
      : connection_(connection), installed_(connection.execute_batch(kGuardSettings)) {}
  ~SettingsGuardScope() { (void)connection_.execute_batch(kDropSettingsGuard); }
  SettingsGuardScope(const SettingsGuardScope&) = delete;
  SettingsGuardScope& operator=(const SettingsGuardScope&) = delete;

  const std::expected<void, std::string>& installed() const { return installed_; }

 private:
  SqlConnection& connection_;
  std::expected<void, std::string> installed_;
};

std::expected<std::vector<SqlValue>, std::string> convert_params(std::span<const Json> params) {
  std::vector<SqlValue> values;
  values.reserve(params.size());
  for (const auto& param : params) {
    auto value = json_param_to_sql(param);
    if (!value) return std::unexpected(value.error().display());
    values.push_back(std::move(*value));
  }
  return values;
}

// Converts the parameters, then prepares the statement under the authorizer and binds them.
// Statements the authorizer never saw act on (VACUUM, REINDEX without a name) are refused by
// what the engine says of them: a query must leave the database unchanged, and a changing
// statement must have changed rows of an application table.
std::expected<SqlStatement, std::string> prepare_confined(SqlConnection& connection,
                                                          std::string_view sql,
                                                          std::span<const Json> params,
                                                          AuthorizerState& state) {
  auto values = convert_params(params);
  if (!values) return std::unexpected(std::move(values.error()));
  auto statement = connection.prepare_single(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (!statement->readonly() &&
      (state.confinement == Confinement::ReadOnly || !state.changes_rows)) {
    return std::unexpected(std::string(kNotAuthorized));
  }
  if (auto bound = statement->bind_values(*values); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

CommandResult run_execute(CallContext& c) {
  TESS_TRY(statement, c.required<std::string>("statement"));
  TESS_TRY(params, c.required<std::vector<Json>>("params"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(changed, db->with([&](SqlConnection& connection) {
    return execute_confined(connection, statement, params);
  }));
  return Json(changed);
}

CommandResult run_query(CallContext& c) {
  TESS_TRY(statement, c.required<std::string>("statement"));
  TESS_TRY(params, c.required<std::vector<Json>>("params"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return db->with(
      [&](SqlConnection& connection) { return query_confined(connection, statement, params); });
}

}  // namespace

std::expected<SqlValue, DbError> json_param_to_sql(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return SqlValue(nullptr);
    case Json::value_t::boolean:
      return SqlValue(std::int64_t{value.get<bool>() ? 1 : 0});
    case Json::value_t::number_integer:
      return SqlValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return SqlValue(static_cast<std::int64_t>(n));
      }
      return SqlValue(static_cast<double>(n));
    }
    case Json::value_t::number_float:
      return SqlValue(value.get<double>());
    case Json::value_t::string:
      return SqlValue(value.get<std::string>());
    default:
      break;
  }
  return std::unexpected(DbError::invalid_param("unsupported param type: " + dump_json(value)));
}

Json sql_value_to_json(const SqlStatement& statement, int column) {
  switch (statement.column_type(column)) {
    case SqlType::Integer:
      return Json(statement.column_int(column));
    case SqlType::Real: {
      const double v = statement.column_real(column);
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case SqlType::Text:
      return Json(statement.column_text(column));
    case SqlType::Blob:
      return Json(hex_encode(statement.column_blob(column)));
    case SqlType::Null:
      break;
  }
  return Json(nullptr);
}

Json row_to_json_object(const SqlStatement& statement, const std::vector<std::string>& names) {
  Json row = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    row[names[i]] = sql_value_to_json(statement, static_cast<int>(i));
  }
  return row;
}

std::string sql_time_limit_text(std::chrono::milliseconds limit) {
  return fmt::format("The statement ran longer than {:g} seconds and was stopped.",
                     std::chrono::duration<double>(limit).count());
}

std::expected<std::int64_t, std::string> execute_confined(SqlConnection& connection,
                                                          std::string_view statement,
                                                          std::span<const Json> params,
                                                          std::chrono::milliseconds time_limit) {
  // Installed before the authorizer, which would refuse the triggers; a call runs only guarded.
  SettingsGuardScope guard(connection);
  if (!guard.installed()) return std::unexpected(guard.installed().error());
  AuthorizerState state{Confinement::RowChanges};
  AuthorizerScope scope(connection, state);
  auto prepared = prepare_confined(connection, statement, params, state);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A statement with result columns (a read, or a change with RETURNING, which makes its whole
  // change at the first step) is refused before anything runs.
  if (prepared->column_count() > 0) return std::unexpected(std::string(kExecuteReturnedRows));
  TimeLimitScope limit(connection, time_limit);
  auto changed = prepared->execute();
  if (!changed && limit.expired()) return std::unexpected(sql_time_limit_text(time_limit));
  return changed;
}

std::expected<Json, std::string> query_confined(SqlConnection& connection,
                                                std::string_view statement,
                                                std::span<const Json> params,
                                                std::chrono::milliseconds time_limit) {
  AuthorizerState state{Confinement::ReadOnly};
  AuthorizerScope scope(connection, state);
  auto prepared = prepare_confined(connection, statement, params, state);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::vector<std::string> names;
  for (int i = 0; i < prepared->column_count(); ++i) {
    names.push_back(utf8_lossy(prepared->column_name(i)));
  }
  TimeLimitScope limit(connection, time_limit);
  Json rows = Json::array();
  for (;;) {
    auto row = prepared->step();
    if (!row) {
      if (limit.expired()) return std::unexpected(sql_time_limit_text(time_limit));
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) return rows;
    rows.push_back(row_to_json_object(*prepared, names));
  }
}

std::vector<CommandSpec> sql_commands() {
  return {
      {"db_execute", Mode::Sync, run_execute, Lane::Shared,
          {{"statement", "string"}, {"params", "unknown[]"}}, "number"},
      {"db_query", Mode::Sync, run_query, Lane::Shared,
          {{"statement", "string"}, {"params", "unknown[]"}}, "Record<string, unknown>[]"},
  };
}

}  // namespace tess
