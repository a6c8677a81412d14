// The application's fixed command table, assembled once from the commands of each module.
#include "app/assembly.hpp"
#include "app_lock/app_lock.hpp"
#include "db/sql_commands.hpp"
#include "cpt/cpt.hpp"
#include "db/db.hpp"
#include "lib/diagnostics.hpp"
#include "lib/dispatcher.hpp"
#include "lib/menu.hpp"
#include "lib/user_files.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "network/network.hpp"
#include "note_export/note_export.hpp"
#include "note_import/note_import.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/case_overview.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_queue.hpp"
#include "notes/plan_suggestion.hpp"
#include "offices/offices.hpp"
#include "onboarding/onboarding.hpp"
#include "patients/patients.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "speaker_id/speaker_id_commands.hpp"
#include "telemetry/telemetry.hpp"
#include "transcription/transcription.hpp"
#include "updater/updater.hpp"

namespace tess {
namespace {

// Answers null rather than a verdict, so a caller learns only that the call came through. The yes
// or no about capture comes from capture_ready, under the three other names in
// dispatcher_commands.
CommandResult request_mic_permission(CallContext&) {
  return Json(nullptr);
}

// The platform grants capture without a prompt; the interface only asks whether it may start.
CommandResult capture_ready(CallContext&) {
  return Json(true);
}

// The three capture names share one handler and so cannot disagree. The closing string of each row
// has to match the JSON its handler returns, Json(nullptr) with "null" and Json(true) with
// "boolean", because the typed client is written from that string and not from the handler.
std::vector<CommandSpec> dispatcher_commands() {
  return {
      {"cmd_request_mic_permission", Mode::Sync, request_mic_permission, Lane::Independent,
          {}, "null"},
      {"cmd_verify_capture_ready", Mode::Sync, capture_ready, Lane::Independent, {}, "boolean"},
      {"cmd_request_capture_permission", Mode::Sync, capture_ready, Lane::Independent,
          {}, "boolean"},
      {"cmd_preflight_capture_permission", Mode::Sync, capture_ready, Lane::Independent,
          {}, "boolean"},
  };
}

// Both app_dispatcher and app_contract start from this list, so a module's commands become
// callable and appear in the typed client through one entry here. Each call builds a new vector,
// which the caller may extend freely.
std::vector<CommandSpec> all_commands() {
  std::vector<CommandSpec> table;
  // The braces form an initializer_list, so every function named in it must return the same vector
  // type, and all of them have run before the first insert. Its elements are const, which is why
  // each group is taken as a copy.
  for (auto group : {
           dispatcher_commands(),
           diagnostics_commands(),
           info_commands(),
           menu_commands(),
           note_template_commands(),
           db_commands(),
           sql_commands(),
           patients_commands(),
           offices_commands(),
           cpt_commands(),
           sessions_commands(),
           recording_import_commands(),
           recording_commands(),
           session_management_commands(),
           recording_session_commands(),
           network_commands(),
           app_lock_commands(),
           onboarding_commands(),
           telemetry_commands(),
           llama_commands(),
           // Note generation: the queue, the note commands and settings, the case overview.
           note_queue_commands(),
           note_commands(),
           case_overview_commands(),
           plan_suggestion_commands(),
           // Transcription: jobs, speech models, download.
           transcription_commands(),
           speaker_id_commands(),
           far_end_commands(),
           // note import and export
           note_import_commands(),
           note_export_commands(),
           dialog_grant_commands(),
           // the application's own updates
           updater::updater_commands(),
       }) {
    // Keeps the order of the groups and of the rows inside them. Names are not compared here: one
    // declared by two groups would stand in the table twice.
    table.insert(table.end(), group.begin(), group.end());
  }
  return table;
}

// The window's own operations: the shell serves them before the dispatcher sees the call, and
// reads their arguments itself; they are declared here so that the contract holds every name the
// interface may call.
std::vector<CommandSpec> shell_operations() {
  // A null handler is acceptable only because these rows go into app_contract and never into
  // all_commands, the list the dispatcher is built from.
  constexpr Handler kServedByTheShell = nullptr;
  // Since the shell reads the arguments itself, an edit to a row changes the typed client but not
  // what the shell accepts, so the two must change together. In shell_message_dialog, for example,
  // title, kind and buttons are marked omittable while message is not.
  return {
      {"shell_open_file_dialog", Mode::Sync, kServedByTheShell, Lane::Independent,
          {{"filters", "FileFilter[]", Presence::Omittable},
              {"multiple", "boolean", Presence::Omittable}},
          "string | string[] | null"},
      {"shell_save_file_dialog", Mode::Sync, kServedByTheShell, Lane::Independent,
          {
              {"title", "string", Presence::Omittable},
              {"defaultPath", "string", Presence::Omittable},
              {"filters", "FileFilter[]", Presence::Omittable},
          },
          "string | null"},
      {"shell_message_dialog", Mode::Sync, kServedByTheShell, Lane::Independent,
          {
              {"message", "string"},
              {"title", "string", Presence::Omittable},
              {"kind", "'info' | 'warning'", Presence::Omittable},
              {"buttons", "MessageButtons", Presence::Omittable},
          },
          "string"},
      {"shell_exit", Mode::Sync, kServedByTheShell, Lane::Independent, {{"code", "number"}}, "null"},
      {"shell_restart", Mode::Sync, kServedByTheShell, Lane::Independent, {}, "null"},
      {"shell_window_destroy", Mode::Sync, kServedByTheShell, Lane::Independent, {}, "null"},
      {"shell_window_intercept_close", Mode::Sync, kServedByTheShell, Lane::Independent,
          {{"enabled", "boolean"}}, "null"},
  };
}

}  // namespace

const Dispatcher& app_dispatcher() {
  // Built on the first call, once even if threads race for it, and kept until the program exits,
  // so callers may hold on to the reference.
  static const Dispatcher dispatcher(all_commands(), plain_database_failure);
  return dispatcher;
}

std::vector<CommandSpec> app_contract() {
  std::vector<CommandSpec> table = all_commands();
  // The temporary vector lives until the loop ends and is then discarded, so its rows can be moved
  // out; the non-const reference is what allows that.
  for (CommandSpec& spec : shell_operations()) table.push_back(std::move(spec));
  return table;
}

}  // namespace tess
