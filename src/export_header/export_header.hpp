// Export-header fields: which lines head an exported note (client, counselor, office, billing
// code, diagnosis), as a practice-wide setting or a per-patient override.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

inline constexpr std::array<std::string_view, 5> kExportHeaderFieldIds = {
    "client", "counselor", "office", "cpt", "diagnosis"};

bool is_export_header_field_id(std::string_view id);

// Reads a stored list of field ids. Text that is not a JSON array of strings gives nothing (the
// caller shows null); otherwise the known ids in canonical order, each once, unknown ids dropped.
std::optional<std::vector<std::string>> parse_export_header_fields(std::string_view text);

}  // namespace tess

#include <expected>

namespace tess {

class AppDb;

// The known ids among `fields`, in canonical order, each once.
std::vector<std::string> canonical_export_header_fields(const std::vector<std::string>& fields);

// The patient's own choice, else the practice-wide setting, else all five fields; always in
// canonical order. "Patient not found" for an unknown id.
std::expected<std::vector<std::string>, std::string> effective_export_header_fields(
    AppDb& db, std::string_view patient_id);

// Stores the patient's choice (null: no choice of its own) and answers the effective list.
// "Unknown export header field: {}" for the first id that is not one of the five.
std::expected<std::vector<std::string>, std::string> set_patient_export_header_fields(
    AppDb& db, std::string_view patient_id, const std::optional<std::vector<std::string>>& fields);

}  // namespace tess
