// The commands of speaker identification: the enrolled voice, the speaker models and the
// diarize setting.
#include "db/db.hpp"
#include "lib/dispatcher.hpp"
#include "speaker_id/enrollment.hpp"
#include "speaker_id/models.hpp"
#include "speaker_id/speaker_id_commands.hpp"

namespace tess {
namespace {

CommandResult get_status(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(status, get_enrollment_status(c.app(), *db));
  return to_json(status);
}

// The recorder is shared state: the stop and cancel commands fetch the same type, so one recording
// spans several calls.
CommandResult start_enrollment(CallContext& c) {
  TESS_TRY(recorder, c.state<EnrollmentRecorder>("recorder"));
  TESS_CHECK(start_enrollment_recording(c.app(), *recorder));
  return Json(nullptr);
}

// Answers with the status after saving, in the form get_status gives, so the caller need not ask
// again.
CommandResult stop_and_save(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(recorder, c.state<EnrollmentRecorder>("recorder"));
  TESS_TRY(status, finish_enrollment(c.app(), *db, *recorder));
  return to_json(status);
}

CommandResult cancel_enrollment(CallContext& c) {
  TESS_TRY(recorder, c.state<EnrollmentRecorder>("recorder"));
  TESS_CHECK(cancel_enrollment_recording(*recorder));
  return Json(nullptr);
}

// Works on the database alone; a recording in progress is left to cancel_enrollment.
CommandResult clear(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(clear_enrollment(*db));
  return Json(nullptr);
}

// Needs only the app-data folder, neither the database nor the recorder.
CommandResult models_status(CallContext& c) {
  TESS_TRY(app_data, c.app().app_data_dir());
  return to_json(speaker_models_status(app_data));
}

// Answers both the "supported" and the "ready" question about the separation models, in line with
// download_separation_models, which always fails.
CommandResult not_supported(CallContext&) {
  return Json(false);
}

CommandResult get_diarize(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(value, get_config_value(*db, "diarize"));
  // Only the exact text "true" counts as on; a missing value, "1" or "TRUE" reads as off.
  return Json(value && *value == "true");
}

CommandResult set_diarize(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // Writes the same lower-case words that get_diarize compares against, so the two have to change
  // together.
  TESS_CHECK(set_config_value(*db, "diarize", enabled ? "true" : "false"));
  return Json(nullptr);
}

// Passes on the call's stop handle, so that the download can be told to end early.
CommandResult download_models(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(download_sherpa_models(c.app(), *db, {}, c.stop()));
  return Json(nullptr);
}

CommandResult download_separation_models(CallContext&) {
  return std::unexpected(
      std::string("High-accuracy speaker separation is currently available on macOS only."));
}

}  // namespace

// Each row ties a command name to its handler, with its mode, lane, arguments and result type. The
// handlers that use the database or the recorder are on the shared lane, except the model
// download, which has the background lane; those that use neither are independent. The argument
// and result types are plain text, so a change in a handler, such as the "enabled" flag of
// set_diarize, has to be repeated here by hand.
std::vector<CommandSpec> speaker_id_commands() {
  return {
      {"cmd_get_enrollment_status", Mode::Sync, get_status, Lane::Shared, {}, "EnrollmentStatus"},
      {"cmd_start_enrollment_recording", Mode::Sync, start_enrollment, Lane::Shared, {}, "null"},
      {"cmd_stop_and_save_enrollment", Mode::Sync, stop_and_save, Lane::Shared,
          {}, "EnrollmentStatus"},
      {"cmd_cancel_enrollment_recording", Mode::Sync, cancel_enrollment, Lane::Shared, {}, "null"},
      {"cmd_clear_enrollment", Mode::Sync, clear, Lane::Shared, {}, "null"},
      {"cmd_sherpa_models_status", Mode::Sync, models_status, Lane::Independent,
          {}, "SherpaModelsStatus"},
      {"cmd_speakrs_supported", Mode::Sync, not_supported, Lane::Independent, {}, "boolean"},
      {"cmd_speakrs_models_ready", Mode::Sync, not_supported, Lane::Independent, {}, "boolean"},
      {"cmd_get_diarize", Mode::Sync, get_diarize, Lane::Shared, {}, "boolean"},
      {"cmd_set_diarize", Mode::Sync, set_diarize, Lane::Shared, {{"enabled", "boolean"}}, "null"},
      {"cmd_download_sherpa_models", Mode::Async, download_models, Lane::Background, {}, "null"},
      {"cmd_download_speakrs_models", Mode::Async, download_separation_models, Lane::Independent,
          {}, "null"},
  };
}

}  // namespace tess
