// The preference commands read and write settings in the database, so they live with the assembly.
#include "app/assembly.hpp"
#include "db/db.hpp"
#include "lib/info.hpp"

namespace tess {
namespace {

// Getter and setter share these keys. Changing one would orphan the value already stored under it:
// the release would read as null and privacy mode as off.
constexpr std::string_view kLastSeenReleaseKey = "last_seen_release_version";
constexpr std::string_view kPrivacyModeKey = "privacy_mode";

CommandResult get_app_version(CallContext&) {
  return Json(std::string(kAppVersion));
}
CommandResult get_build_channel(CallContext&) {
  return Json(std::string(kBuildChannel));
}

CommandResult get_last_seen_release(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(value, get_config_value(*db, kLastSeenReleaseKey));
  // No stored value gives null, while a stored empty version comes back as an empty string, so the
  // interface can tell the two apart.
  return value ? Json(*value) : Json(nullptr);
}

// Stored exactly as sent: an empty version is kept as the empty value, not deleted.
CommandResult set_last_seen_release(CallContext& c) {
  TESS_TRY(version, c.required<std::string>("version"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(set_config_value(*db, kLastSeenReleaseKey, version));
  return Json(nullptr);
}

CommandResult get_privacy_mode(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(value, get_config_value(*db, kPrivacyModeKey));
  // Only the exact text "true" counts as on. A missing value, "false" or "1" all answer false, so
  // privacy mode is off until it is set.
  return Json(value.has_value() && *value == "true");
}

CommandResult set_privacy_mode(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // These spellings must stay in step with the comparison in get_privacy_mode.
  TESS_CHECK(set_config_value(*db, kPrivacyModeKey, enabled ? "true" : "false"));
  return Json(nullptr);
}

}  // namespace

// The rows whose handlers use the database are in the Shared lane, and the two that return
// constants are Independent. The argument names "version" and "enabled" must equal the strings the
// setters pass to c.required.
std::vector<CommandSpec> info_commands() {
  return {
      {"cmd_get_app_version", Mode::Sync, get_app_version, Lane::Independent, {}, "string"},
      {"cmd_get_build_channel", Mode::Sync, get_build_channel, Lane::Independent, {}, "string"},
      {"cmd_get_last_seen_release", Mode::Sync, get_last_seen_release, Lane::Shared,
          {}, "string | null"},
      {"cmd_set_last_seen_release", Mode::Sync, set_last_seen_release, Lane::Shared,
          {{"version", "string"}}, "null"},
      {"cmd_get_privacy_mode", Mode::Sync, get_privacy_mode, Lane::Shared, {}, "boolean"},
      {"cmd_set_privacy_mode", Mode::Sync, set_privacy_mode, Lane::Shared,
          {{"enabled", "boolean"}}, "null"},
  };
}

}  // namespace tess
