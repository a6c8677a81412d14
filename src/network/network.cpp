/*
 * Keeps the time of last contact for each service in the network_usage_log table and lists those
 * times for the interface. The two commands fetch the shared database and call the public
 * functions, which do their SQL under its lock. Writing drops its errors, while listing hands a
 * lock or prepare error back to the caller.
 */
#include "network/network.hpp"

namespace tess {
namespace {

// The conflict clause turns a repeated service into an update of its row, which needs a unique
// service_name in the table.
constexpr std::string_view kUpsertAccess =
    R"sql(INSERT INTO network_usage_log (service_name, last_accessed_at) VALUES (?1, ?2) ON CONFLICT(service_name) DO UPDATE SET last_accessed_at = excluded.last_accessed_at;)sql";

// Sorting the text sorts by time because the stamps run from year to second in fixed width.
constexpr std::string_view kListUsage =
    R"sql(SELECT service_name, last_accessed_at FROM network_usage_log ORDER BY last_accessed_at DESC;)sql";

// Answers null even when the stamp could not be written, because record_network_access reports
// nothing.
CommandResult cmd_record_network_access(CallContext& c) {
  TESS_TRY(service, c.required<std::string>("service"));
  TESS_TRY(db, c.state<AppDb>("db"));
  record_network_access(*db, service);
  return Json(nullptr);
}

CommandResult cmd_get_network_usage_log(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(entries, list_network_usage(*db));
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

}  // namespace

Json NetworkUsageEntry::to_json() const {
  Json j;
  j["service_name"] = service_name;
  j["last_accessed_at"] = last_accessed_at;
  return j;
}

void record_network_access(AppDb& db, std::string_view service) {
  auto guard = db.lock();
  if (!guard) return;
  (void)(*guard)->execute(kUpsertAccess, service, utc_timestamp());
}

std::expected<std::vector<NetworkUsageEntry>, std::string> list_network_usage(AppDb& db) {
  // The guard outlives the statement declared after it, so the statement is destroyed before the
  // lock is released.
  auto guard = db.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto stmt = (*guard)->prepare(kListUsage);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<NetworkUsageEntry> entries;
  for (;;) {
    auto row = stmt->step();
    // A failure part-way ends the list with the rows read so far.
    if (!row || !*row) break;
    if (stmt->column_type(0) != SqlType::Text || stmt->column_type(1) != SqlType::Text) continue;
    entries.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  return entries;
}

std::vector<CommandSpec> network_commands() {
  return {
      {"cmd_record_network_access", Mode::Sync, cmd_record_network_access, Lane::Shared,
          {{"service", "string"}}, "null"},
      {"cmd_get_network_usage_log", Mode::Sync, cmd_get_network_usage_log, Lane::Shared,
          {}, "NetworkUsageEntry[]"},
  };
}

}  // namespace tess
