#include "lib/setup.hpp"

#include <system_error>

#include "app_lock/app_lock.hpp"
#include "credentials/credentials.hpp"
#include "lib/diagnostics.hpp"
#include "lib/info.hpp"
#include "lib/log.hpp"
#include "lib/menu.hpp"
#include "lib/panic.hpp"

namespace tess {

std::expected<void, std::string> setup(AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) fatal(kAppDataUnavailable);
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);  // tried again below, where it counts
  auto log_dir = app.log_dir();
  if (!log_dir) fatal(kLogDirUnavailable);

  auto logging = start_logging(*data_dir, *log_dir);
  if (!logging) return std::unexpected(logging.error());
  log::info("app_lib", "Paths (dev build: {}): data_dir={} models_root={} log_dir={}", false,
            data_dir->string(), data_dir->string(), log_dir->string());

  ec.clear();
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(ec.message());

  log::warn("app_lib", "Build channel: {}; telemetry {}", kBuildChannel, "live");

  if (app.window().has_main_window()) app.window().maximize_main();
  if (auto menu = app.window().install_menu(menu_tree()); !menu) return std::unexpected(menu.error());

  // App lock: the secret store, the screen-sleep watcher, the rule for older installations (it
  // reads the registered AppDb), and the back end locked at start while the lock is on.
  register_credential_store(app);
  start_app_lock(app);
  return {};
}

}  // namespace tess
