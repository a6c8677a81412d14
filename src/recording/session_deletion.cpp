// The deletions of sessions that must first settle the recording that runs for them.
#include "db/db.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

// A session that is being recorded takes its recording with it: the capture stops and the
// file it was writing goes before the row does.
CommandResult delete_one_session(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  if (auto file = abandon_recording_for_session(*manager, session_id)) {
    TESS_CHECK(remove_audio_file(*file));
  }
  auto deleted = delete_session(*db, c.app(), session_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return Json(nullptr);
}

// The recording lock is held across the deletion, so no recording can start or stop between
// the look at the manager and the statement.
CommandResult delete_stuck_recordings(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(manager, c.state<RecordingManager>("recording"));
  TESS_TRY(active, manager->active.lock());
  std::optional<std::string_view> recording_now;
  if (*active) recording_now = (*active)->session_id;
  TESS_TRY(deleted, delete_recording_sessions_for_patient(*db, patient_id, recording_now));
  return Json(deleted);
}

}  // namespace

std::vector<CommandSpec> recording_session_commands() {
  return {
      {"cmd_delete_session", Mode::Sync, delete_one_session, Lane::Shared,
          {{"sessionId", "string"}}, "null"},
      {"cmd_dev_delete_recording_sessions", Mode::Sync, delete_stuck_recordings, Lane::Shared,
          {{"patientId", "string"}}, "number"},
  };
}

}  // namespace tess
