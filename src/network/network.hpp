// The network-usage log: which outside services the interface has contacted, and when last.
// One row per service name; no history.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

struct NetworkUsageEntry {
  std::string service_name;
  std::string last_accessed_at;  // UTC, "%Y-%m-%d %H:%M:%S"

  Json to_json() const;
};

// Stamps the service with the current UTC time. Never fails: a marked lock or a failed
// statement leaves the log as it was.
void record_network_access(AppDb& db, std::string_view service);

// Newest first. Rows that cannot be read as two texts are left out.
std::expected<std::vector<NetworkUsageEntry>, std::string> list_network_usage(AppDb& db);

// cmd_record_network_access, cmd_get_network_usage_log.
std::vector<CommandSpec> network_commands();

}  // namespace tess
