// The settings table: one text value per key.
#include "db/db.hpp"

namespace tess {

// Sets a missing key apart from a failure: with no matching row the optional is empty, while the
// error string reports that the lookup itself failed.
std::expected<std::optional<std::string>, std::string> get_config_value(AppDb& db,
                                                                        std::string_view key) {
  static constexpr std::string_view kSql = R"sql(SELECT value FROM app_config WHERE key = ?1;)sql";
  return db.with([&](SqlConnection& c) { return c.query_optional<std::string>(kSql, key); });
}

std::expected<void, std::string> set_config_value(AppDb& db, std::string_view key,
                                                  std::string_view value) {
  // One statement inserts or overwrites, so no read has to come first. ON CONFLICT(key) needs a
  // unique or primary key constraint on that column, and excluded.value is the value the insert
  // tried to add.
  static constexpr std::string_view kSql =
      R"sql(INSERT INTO app_config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value;)sql";
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    auto changed = c.execute(kSql, key, value);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

std::expected<void, std::string> delete_config_value(AppDb& db, std::string_view key) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM app_config WHERE key = ?1;)sql";
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    // The row count is dropped, so deleting a key that has no row succeeds.
    auto changed = c.execute(kSql, key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

}  // namespace tess
