// Pieces shared by the files of the patients module.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "patients/patients.hpp"

namespace tess::patients_detail {

inline constexpr std::string_view kLogTarget = "app_lib::patients";

// One patient by id on a connection already held under the AppDb lock.
std::expected<std::optional<Patient>, std::string> read_patient(SqlConnection& c,
                                                                std::string_view id);
// The same read for a row that must exist (after a write): "Query returned no rows" otherwise.
std::expected<Patient, std::string> read_written_patient(SqlConnection& c, std::string_view id);

std::vector<CommandSpec> record_commands();
std::vector<CommandSpec> setting_commands();
std::vector<CommandSpec> deletion_commands();

}  // namespace tess::patients_detail
