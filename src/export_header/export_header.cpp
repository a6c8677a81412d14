#include "export_header/export_header.hpp"

#include <algorithm>

#include "lib/app.hpp"

namespace tess {

bool is_export_header_field_id(std::string_view id) {
  return std::ranges::find(kExportHeaderFieldIds, id) != kExportHeaderFieldIds.end();
}

std::optional<std::vector<std::string>> parse_export_header_fields(std::string_view text) {
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
    const auto& id = item.get_ref<const std::string&>();
    if (is_export_header_field_id(id)) fields.push_back(id);
  }
  return fields;
}

}  // namespace tess
