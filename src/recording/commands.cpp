// The recording's commands: start, pause, resume, stop and abandon, the status the interface
// polls, the telehealth setting, the capture-permission steps and the audio devices.
#include "db/db.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "recording/devices.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"

namespace tess {
namespace {

// Turns named calls from the interface into calls on the recording, database and audio layers, and
// their results into JSON. Each handler fetches the arguments and shared state it needs first, so
// a missing one ends the call before anything has changed. The handlers keep no state of their
// own: what lasts lives in the recording manager or the database. The table at the end binds each
// command name to its handler, its lane and the argument and result types it declares.
std::expected<platform::AudioBackend*, std::string> audio_backend(CallContext& c) {
  auto state = c.state<platform::AudioBackendState>("audio");
  if (!state) return std::unexpected(state.error());
  // The state can be registered while holding no backend, so this case gets its own message.
  if (!(*state)->backend) return std::unexpected(std::string("No audio system is available."));
  // A borrowed pointer: the state keeps ownership, and callers must not delete it or keep it
  // beyond the state's life.
  return (*state)->backend.get();
}

// Everything is gathered before start_recording runs, so a bad argument or an absent audio system
// is reported without a recording having begun. The three optional values are passed on as they
// came, absent ones included.
CommandResult start(CallContext& c) {
  StartRecordingArgs args;
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(session_type, c.required<std::string>("sessionType"));
  TESS_TRY(num_speakers, c.required<std::int64_t>("numSpeakers"));
  TESS_TRY(session_setting, c.required<std::string>("sessionSetting"));
  TESS_TRY(started_at, c.optional<std::string>("startedAt"));
  TESS_TRY(ended_at, c.optional<std::string>("endedAt"));
  TESS_TRY(cpt_code, c.optional<std::string>("cptCode"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(backend, audio_backend(c));
  args.patient_id = patient_id;
  args.session_type = session_type;
  args.num_speakers = num_speakers;
  args.session_setting = session_setting;
  args.started_at = started_at;
  args.ended_at = ended_at;
  args.cpt_code = cpt_code;
  TESS_TRY(result, start_recording(c.app(), *db, *manager, *backend, args));
  return to_json(result);
}

// Needs the database as well as the manager, unlike pause, resume and abandon, and returns what
// stop_recording reports.
CommandResult stop(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(result, stop_recording(c.app(), *db, *manager));
  return to_json(result);
}

CommandResult pause(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_CHECK(pause_recording(*manager));
  return Json(nullptr);
}

CommandResult resume(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_CHECK(resume_recording(*manager));
  return Json(nullptr);
}

// Works through the manager alone and returns null on success, so the caller learns nothing beyond
// the absence of an error.
CommandResult abandon(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_CHECK(abandon_recording(*manager));
  return Json(nullptr);
}

CommandResult elapsed(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(secs, recording_elapsed_secs(*manager));
  // The test is for presence, not for zero: a recording at 0 seconds answers 0, and null means
  // there is no elapsed time to report.
  return secs ? Json(*secs) : Json(nullptr);
}

CommandResult active(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(info, get_active_recording(*manager, *db));
  return info ? to_json(*info) : Json(nullptr);
}

// Joins the active recording and the sessions being transcribed in one answer, so the interface
// can poll both with a single call.
CommandResult activity(CallContext& c) {
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(info, get_active_recording(*manager, *db));
  Json j = Json::object();
  j["recording"] = info ? to_json(*info) : Json(nullptr);
  std::vector<std::string> ids;
  // A missing job registry is not an error here; the list then stays empty and the recording part
  // is still returned.
  if (auto* jobs = c.app().state().get<TranscribingSessions>()) ids = jobs->snapshot();
  j["transcribing"] = ids;
  return j;
}

CommandResult get_telehealth(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(on, get_capture_system_audio_on_telehealth(*db));
  return Json(on);
}

// The setting is stored as the text "true" or "false", so whatever reads this key must expect
// those words and not a number.
CommandResult set_telehealth(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(
      set_config_value(*db, "capture_system_audio_on_telehealth", enabled ? "true" : "false"));
  return Json(nullptr);
}

// A constant answer: neither the backend nor any device is consulted.
CommandResult mic_permission_status(CallContext&) {
  return Json("granted");
}

CommandResult relaunch(CallContext& c) {
  log::warn(kRecordingLog, "Relaunching Tessarine (capture-permission flow)");
  TESS_CHECK(c.app().window().relaunch_app());
  return Json(nullptr);
}

// Devices without a usable input format are already filtered out by list_audio_devices, so an
// empty array can also mean that none qualified.
CommandResult list_devices(CallContext& c) {
  TESS_TRY(backend, audio_backend(c));
  TESS_TRY(devices, list_audio_devices(*backend));
  Json out = Json::array();
  for (const auto& d : devices) out.push_back(to_json(d));
  return out;
}

// Null stands for no stored choice, in which case a recording starts with the default device.
CommandResult get_device(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(name, get_audio_device(*db));
  return name ? Json(*name) : Json(nullptr);
}

// Leaving out the name clears the choice, because set_audio_device then stores an empty string.
CommandResult set_device(CallContext& c) {
  TESS_TRY(name, c.optional<std::string>("name"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(set_audio_device(*db, name));
  return Json(nullptr);
}

}  // namespace

// The argument names here must match the keys the handlers read, and the result types must match
// the JSON they build, null included. Commands that act on the recording or query it directly use
// the recording lane; the activity snapshot, settings and device commands use the shared one.
std::vector<CommandSpec> recording_commands() {
  return {
      {"cmd_start_recording", Mode::Sync, start, Lane::Recording,
          {
              {"patientId", "string"},
              {"sessionType", "SessionType"},
              {"numSpeakers", "number"},
              {"sessionSetting", "SessionSetting"},
              {"startedAt", "string", Presence::Omittable},
              {"endedAt", "string", Presence::Omittable},
              {"cptCode", "string", Presence::Omittable},
          },
          "StartedRecording"},
      {"cmd_stop_recording", Mode::Sync, stop, Lane::Recording, {}, "StoppedRecording"},
      {"cmd_pause_recording", Mode::Sync, pause, Lane::Recording, {}, "null"},
      {"cmd_resume_recording", Mode::Sync, resume, Lane::Recording, {}, "null"},
      {"cmd_abandon_recording", Mode::Sync, abandon, Lane::Recording, {}, "null"},
      {"cmd_get_recording_elapsed", Mode::Sync, elapsed, Lane::Recording, {}, "number | null"},
      {"cmd_get_active_recording", Mode::Sync, active, Lane::Recording,
          {}, "ActiveRecording | null"},
      {"cmd_get_activity_snapshot", Mode::Sync, activity, Lane::Shared, {}, "ActivitySnapshot"},
      {"cmd_get_capture_system_audio_on_telehealth", Mode::Sync, get_telehealth, Lane::Shared,
          {}, "boolean"},
      {"cmd_set_capture_system_audio_on_telehealth", Mode::Sync, set_telehealth, Lane::Shared,
          {{"enabled", "boolean"}}, "null"},
      {"cmd_mic_permission_status", Mode::Sync, mic_permission_status, Lane::Shared, {}, "string"},
      {"cmd_relaunch_app", Mode::Sync, relaunch, Lane::Shared, {}, "null"},
      {"cmd_list_audio_devices", Mode::Sync, list_devices, Lane::Shared, {}, "AudioDevice[]"},
      {"cmd_get_audio_device", Mode::Sync, get_device, Lane::Shared, {}, "string | null"},
      {"cmd_set_audio_device", Mode::Sync, set_device, Lane::Shared,
          {{"name", "string | null"}}, "null"},
  };
}

}  // namespace tess
