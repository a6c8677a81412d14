// The built-in billing-code catalog (behavioural-health CPT codes), the known-code test, and
// the default code of each session type: a built-in value that a setting can replace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

class AppDb;

// One catalog entry. It never leaves the back end: the interface carries its own copy of the
// catalog text for its code picker.
struct CptCode {
  std::string code;
  std::string label;
  std::string category;
  bool add_on = false;
  std::optional<std::uint32_t> min_minutes;
  std::optional<std::uint32_t> max_minutes;
};

// Splits one CSV line into its fields: double quotes enclose a field, a doubled quote inside
// quotes is one quote, an unclosed quote runs to the end of the line. Fields are not trimmed.
std::vector<std::string> parse_csv_line(std::string_view line);

// Builds a catalog from CSV text. A header without one of the six columns read here, or text
// without a header, gives an empty catalog; rows too short for the columns are left out.
std::vector<CptCode> parse_cpt_catalog(std::string_view csv);

// The built-in catalog, parsed once per process on first use.
const std::vector<CptCode>& cpt_catalog();

// Whether `code` equals, byte for byte, the code of a catalog entry. Callers trim first where
// their rules say so.
bool is_known_cpt_code(std::string_view code);

// is_known_cpt_code as a check: "Unknown CPT code: {}" naming `code` when it is not known.
std::expected<void, std::string> require_known_cpt_code(std::string_view code);

inline constexpr std::string_view kCptSessionTypes[] = {"individual", "couples", "group"};
inline constexpr std::string_view kCptDefaultKeyPrefix = "cpt_default_";

bool is_cpt_session_type(std::string_view session_type);

// The settings key that holds the configured default of a session type.
std::string cpt_default_key(std::string_view session_type);

// The code a session type bills under when nothing is configured; none outside the three types.
std::optional<std::string_view> builtin_cpt_default(std::string_view session_type);

// The resolution rule on its own, for a caller that already read the configured value: the
// explicit code when it is not blank, else the configured default when it is not blank (both
// trimmed), else the built-in default of the type.
std::optional<std::string> resolve_cpt_default(std::optional<std::string_view> explicit_code,
                                               std::optional<std::string_view> configured,
                                               std::string_view session_type);

// The code a session of that type bills under. Reads the setting under the AppDb lock, so the
// caller must not hold it; a failed read counts as no setting. Never fails.
std::optional<std::string> effective_cpt_default(AppDb& db,
                                                 std::optional<std::string_view> explicit_code,
                                                 std::string_view session_type);

// The default of a session type for the defaults command: a failed read of the setting is an
// error; an empty text when the type has no default at all.
std::expected<std::string, std::string> read_cpt_default(AppDb& db, std::string_view session_type);

// cmd_get_cpt_defaults, cmd_set_cpt_default.
std::vector<CommandSpec> cpt_commands();

}  // namespace tess
