// The generic SQL commands `db_query` and `db_execute`: one statement of the caller's choosing
// with JSON parameters, confined by the engine's authorizer to reading (query) or to changing
// rows of the application's own tables (execute), and stopped when it holds the database past a
// time limit.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

// One JSON parameter as an SQL value; arrays and objects fail with InvalidParam.
std::expected<SqlValue, DbError> json_param_to_sql(const Json& value);

// One column of the current row as JSON: BLOB as lowercase hex, a non-finite REAL as null, text
// that is not valid UTF-8 with each bad byte replaced by U+FFFD.
Json sql_value_to_json(const SqlStatement& statement, int column);

// The current row as one object keyed by column name; a repeated name keeps the place of its
// first column and the value of its last.
Json row_to_json_object(const SqlStatement& statement, const std::vector<std::string>& names);

// How long one call may keep the database: the engine stops a statement that runs longer.
inline constexpr std::chrono::milliseconds kSqlTimeLimit = std::chrono::seconds(10);

// What execute answers for a statement that would change (insert, update, delete) the settings
// rows of the download base or the event address, which the build or the start-up fixes.
inline constexpr std::string_view kFixedSettingRefusal =
    "The settings llama_download_base and telemetry_endpoint are fixed when Tessarine is built or "
    "started; a statement cannot change them.";

// The text of a call stopped at `limit`.
std::string sql_time_limit_text(std::chrono::milliseconds limit);

// The command bodies, on a connection the caller has locked. The text must hold one statement;
// execute refuses one that returns rows before running it.
std::expected<std::int64_t, std::string> execute_confined(
    SqlConnection& connection, std::string_view statement, std::span<const Json> params,
    std::chrono::milliseconds time_limit = kSqlTimeLimit);
std::expected<Json, std::string> query_confined(
    SqlConnection& connection, std::string_view statement, std::span<const Json> params,
    std::chrono::milliseconds time_limit = kSqlTimeLimit);

std::vector<CommandSpec> sql_commands();

}  // namespace tess
