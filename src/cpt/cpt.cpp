/*
 * Parses an embedded CSV table of CPT codes and works out which code a session type gets by
 * default. The catalog is built on first use and then shared by the lookups. A default is taken
 * from an explicit code, then from the setting in the database, then from a small built-in table.
 * Two command handlers read and store these settings: storing checks the session type and the code
 * first, while reading returns the setting without comparing it with the catalog.
 */
#include "cpt/cpt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "db/db.hpp"
#include "util/embedded.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

constexpr std::string_view kCatalogFile = "cpt/cpt_codes.csv";

struct BuiltinDefault {
  std::string_view session_type;
  std::string_view code;
};
// The last resort when neither an explicit code nor a setting is present. The views point at
// string literals, so builtin_cpt_default can hand them out without a lifetime concern.
constexpr std::array<BuiltinDefault, 3> kBuiltinDefaults = {{
    {"individual", "90837"},
    {"couples", "90847"},
    {"group", "90853"},
}};

// The columns read into a CptCode, in the order of its fields.
constexpr std::array<std::string_view, 6> kColumns = {"code",   "label",       "category",
                                                      "add_on", "min_minutes", "max_minutes"};

// Folds the letters A to Z by hand, so the result does not depend on the locale; other bytes must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// An unsigned 32-bit decimal with at most one leading '+'; nothing for anything else.
std::optional<std::uint32_t> parse_minutes(std::string_view field) {
  std::string_view digits = trim_whitespace(field);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Demands digits throughout, so "45 min", "-5" and a lone "+" give nothing, while " +45 " gives
  // 45.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow: 4294967296 is all digits but does not fit in 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The catalog's lines without their line ends, blank lines left out.
std::vector<std::string_view> content_lines(std::string_view csv) {
  // The views point into the caller's text, which must outlive them. Lines are split before quotes
  // are looked at, so a quoted field cannot span two lines.
  std::vector<std::string_view> lines;
  while (!csv.empty()) {
    const std::size_t lf = csv.find('\n');
    std::string_view line = csv.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_whitespace(line).empty()) lines.push_back(line);
    // Needed to end the loop after a last line without a line feed: npos + 1 wraps to 0, and
    // nothing would be removed from the text.
    if (lf == std::string_view::npos) break;
    csv.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

// Splits one line in a single pass, where quoted text may contain commas and a doubled quote
// stands for one. The line a,"b, ""c""", gives three fields: a, then b, "c", then an empty one. An
// unclosed quote runs to the end of the line.
std::vector<std::string> parse_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here; an empty line thus yields one empty
  // field.
  fields.push_back(std::move(field));
  return fields;
}

// Finds the columns by their header names, so their order is free and extra columns are ignored.
// If one of the needed names is absent, the result is an empty catalog.
std::vector<CptCode> parse_cpt_catalog(std::string_view csv) {
  const auto lines = content_lines(csv);
  if (lines.empty()) return {};
  const auto header = parse_csv_line(lines.front());
  std::array<std::size_t, kColumns.size()> at{};
  for (std::size_t k = 0; k < kColumns.size(); ++k) {
    auto found = std::ranges::find(header, kColumns[k]);
    if (found == header.end()) return {};
    at[k] = static_cast<std::size_t>(found - header.begin());
  }
  const std::size_t last = std::ranges::max(at);

  std::vector<CptCode> catalog;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto row = parse_csv_line(lines[n]);
    // Rows too short to reach the furthest needed column are skipped, which keeps the indexing
    // below in bounds.
    if (row.size() <= last) continue;
    catalog.push_back(CptCode{
        .code = std::string(trim_whitespace(row[at[0]])),
        .label = std::string(trim_whitespace(row[at[1]])),
        .category = std::string(trim_whitespace(row[at[2]])),
        .add_on = ascii_iequals(trim_whitespace(row[at[3]]), "true"),
        .min_minutes = parse_minutes(row[at[4]]),
        .max_minutes = parse_minutes(row[at[5]]),
    });
  }
  return catalog;
}

const std::vector<CptCode>& cpt_catalog() {
  // A function-local static is built once, and concurrent first callers wait for it.
  static const std::vector<CptCode> catalog =
      parse_cpt_catalog(embedded_file(kCatalogFile).value_or(""));
  return catalog;
}

// Exact comparison. Catalog codes were trimmed when parsed, but the argument is not, so " 90837"
// is unknown.
bool is_known_cpt_code(std::string_view code) {
  return std::ranges::any_of(cpt_catalog(),
                             [&](const CptCode& entry) { return entry.code == code; });
}

std::expected<void, std::string> require_known_cpt_code(std::string_view code) {
  if (is_known_cpt_code(code)) return {};
  return std::unexpected(fmt::format("Unknown CPT code: {}", code));
}

bool is_cpt_session_type(std::string_view session_type) {
  return std::ranges::find(kCptSessionTypes, session_type) != std::end(kCptSessionTypes);
}

// Reading and storing both build the key here; a change to its form would leave settings already
// stored under the old key unread.
std::string cpt_default_key(std::string_view session_type) {
  return fmt::format("{}{}", kCptDefaultKeyPrefix, session_type);
}

std::optional<std::string_view> builtin_cpt_default(std::string_view session_type) {
  for (const auto& entry : kBuiltinDefaults) {
    if (entry.session_type == session_type) return entry.code;
  }
  return std::nullopt;
}

// The first candidate that is not blank wins, and it is returned trimmed. With an explicit "  "
// and a configured " 90834 " the result is "90834"; with both blank, "couples" falls through to
// "90847".
std::optional<std::string> resolve_cpt_default(std::optional<std::string_view> explicit_code,
                                               std::optional<std::string_view> configured,
                                               std::string_view session_type) {
  for (const auto& candidate : {explicit_code, configured}) {
    if (!candidate) continue;
    const std::string_view trimmed = trim_whitespace(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto builtin = builtin_cpt_default(session_type)) return std::string(*builtin);
  return std::nullopt;
}

std::optional<std::string> effective_cpt_default(AppDb& db,
                                                 std::optional<std::string_view> explicit_code,
                                                 std::string_view session_type) {
  auto configured = get_config_value(db, cpt_default_key(session_type));
  // A failed read counts as no setting, so the built-in default still applies. The string is kept
  // in a local because resolve_cpt_default takes a view of it.
  std::optional<std::string> setting = configured ? std::move(*configured) : std::nullopt;
  return resolve_cpt_default(explicit_code, setting, session_type);
}

// Unlike effective_cpt_default, passes a database error on. A session type without any default
// gives an empty string.
std::expected<std::string, std::string> read_cpt_default(AppDb& db, std::string_view session_type) {
  auto configured = get_config_value(db, cpt_default_key(session_type));
  if (!configured) return std::unexpected(std::move(configured.error()));
  return resolve_cpt_default(std::nullopt, *configured, session_type).value_or("");
}

namespace {

// Goes through read_cpt_default, so a setting that cannot be read is not mistaken for a built-in
// default.
CommandResult cmd_get_cpt_defaults(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  Json defaults = Json::object();
  for (std::string_view type : kCptSessionTypes) {
    TESS_TRY(code, read_cpt_default(*db, type));
    defaults[std::string(type)] = code;
  }
  return defaults;
}

CommandResult cmd_set_cpt_default(CallContext& c) {
  TESS_TRY(session_type, c.required<std::string>("sessionType"));
  TESS_TRY(code, c.required<std::string>("code"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // Checked before the key is built, so settings are not stored under unknown session types.
  if (!is_cpt_session_type(session_type)) {
    return std::unexpected(fmt::format("Unknown session type: {}", session_type));
  }
  // Compared as received: a configured default is stored exactly as it was checked.
  TESS_CHECK(require_known_cpt_code(code));
  TESS_CHECK(set_config_value(*db, cpt_default_key(session_type), code));
  return Json(nullptr);
}

}  // namespace

// The parameter names listed here must match those the handlers ask for, "sessionType" and "code".
std::vector<CommandSpec> cpt_commands() {
  return {
      {"cmd_get_cpt_defaults", Mode::Sync, cmd_get_cpt_defaults, Lane::Shared, {}, "CptDefaults"},
      {"cmd_set_cpt_default", Mode::Sync, cmd_set_cpt_default, Lane::Shared,
          {{"sessionType", "SessionType"}, {"code", "string"}}, "null"},
  };
}

}  // namespace tess
