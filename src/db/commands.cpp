// Commands of the database module: settings, the set-up error, the reset and the debug lines.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "lib/info.hpp"
#include "lib/log.hpp"
#include "util/util.hpp"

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

// What the page may store. Every other key belongs to a module that writes it through its own
// command and checks (the speech model, the retention policies, the note settings) or is no
// page's business at all; a page that could write them could point the app anywhere.
using ValueCheck = bool (*)(std::string_view);

// Free text that a person typed: a name, a practice, a number; one line, bounded.
bool person_text(std::string_view value) {
  if (!is_valid_utf8(value) || value.size() > 400) return false;
  return std::none_of(value.begin(), value.end(),
                      [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
}

bool marker(std::string_view value) { return value == "1"; }

bool terminology(std::string_view value) { return value == "client" || value == "patient"; }

// Whole minutes as decimal text, "0" for off, at most a day.
bool minutes(std::string_view value) {
  if (value.empty() || value.size() > 4) return false;
  if (!std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(value)) <= 24 * 60;
}

// A JSON list of short identifiers (the fields of the export header).
bool identifier_list(std::string_view value) {
  const auto list = nlohmann::json::parse(value, nullptr, false);
  if (!list.is_array() || list.size() > 16) return false;
  return std::all_of(list.begin(), list.end(), [](const nlohmann::json& item) {
    return item.is_string() && item.get_ref<const std::string&>().size() <= 64 &&
           person_text(item.get_ref<const std::string&>());
  });
}

struct SettableKey {
  std::string_view key;
  ValueCheck check;
};

constexpr auto kSettableKeys = std::to_array<SettableKey>({
    {"therapist_name", person_text},
    {"practice_name", person_text},
    {"license_number", person_text},
    {"therapist_pronouns", person_text},
    {"terminology", terminology},
    {"auto_stop_minutes", minutes},
    {"export_header_fields", identifier_list},
    {"help_tooltip_seen", marker},
    {"notes_tier_hint_dismissed", marker},
    {"finalize_deletion_notice_dismissed", marker},
});

// An absent, null or empty value clears the setting; anything else, blanks included, is stored
// as it is once its key's check accepts it.
CommandResult set_config(CallContext& c) {
  TESS_TRY(key, c.required<std::string>("key"));
  TESS_TRY(value, c.optional<std::string>("value"));
  auto settable = std::ranges::find(kSettableKeys, key, &SettableKey::key);
  if (settable == kSettableKeys.end()) {
    return std::unexpected(fmt::format("The setting {} cannot be changed here.", key));
  }
  if (value && !value->empty() && !settable->check(*value)) {
    return std::unexpected(fmt::format("This value is not accepted for the setting {}.", key));
  }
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

// Only a database that failed to open with a key that was read is moved aside, and only after
// the app lock's password when the lock is on. A keyring that merely did not answer is retried,
// never reset. The set-up error stays locked for the whole reset, so two resets cannot run at
// once and the second finds the error cleared.
CommandResult reset_database(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(folder, c.app().app_data_dir());
  auto* setup_error = c.app().state().get<DbSetupError>();
  if (setup_error == nullptr) return std::unexpected(std::string(kResetRefused));
  TESS_TRY(error_text, setup_error->text.lock());
  if (!*error_text) return std::unexpected(std::string(kResetRefused));
  if (**error_text == kKeyringUnavailable) return std::unexpected(std::string(kKeyringUnavailable));
  if (auto* guard = c.app().state().get<DbResetGuard>(); guard != nullptr && guard->confirm) {
    TESS_CHECK(guard->confirm());
  }

  // A key that was protected is replaced by a protected one, or not at all.
  DbOpenOptions options = default_open_options();
  options.protected_key_only = key_file_is_protected(folder);
  if (options.protected_key_only) {
    // Asked before anything is moved: a reset that could not write its key would leave none.
    if (auto ready = check_key_protection(options.secrets); !ready) {
      return std::unexpected(ready.error().display());
    }
  }
  auto moved = backup_database_files(folder);
  if (!moved) return std::unexpected(moved.error().display());
  for (const auto& file : *moved) {
    log::warn("app_lib", "Database reset: {} -> {}", file.from.string(), file.to.string());
  }

  auto fresh = open_database_connection(folder, options);
  if (!fresh) return std::unexpected(fresh.error().display());
  // A marked lock keeps the old connection and the set-up error: the reset did not happen.
  TESS_CHECK(db->replace_connection(std::move(*fresh)));
  error_text->reset();
  return Json(nullptr);
}

// The start-up open again, after the user unlocked the keyring: on success the app runs on the
// real database and the set-up error is gone; otherwise the error is the new one.
CommandResult retry_database_open(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(folder, c.app().app_data_dir());
  auto* setup_error = c.app().state().get<DbSetupError>();
  if (setup_error == nullptr) return Json(nullptr);
  TESS_TRY(error_text, setup_error->text.lock());
  if (!*error_text) return Json(nullptr);
  auto opened = open_database_connection(folder, default_open_options());
  if (!opened) {
    **error_text = opened.error().display();
    return std::unexpected(opened.error().display());
  }
  TESS_CHECK(db->replace_connection(std::move(*opened)));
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
      {"cmd_get_config", Mode::Sync, get_config, Lane::Shared,
          {{"key", "string"}}, "string | null"},
      {"cmd_set_config", Mode::Sync, set_config, Lane::Shared,
          {{"key", "string"}, {"value", "Opt<string>", Presence::Omittable}}, "null"},
      {"cmd_reset_database", Mode::Sync, reset_database, Lane::Shared, {}, "null"},
      {"cmd_retry_database_open", Mode::Sync, retry_database_open, Lane::Shared, {}, "null"},
      {"cmd_get_db_setup_error", Mode::Sync, get_db_setup_error, Lane::Shared, {}, "string | null"},
      {"cmd_get_db_debug_info", Mode::Sync, get_db_debug_info, Lane::Shared, {}, "string"},
      {"cmd_get_key_storage", Mode::Sync, get_key_storage, Lane::Shared,
          {}, "'protected' | 'plain' | 'none'"},
  };
}

}  // namespace tess
