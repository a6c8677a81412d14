#include <system_error>

#include "util/cpu.hpp"
#include "app/assembly.hpp"
#include "app_lock/app_lock.hpp"
#include "credentials/credentials.hpp"
#include "db/db.hpp"
#include "lib/diagnostics.hpp"
#include "lib/info.hpp"
#include "lib/log.hpp"
#include "lib/menu.hpp"
#include "lib/panic.hpp"
#include "lib/user_files.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/case_overview.hpp"
#include "onboarding/onboarding.hpp"
#include "notes/note_queue.hpp"
#include "notes/note_run.hpp"
#include "notes/plan_suggestion.hpp"
#include "recording/recording.hpp"
#include "platform/audio_backend.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "speaker_id/enrollment.hpp"
#include "util/util.hpp"
// Transcription
#include "transcription/transcription.hpp"
#include "updater/updater.hpp"
#include "util/tuning.hpp"

namespace tess {

std::vector<StartupLogLine> run_maintenance_passes(AppDb& db,
                                                   const std::filesystem::path& app_data) {
  using log::Level;
  std::vector<StartupLogLine> lines;
  if (auto swept = sweep_crashed_recordings(db, app_data); !swept) {
    lines.push_back(
        {Level::Warn, fmt::format("Crashed-recording sweep failed: {}", swept.error())});
  } else {
    if (swept->rescued > 0 || swept->deleted > 0) {
      lines.push_back(
          {Level::Warn,
           fmt::format("Crashed-recording sweep: recovered {} session(s) from partial transcript, "
                       "deleted {} empty",
                       swept->rescued, swept->deleted)});
    }
    if (swept->kept > 0) {
      lines.push_back(
          {Level::Warn,
           fmt::format("Crashed-recording sweep: kept the recording of {} session(s) for "
                       "transcription",
                       swept->kept)});
    }
  }

  if (auto pinned = pin_legacy_retention_defaults(db); !pinned) {
    lines.push_back({Level::Warn, fmt::format("TESS-490: retention default migration failed: {}",
                                              pinned.error())});
  } else if (pinned->audio || pinned->transcript) {
    lines.push_back(
        {Level::Info,
         fmt::format("TESS-490: pinned legacy retention defaults (audio={}, transcript={})",
                     pinned->audio, pinned->transcript)});
  }

  if (auto cleared = sweep_transcript_retention(db); !cleared) {
    lines.push_back(
        {Level::Warn, fmt::format("Transcript retention sweep failed: {}", cleared.error())});
  } else if (*cleared > 0) {
    lines.push_back(
        {Level::Info,
         fmt::format("Transcript retention: cleared {} transcript(s) older than 30 days",
                     *cleared)});
  }

  if (auto filled = backfill_transcript_turns(db); !filled) {
    lines.push_back({Level::Warn, fmt::format("TESS-317: transcript_turns backfill failed: {}",
                                              filled.error())});
  } else if (*filled > 0) {
    lines.push_back(
        {Level::Info,
         fmt::format("TESS-317: backfilled transcript_turns for {} session(s)", *filled)});
  }
  return lines;
}

RecordingStartHook recording_start_hook() {
  return RecordingStartHook{
      cancel_case_overview_for_recording, [](AppHandle& app, const std::string& session_id) {
        prewarm_notes_model(app, [&app, session_id](std::stop_token stop) {
          warm_note_prompt(app, session_id, stop);
        });
      }};
}

namespace {

struct StartupPaths {
  std::filesystem::path data_dir;
  const Tuning* tuning = nullptr;
};

// The data and log folders, logging, the stray model server, and the tuning switches.
std::expected<StartupPaths, std::string> start_paths_and_logging(AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) fatal(kAppDataUnavailable);
  (void)ensure_private_folder(*data_dir);  // tried again below, where it counts
  auto log_dir = app.log_dir();
  if (!log_dir) fatal(kLogDirUnavailable);

  auto logging = start_logging(*data_dir, *log_dir);
  if (!logging) return std::unexpected(logging.error());
  // A model server that an earlier run started and left (it was killed before it could end it)
  // goes before anything else: it still holds its port and hundreds of megabytes.
  kill_stray_llama_servers(app);
  auto models_root = app.app_data_dir();
  log::info("app_lib", "Paths (dev build: {}): data_dir={} models_root={} log_dir={}", kDevBuild,
            data_dir->string(), models_root ? models_root->string() : models_root.error(),
            log_dir->string());
  // The tuning switches are read once, here, before any worker that reads one starts.
  const Tuning& tuning = fix_process_tuning();

  // Made 0700, and tightened when an earlier version left it open to others: the database,
  // its key and the recordings lie inside.
  if (auto made = ensure_private_folder(*data_dir); !made) {
    return std::unexpected(made.error().message());
  }
  return StartupPaths{std::move(*data_dir), &tuning};
}

struct OpenedDatabase {
  std::shared_ptr<AppDb> db;
  std::optional<std::string> setup_error;  // why the stored database could not be opened
};

// The stored database, or an empty one in memory when it cannot be opened; either way the
// reason is registered for the interface to show.
OpenedDatabase open_database_or_stand_in(AppHandle& app, const std::filesystem::path& data_dir) {
  OpenedDatabase out;
  if (auto opened = open_database(data_dir)) {
    out.db = std::move(*opened);
  } else {
    out.setup_error = opened.error().display();
    log::error("app_lib", "Database initialization failed: {}", *out.setup_error);
    auto memory = AppDb::open_in_memory();
    if (!memory) fatal("in-memory fallback db");
    out.db = std::move(*memory);
  }
  auto db_setup_error = std::make_shared<DbSetupError>();
  if (auto slot = db_setup_error->text.lock()) **slot = out.setup_error;
  app.state().manage(db_setup_error);
  return out;
}

// What an earlier run left: decrypted copies, the maintenance passes, plain recordings. Nothing
// can reach the database yet: it is registered only after.
void run_startup_sweeps(const OpenedDatabase& opened, const std::filesystem::path& data_dir) {
  // Decrypted copies of recordings left by a run that ended abruptly; before any reader runs.
  if (auto swept = sweep_decrypted_copies(); !swept) {
    log::warn("app_lib", "Sweep of decrypted audio copies failed: {}", swept.error());
  }

  for (const auto& line : run_maintenance_passes(*opened.db, data_dir)) {
    log::write(line.level, "app_lib", line.text);
  }
  // Recordings whose encryption failed at their stop are encrypted before anything reads them.
  if (opened.setup_error) {
    // The in-memory stand-in holds no sessions.
  } else if (auto sealed = encrypt_plain_recordings(*opened.db, data_dir); !sealed) {
    log::error("app_lib", "Encryption of plain recordings failed: {}", sealed.error());
  } else if (*sealed > 0) {
    log::warn("app_lib", "Encrypted {} recording(s) that were left plain", *sealed);
  }
}

void log_run_summary(const Tuning& tuning) {
  if (log::enabled(log::Level::Warn)) {
    log::warn("app_lib", "Build channel: {}; telemetry {}", kBuildChannel, "live");
    log::warn("app_lib", "Engine threads: {}", engine_thread_summary());
    // Said once, so a log shows how the run was tuned.
    log::warn("app_lib", "Tuning switches set: {}", tuning.summary());
  }
}

// What the first run reads to leave out of its on-device setup the parts already installed.
OnboardingSources onboarding_sources() {
  return OnboardingSources{
      [](AppHandle& handle) {
        auto installed = list_installed_whisper_models(handle);
        return installed && !installed->empty();
      },
      [](AppHandle& handle) { return has_llama_model(handle); },
      [](AppHandle& handle) -> std::optional<std::uint16_t> {
        auto* process = handle.state().get<LlamaProcess>();
        if (process == nullptr || process->port() == 0 || !process->stored_running()) return std::nullopt;
        return process->port();
      },
  };
}

// The shared state of the modules, from the database to the sound server's backend.
void register_state(AppHandle& app, std::shared_ptr<AppDb> db) {
  app.state().manage(std::move(db));
  app.state().manage(std::make_shared<RecordingManager>());
  app.state().manage(std::make_shared<LlamaProcess>());
  app.state().manage(std::make_shared<OnboardingSources>(onboarding_sources()));
  // Note generation: the case-overview runner and the note queue, whose worker runs for the life
  // of the process.
  app.state().manage(std::make_shared<CaseOverviewRunner>());
  app.state().manage(std::make_shared<RecordingStartHook>(recording_start_hook()));
  app.state().manage(std::make_shared<NoteGenQueue>());
  app.state().manage(std::make_shared<PlanSuggestions>());
  // The paths that the shell's dialogs hand out; the file commands take theirs from here.
  app.state().manage(std::make_shared<DialogGrants>());
  // Where this copy is installed is read now: once an update has replaced the files, the running
  // program's own path no longer leads to them.
  app.state().manage(std::make_shared<updater::UpdaterState>(updater::current_updater_state()));
  app.state().manage(std::make_shared<platform::AudioBackendState>(platform::make_pulse_backend()));
}

// Transcription, the speech engine's GPU, speaker identification, and the note queue's worker.
void start_engines(AppHandle& app) {
  // Transcription: the live transcriber, the job set and lock, the automatic-note hand-over.
  register_transcription(app);
  // The speech engine's GPU is the one the model server's device listing found.
  app.state().manage(std::make_shared<WhisperGpuDevices>(WhisperGpuDevices{
      [](AppHandle& handle) -> std::optional<std::pair<int, std::string>> {
        auto device = cached_vulkan_devices(handle);
        if (!device) return std::nullopt;
        return std::pair<int, std::string>(static_cast<int>(device->index), device->name);
      }}));
  // Speaker identification: the one enrollment recording.
  app.state().manage(std::make_shared<EnrollmentRecorder>());
  // A transcription marked for an automatic note hands its session to the note queue; the
  // queue's worker starts once everything it looks up is registered.
  if (auto* marks = app.state().get<AutoNoteAfterTranscribe>()) {
    marks->queue_auto_note = auto_note_handoff;
  }
  start_note_queue_worker(app, run_note_generation);
}

std::expected<void, std::string> open_main_window(AppHandle& app) {
  if (app.window().has_main_window()) app.window().maximize_main();
  if (auto menu = app.window().install_menu(menu_tree()); !menu)
    return std::unexpected(menu.error());
  return {};
}

}  // namespace

std::expected<void, std::string> setup(AppHandle& app) {
  auto paths = start_paths_and_logging(app);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto opened = open_database_or_stand_in(app, paths->data_dir);
  run_startup_sweeps(opened, paths->data_dir);
  log_run_summary(*paths->tuning);

  register_state(app, std::move(opened.db));
  start_engines(app);
  if (auto window = open_main_window(app); !window) return window;

  // App lock: the secret store, the screen-sleep watcher, the rule for older installations (it
  // reads the registered AppDb), and the back end locked at start while the lock is on.
  register_credential_store(app);
  start_app_lock(app);
  return {};
}

}  // namespace tess
