// The migration runner: each migration above the recorded version runs with its version row in
// one transaction, so a schema change and its record commit together or not at all.
#include <fmt/format.h>

#include <limits>

#include "db/schema.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

constexpr std::string_view kCurrentVersion =
    R"sql(SELECT COALESCE(MAX(version), 0) FROM _schema_migrations;)sql";

std::expected<std::uint32_t, DbError> current_version(SqlConnection& connection) {
  auto version = connection.query_one<std::int64_t>(kCurrentVersion);
  if (!version) return std::unexpected(engine_error(connection, std::move(version.error())));
  if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DbError::sqlite(
        fmt::format("schema version {} does not fit an unsigned 32-bit number", *version), 0));
  }
  return static_cast<std::uint32_t>(*version);
}

}  // namespace

std::expected<void, DbError> run_migrations(SqlConnection& connection,
                                            std::span<const Migration> migrations) {
  if (auto made = connection.execute_batch(schema_migrations_table_sql()); !made) {
    return std::unexpected(engine_error(connection, std::move(made.error())));
  }
  auto current = current_version(connection);
  if (!current) return std::unexpected(std::move(current.error()));
  for (const auto& migration : migrations) {
    if (migration.version <= *current) continue;
    // The version is our own number, not outside input; the batch form keeps the schema change
    // and its record inside one BEGIN ... COMMIT.
    const std::string batch =
        fmt::format("BEGIN;\n{}\nINSERT INTO _schema_migrations (version) VALUES ({});\nCOMMIT;",
                    migration.sql, migration.version);
    if (auto applied = connection.execute_batch(batch); !applied) {
      DbError error = engine_error(connection, std::move(applied.error()));
      // Leave no half-applied migration behind on a connection that stays open.
      (void)connection.execute_batch("ROLLBACK;");
      return std::unexpected(std::move(error));
    }
    log::info("app_lib::db", "Applied migration {}", migration.version);
  }
  return {};
}

}  // namespace tess
