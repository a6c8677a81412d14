// The assembly of the application: the command table that lists every module's commands, and
// the setup hook that brings the back end up before it can serve the interface.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "recording/session_recording.hpp"

namespace tess {

class AppDb;

// The application's fixed command table.
const Dispatcher& app_dispatcher();

// Every command the interface may call, with its declared contract: the table's commands, then
// the window's own operations. The interface's typed client is written from it.
std::vector<CommandSpec> app_contract();

// The preference commands (version, build channel, last seen release, privacy mode).
std::vector<CommandSpec> info_commands();

// A line that start-up logs under the target app_lib.
struct StartupLogLine {
  log::Level level;
  std::string text;

  bool operator==(const StartupLogLine&) const = default;
};

// The maintenance passes over the stored sessions, in their order: crashed recordings, legacy
// retention defaults, transcript retention, turns backfill. A pass that fails does not stop the
// next one. Answers the lines to log: one per pass that changed something or failed.
std::vector<StartupLogLine> run_maintenance_passes(AppDb& db,
                                                   const std::filesystem::path& app_data);

// What a recording's start sets going above the recording module: the case overviews give
// way, and the notes model is started early.
RecordingStartHook recording_start_hook();

// Runs once on the main thread after the window exists. A failure ends the program.
std::expected<void, std::string> setup(AppHandle& app);

}  // namespace tess
