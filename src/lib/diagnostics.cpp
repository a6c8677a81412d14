/*
 * Keeps the logging switch as the mere presence of a marker file, whose content is never read.
 * start_logging consults it once and installs the logger only when it is absent; the commands read
 * or change the marker without touching a logger that already runs.
 */
#include "lib/diagnostics.hpp"

#include <fstream>
#include <system_error>

#include "lib/log.hpp"

namespace tess {

bool diagnostics_marker_present(const std::filesystem::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a marker. Any error
  // answers false, which leaves logging on.
  return std::filesystem::symlink_status(folder / kDiagnosticsMarker, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

std::expected<bool, std::string> start_logging(const std::filesystem::path& app_data,
                                               const std::filesystem::path& log_dir) {
  if (diagnostics_marker_present(app_data)) return false;
  auto installed = log::install(log_dir);
  if (!installed) return std::unexpected(installed.error());
  log::info("app_lib", "Tessarine starting (production logger active, level={})",
            log::level_name(log::Level::Warn));
  return true;
}

namespace {

CommandResult get_diagnostics_enabled(CallContext& c) {
  TESS_TRY(dir, c.app().app_data_dir());
  return Json(!diagnostics_marker_present(dir));
}

CommandResult set_diagnostics_enabled(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(dir, c.app().app_data_dir());
  auto marker = dir / kDiagnosticsMarker;
  std::error_code ec;
  if (enabled) {
    // Removing a marker that is not there is no error, so switching on twice succeeds.
    std::filesystem::remove(marker, ec);
    if (ec) return std::unexpected(ec.message());
  } else {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return Json(nullptr);
}

CommandResult reveal_log_folder(CallContext& c) {
  TESS_TRY(dir, c.app().log_dir());
  std::error_code ec;
  // The folder may not exist yet; one that already does is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  TESS_CHECK(c.app().window().reveal_folder(dir));
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> diagnostics_commands() {
  // The answer types must match what the handlers return, as the dispatcher compares them:
  // Json(nullptr) goes with "null".
  return {
      {"cmd_get_diagnostics_enabled", Mode::Sync, get_diagnostics_enabled, Lane::Shared,
          {}, "boolean"},
      {"cmd_set_diagnostics_enabled", Mode::Sync, set_diagnostics_enabled, Lane::Shared,
          {{"enabled", "boolean"}}, "null"},
      {"cmd_reveal_log_folder", Mode::Sync, reveal_log_folder, Lane::Shared, {}, "null"},
  };
}

}  // namespace tess
