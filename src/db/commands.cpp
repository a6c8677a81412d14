// Commands of the database module: settings, the set-up error, the reset and the debug lines.
#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/info.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

constexpr std::string_view kResetRefused =
    "The database opened normally, so there is nothing to reset.";

CommandResult get_config(CallContext& c) {
  TESS_TRY(key, c.required<std::string>("key"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(value, get_config_value(*db, key));
  return value ? Json(*value) : Json(nullptr);
}

// An absent, null or empty value clears the setting; anything else, blanks included, is stored
// as it is.
CommandResult set_config(CallContext& c) {
  TESS_TRY(key, c.required<std::string>("key"));
  TESS_TRY(value, c.optional<std::string>("value"));
  TESS_TRY(db, c.state<AppDb>("db"));
  if (!value || value->empty()) {
    TESS_CHECK(delete_config_value(*db, key));
  } else {
    TESS_CHECK(set_config_value(*db, key, *value));
  }
  return Json(nullptr);
}

CommandResult get_db_setup_error(CallContext& c) {
  auto* setup_error = c.app().state().get<DbSetupError>();
  if (setup_error == nullptr) return Json(nullptr);
  auto text = setup_error->text.lock();
  if (!text || !**text) return Json(nullptr);
  return Json(***text);
}

// Only a database that failed to open is moved aside. The set-up error stays locked for the
// whole reset, so two resets cannot run at once and the second finds the error cleared.
CommandResult reset_database(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(folder, c.app().app_data_dir());
  auto* setup_error = c.app().state().get<DbSetupError>();
  if (setup_error == nullptr) return std::unexpected(std::string(kResetRefused));
  TESS_TRY(error_text, setup_error->text.lock());
  if (!*error_text) return std::unexpected(std::string(kResetRefused));

  auto moved = backup_database_files(folder);
  if (!moved) return std::unexpected(moved.error().display());
  for (const auto& file : *moved) {
    log::warn("app_lib", "Database reset: {} -> {}", file.from.string(), file.to.string());
  }

  auto fresh = open_database_connection(folder, default_open_options());
  if (!fresh) return std::unexpected(fresh.error().display());
  // A marked lock keeps the old connection and the set-up error: the reset did not happen.
  TESS_CHECK(db->replace_connection(std::move(*fresh)));
  error_text->reset();
  return Json(nullptr);
}

std::string file_size_text(const std::filesystem::path& path, bool exists) {
  if (!exists) return "—";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "?";
  return fmt::format("{} bytes", size);
}

CommandResult get_db_debug_info(CallContext& c) {
  auto folder = c.app().app_data_dir();
  if (!folder) return Json("ERROR: cannot resolve app data dir");
  auto models = c.app().app_data_dir();
  const std::string models_line =
      models ? models->string() : fmt::format("ERROR: {}", models.error());
  std::error_code ec;
  const auto db_path = *folder / kDatabaseFile;
  const bool db_exists = std::filesystem::exists(db_path, ec);
  const bool key_exists = std::filesystem::exists(*folder / kKeyFile, ec);
  return Json(fmt::format(
      "data_dir: {}\nmodels_root: {}\ndev build: {}\ndb exists: {} ({})\nkey exists: {}",
      folder->string(), models_line, kDevBuild, db_exists, file_size_text(db_path, db_exists),
      key_exists));
}

CommandResult get_key_storage(CallContext& c) {
  TESS_TRY(folder, c.app().app_data_dir());
  TESS_TRY(storage, key_storage(folder));
  return Json(storage);
}

}  // namespace

std::vector<CommandSpec> db_commands() {
  return {
      {"cmd_get_config", Mode::Sync, get_config},
      {"cmd_set_config", Mode::Sync, set_config},
      {"cmd_reset_database", Mode::Sync, reset_database},
      {"cmd_get_db_setup_error", Mode::Sync, get_db_setup_error},
      {"cmd_get_db_debug_info", Mode::Sync, get_db_debug_info},
      {"cmd_get_key_storage", Mode::Sync, get_key_storage},
  };
}

}  // namespace tess
