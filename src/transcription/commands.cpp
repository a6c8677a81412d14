// The transcription commands: the jobs, the speech-model catalog and files, the download.
#include "db/db.hpp"
#include "lib/dispatcher.hpp"
#include "platform/machine.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

// Answers the interface's transcription commands: each handler reads its arguments from the call
// context, leaves the work to the transcription or platform functions and turns the outcome into
// JSON. Handlers that only start or change something answer null. The table at the end ties each
// handler to its command name, mode, lane, arguments and result type, so a handler and its row
// must change together.
template <typename T>
Json rows(const std::vector<T>& items) {
  // Made an array from the start, so that an empty list reaches the interface as [] and not as
  // null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// The answer does not carry the transcript; that reaches the interface with the
// "transcription-done" event from finish.cpp.
CommandResult transcribe_session(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  (void)db;
  TESS_CHECK(start_transcription_job(session_id, c.app(), false));
  return Json(nullptr);
}

// The note comes after the transcript is stored: hand_to_notes in finish.cpp takes the session's
// id off its list and only then queues the note.
CommandResult transcribe_and_generate_notes(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  (void)db;
  TESS_CHECK(transcribe_and_generate(session_id, c.app()));
  return Json(nullptr);
}

CommandResult retranscribe_split_session(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  (void)db;
  // The same `true` that after_store passes for its automatic refinement. A refinement keeps the
  // stored transcript when the new one is much shorter: against 200 old words, 119 new ones are
  // refused and 120 are accepted.
  TESS_CHECK(start_transcription_job(session_id, c.app(), true));
  return Json(nullptr);
}

CommandResult catalog(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(items, whisper_catalog(c.app(), *db));
  return rows(items);
}

CommandResult list_models(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(models, list_whisper_models(c.app(), *db));
  return rows(models);
}

CommandResult set_active_model(CallContext& c) {
  TESS_TRY(path, c.required<std::string>("path"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(set_active_whisper_model(c.app(), *db, path));
  return Json(nullptr);
}

CommandResult delete_model(CallContext& c) {
  TESS_TRY(path, c.required<std::string>("path"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(delete_whisper_model(c.app(), *db, path));
  return Json(nullptr);
}

CommandResult download_model(CallContext& c) {
  TESS_TRY(name, c.required<std::string>("name"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // The call's stop token goes along so that a long download can be told to end early.
  TESS_TRY(item, download_whisper_model(c.app(), *db, name, c.stop()));
  return item.to_json();
}

// The free space where the models are downloaded to (the app-data folder while the models
// folder does not exist yet).
CommandResult disk_space(CallContext& c) {
  TESS_TRY(data, c.app().app_data_dir());
  std::filesystem::path folder = data / "models";
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as absent and the app-data folder
  // is measured instead of an exception being thrown.
  if (!std::filesystem::is_directory(folder, ec)) folder = data;
  TESS_TRY(free, free_disk_bytes(folder));
  return Json(free);
}

}  // namespace

// The argument names here must match the keys the handlers ask for, such as "sessionId". The
// download alone is Async and on the Background lane, as it waits on the network; the others are
// Sync on the Shared lane.
std::vector<CommandSpec> transcription_commands() {
  return {
      {"cmd_transcribe_session", Mode::Sync, transcribe_session, Lane::Shared,
          {{"sessionId", "string"}}, "null"},
      {"cmd_transcribe_and_generate", Mode::Sync, transcribe_and_generate_notes, Lane::Shared,
          {{"sessionId", "string"}}, "null"},
      {"cmd_retranscribe_split_session", Mode::Sync, retranscribe_split_session, Lane::Shared,
          {{"sessionId", "string"}}, "null"},
      {"cmd_whisper_catalog", Mode::Sync, catalog, Lane::Shared, {}, "WhisperModelEntry[]"},
      {"cmd_list_whisper_models", Mode::Sync, list_models, Lane::Shared,
          {}, "InstalledWhisperModel[]"},
      {"cmd_set_active_whisper_model", Mode::Sync, set_active_model, Lane::Shared,
          {{"path", "string"}}, "null"},
      {"cmd_delete_whisper_model", Mode::Sync, delete_model, Lane::Shared,
          {{"path", "string"}}, "null"},
      {"cmd_download_whisper_model", Mode::Async, download_model, Lane::Background,
          {{"name", "string"}}, "WhisperModelEntry"},
      {"cmd_free_disk_space", Mode::Sync, disk_space, Lane::Shared, {}, "number | null"},
  };
}

}  // namespace tess
