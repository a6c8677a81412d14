// The commands over single sessions after they exist, the retention settings, the typed and
// imported transcripts and the exports.
#include "lib/user_files.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

using sessions_detail::session_answer;

// Turns an operation without a result into a command answer: success becomes JSON null, matching
// the "null" result type in the command table, and a failure passes its sentence on unchanged.
CommandResult null_answer(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

// Code and label are each optional and go on as they came, so a call may carry one, both or
// neither. What an absent one means for the stored diagnosis is settled in save_session_diagnosis,
// not here.
CommandResult save_diagnosis(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(code, c.optional<std::string>("code"));
  TESS_TRY(label, c.optional<std::string>("label"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(save_session_diagnosis(*db, session_id, code, label));
}

// Moves a session to another patient and then announces it. The request names only the new
// patient, so the old one for the event has to come from the result of transfer_session.
CommandResult transfer(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(new_patient_id, c.required<std::string>("newPatientId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // The move has to succeed before the event goes out; on failure the command ends here and
  // listeners hear nothing. The result of the emit is dropped, so an undelivered event does not
  // turn a completed transfer into a failed command.
  TESS_TRY(old_patient_id, transfer_session(*db, session_id, new_patient_id));
  (void)c.app().emit("session-transferred", Json{{"session_id", session_id},
                                                 {"old_patient_id", old_patient_id},
                                                 {"new_patient_id", new_patient_id}});
  return Json(nullptr);
}

// Start and end are both required, so this command cannot change one alone. The texts are passed
// on unparsed, and a refusal by set_session_times becomes the command's error.
CommandResult set_times(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(started_at, c.required<std::string>("startedAt"));
  TESS_TRY(ended_at, c.required<std::string>("endedAt"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(set_session_times(*db, id, started_at, ended_at));
}

// A missing officeId is no error here: it reaches set_session_office as an empty optional, and
// that function decides what it means for the session.
CommandResult set_office(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(office_id, c.optional<std::string>("officeId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(set_session_office(*db, id, office_id));
}

// Answers with the session that delete_session_audio returns rather than with null, so the caller
// gets the record without a second read.
CommandResult delete_audio(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(delete_session_audio(*db, c.app(), session_id));
}

// The one handler here that asks for no AppDb: the usage is worked out from the app handle alone.
CommandResult get_storage_usage(CallContext& c) {
  TESS_TRY(usage, storage_usage(c.app()));
  return to_json(usage);
}

// A failed read ends the command with its error; no default policy is put in its place at this
// level.
CommandResult get_audio_retention(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(policy, get_audio_retention_policy(*db));
  return Json(policy);
}

// The policy is read as a plain string. This handler does not compare it with the
// AudioRetentionPolicy type named in the command table, so judging the value is left to
// set_audio_retention_policy.
CommandResult set_audio_retention(CallContext& c) {
  TESS_TRY(policy, c.required<std::string>("policy"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return null_answer(set_audio_retention_policy(*db, policy));
}

CommandResult get_transcript_retention(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(policy, get_transcript_retention_policy(*db));
  return Json(policy);
}

// Audio and transcripts have separate setters, so changing both policies takes two commands, and
// one may succeed while the other fails.
CommandResult set_transcript_retention(CallContext& c) {
  TESS_TRY(policy, c.required<std::string>("policy"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return null_answer(set_transcript_retention_policy(*db, policy));
}

CommandResult create_typed(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(text, c.required<std::string>("text"));
  TESS_TRY(session_type, c.required<std::string>("sessionType"));
  TESS_TRY(session_setting, c.required<std::string>("sessionSetting"));
  TESS_TRY(started_at, c.optional<std::string>("startedAt"));
  TESS_TRY(ended_at, c.optional<std::string>("endedAt"));
  TESS_TRY(office_id, c.optional<std::string>("officeId"));
  TESS_TRY(cpt_code, c.optional<std::string>("cptCode"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // Designated initializers must follow the order in which the struct declares its members. Keep
  // the names: these are nearly all strings, and a swap of two positional values would compile
  // unnoticed.
  return session_answer(create_typed_session(c.app(), *db,
                                             {.patient_id = patient_id,
                                              .text = text,
                                              .session_type = session_type,
                                              .session_setting = session_setting,
                                              .started_at = started_at,
                                              .ended_at = ended_at,
                                              .office_id = office_id,
                                              .cpt_code = cpt_code}));
}

// Serves both cmd_import_transcript and cmd_dev_import_transcript, so a change here, including to
// the grant check, affects the two alike.
CommandResult import_transcript(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // The grant is asked for the very path that is then imported, and before the file is touched.
  // Arguments and database come first, so a call that lacks one ends before the grant is taken.
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Open, file_path));
  return session_answer(import_transcript_file(c.app(), *db, patient_id, file_path));
}

CommandResult export_csv(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(patient_name, c.required<std::string>("patientName"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // An export writes to the path, so it needs a Save grant; the imports ask for an Open one. The
  // check must stay ahead of the export, which is what creates the output.
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Save, file_path));
  return null_answer(
      export_sessions_csv(*db, c.app().folders(), patient_id, file_path, patient_name));
}

// Exports one session, where export_csv takes a patient id. The patient name comes from the caller
// in both and is not looked up here.
CommandResult export_transcript(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(patient_name, c.required<std::string>("patientName"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Save, file_path));
  return null_answer(
      export_session_transcript(*db, c.app().folders(), session_id, file_path, patient_name));
}

}  // namespace

// Binds each command name to its handler, lane, argument list and result type. The argument names
// must match the strings the handlers ask for, since the two are written separately: renaming
// "filePath" in one place alone would break the call. The commands that import or export a user's
// file use Lane::Background, the others Lane::Shared.
std::vector<CommandSpec> session_management_commands() {
  return {
      {"cmd_save_diagnosis", Mode::Sync, save_diagnosis, Lane::Shared,
          {
              {"sessionId", "string"},
              {"code", "string | null", Presence::Omittable},
              {"label", "string | null", Presence::Omittable},
          },
          "Session"},
      {"cmd_transfer_session", Mode::Sync, transfer, Lane::Shared,
          {{"sessionId", "string"}, {"newPatientId", "string"}}, "null"},
      {"cmd_set_session_times", Mode::Sync, set_times, Lane::Shared,
          {{"id", "string"}, {"startedAt", "string"}, {"endedAt", "string"}}, "Session"},
      {"cmd_set_session_office", Mode::Sync, set_office, Lane::Shared,
          {{"id", "string"}, {"officeId", "Opt<string>"}}, "Session"},
      {"cmd_delete_session_audio", Mode::Sync, delete_audio, Lane::Shared,
          {{"sessionId", "string"}}, "Session"},
      {"cmd_get_storage_usage", Mode::Sync, get_storage_usage, Lane::Shared, {}, "StorageUsage"},
      {"cmd_get_audio_retention_policy", Mode::Sync, get_audio_retention, Lane::Shared,
          {}, "AudioRetentionPolicy"},
      {"cmd_set_audio_retention_policy", Mode::Sync, set_audio_retention, Lane::Shared,
          {{"policy", "AudioRetentionPolicy"}}, "null"},
      {"cmd_get_transcript_retention_policy", Mode::Sync, get_transcript_retention, Lane::Shared,
          {}, "TranscriptRetentionPolicy"},
      {"cmd_set_transcript_retention_policy", Mode::Sync, set_transcript_retention, Lane::Shared,
          {{"policy", "TranscriptRetentionPolicy"}}, "null"},
      {"cmd_create_typed_session", Mode::Sync, create_typed, Lane::Shared,
          {
              {"patientId", "string"},
              {"text", "string"},
              {"sessionType", "SessionType"},
              {"sessionSetting", "SessionSetting"},
              {"startedAt", "string", Presence::Omittable},
              {"endedAt", "string", Presence::Omittable},
              {"officeId", "string", Presence::Omittable},
              {"cptCode", "Opt<string>"},
          },
          "Session"},
      {"cmd_import_transcript", Mode::Sync, import_transcript, Lane::Background,
          {{"patientId", "string"}, {"filePath", "string"}}, "Session"},
      {"cmd_dev_import_transcript", Mode::Sync, import_transcript, Lane::Background,
          {{"patientId", "string"}, {"filePath", "string"}}, "Session"},
      {"cmd_export_sessions_csv", Mode::Sync, export_csv, Lane::Background,
          {{"patientId", "string"}, {"filePath", "string"}, {"patientName", "string"}}, "null"},
      {"cmd_export_session_transcript", Mode::Sync, export_transcript, Lane::Background,
          {{"sessionId", "string"}, {"filePath", "string"}, {"patientName", "string"}}, "null"},
  };
}

}  // namespace tess
