/*
 * Reads, normalises and stores the choice of header lines, kept as JSON text per patient and
 * practice-wide. Reads and writes both pass through canonical_export_header_fields, so the order
 * of the constant id table decides every answer. A lookup falls from the patient's list to the
 * practice's and then to the full table, and saving a choice ends with that same lookup.
 */
#include "export_header/export_header.hpp"

#include <algorithm>

#include "lib/app.hpp"

namespace tess {

bool is_export_header_field_id(std::string_view id) {
  return std::ranges::find(kExportHeaderFieldIds, id) != kExportHeaderFieldIds.end();
}

std::optional<std::vector<std::string>> parse_export_header_fields(std::string_view text) {
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text parses to a discarded value, which is not an array either,
  // so both cases leave here.
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> stored;
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
    stored.push_back(item.get<std::string>());
  }
  // The stored order and repetitions carry no meaning: a patient row read straight from the table
  // shows the same canonical list the commands answer.
  return canonical_export_header_fields(stored);
}

}  // namespace tess

#include <fmt/format.h>

#include "db/db.hpp"
#include "util/json.hpp"

namespace tess {

// Walks the known ids rather than the input, which gives order and uniqueness in one pass:
// {"office", "client", "office", "x"} becomes {"client", "office"}.
std::vector<std::string> canonical_export_header_fields(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (std::string_view id : kExportHeaderFieldIds) {
    if (std::ranges::find(fields, id) != fields.end()) out.emplace_back(id);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> effective_export_header_fields(
    AppDb& db, std::string_view patient_id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT export_header_fields FROM patients WHERE id = ?1;)sql";
  auto own = db.with(
      [&](SqlConnection& c) -> std::expected<std::optional<std::optional<std::string>>, std::string> {
        return c.query_row(kSql, [](const SqlStatement& s) {
          return s.get<std::optional<std::string>>(0);
        }, patient_id);
      });
  // Three layers are peeled off in turn: a failed query, no such row, and below a NULL column,
  // which means no choice of its own.
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return std::unexpected(std::string("Patient not found"));
  // Read in every case: a failing settings table fails the command even for a patient with a
  // choice of its own.
  auto practice = get_config_value(db, "export_header_fields");
  if (!practice) return std::unexpected(std::move(practice.error()));
  // Unreadable text falls through to the practice setting just as NULL does, but a stored "[]"
  // parses to an empty list and is returned as the choice.
  if (**own) {
    if (auto parsed = parse_export_header_fields(***own)) return *parsed;
  }
  if (*practice) {
    if (auto parsed = parse_export_header_fields(**practice)) return *parsed;
  }
  return std::vector<std::string>(kExportHeaderFieldIds.begin(), kExportHeaderFieldIds.end());
}

std::expected<std::vector<std::string>, std::string> set_patient_export_header_fields(
    AppDb& db, std::string_view patient_id,
    const std::optional<std::vector<std::string>>& fields) {
  std::optional<std::string> stored;
  if (fields) {
    // All ids are checked before the update, so one unknown id leaves the row untouched.
    for (const auto& f : *fields) {
      if (!is_export_header_field_id(f)) {
        return std::unexpected(fmt::format("Unknown export header field: {}", f));
      }
    }
    stored = dump_json(Json(canonical_export_header_fields(*fields)));
  }
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET export_header_fields = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  auto changed = db.with([&](SqlConnection& c) { return c.execute(kSql, stored, patient_id); });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(std::string("Patient not found"));
  // After a choice is cleared, this answers the list that now applies instead.
  return effective_export_header_fields(db, patient_id);
}

}  // namespace tess
