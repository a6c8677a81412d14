/*
 * Two synchronous commands that ignore their call context and each answer a fixed text as a JSON
 * string, with their dispatcher entries.
 */
#include "lib/info.hpp"

namespace tess {
namespace {

CommandResult get_app_version(CallContext&) { return Json(std::string(kAppVersion)); }
CommandResult get_build_channel(CallContext&) { return Json(std::string(kBuildChannel)); }

}  // namespace

std::vector<CommandSpec> info_commands() {
  return {
      {"cmd_get_app_version", Mode::Sync, get_app_version},
      {"cmd_get_build_channel", Mode::Sync, get_build_channel},
  };
}

}  // namespace tess
