// Offices: the places where the clinician sees clients. Whenever an office is active exactly one
// active office is the default; removal archives the row, so past sessions still name it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

class SqlConnection;

struct Office {
  std::string id;
  std::string name;
  std::string address;
  bool is_default = false;
  std::optional<std::string> archived_at;
  std::string created_at;
  std::string updated_at;
};

Json to_json(const Office& office);

// Whether an office of that id exists and is not removed. Runs on a connection the caller
// already holds under the AppDb lock; takes no lock itself.
std::expected<bool, std::string> office_is_active(SqlConnection& c, std::string_view office_id);

// cmd_list_offices, cmd_create_office, cmd_update_office, cmd_set_default_office,
// cmd_remove_office.
std::vector<CommandSpec> offices_commands();

}  // namespace tess
