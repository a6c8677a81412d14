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
// caller shows null); otherwise the known ids in their stored order, unknown ids dropped.
std::optional<std::vector<std::string>> parse_export_header_fields(std::string_view text);

}  // namespace tess
