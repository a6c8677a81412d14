// Private to the database module: the runner's own bookkeeping table.
#pragma once

#include <string_view>

#include "db/db.hpp"

namespace tess {

// Creates `_schema_migrations` when it does not exist.
std::string_view schema_migrations_table_sql();

}  // namespace tess
