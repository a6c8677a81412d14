// The two commands of the note import: the preview that proposes the session date, and the
// import that stores the note as a finalized session.
#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "lib/user_files.hpp"
#include "note_import/note_import.hpp"
#include "notes/case_overview.hpp"
#include "notes/note_store.hpp"
#include "sessions/sessions.hpp"
#include "util/calendar.hpp"

namespace tess {
namespace {

std::optional<NoteColumn> column_of(FieldRole role) {
  switch (role) {
    case FieldRole::Subjective:
      return NoteColumn::Subjective;
    case FieldRole::Objective:
      return NoteColumn::Objective;
    case FieldRole::Assessment:
      return NoteColumn::Assessment;
    case FieldRole::Plan:
      return NoteColumn::Plan;
    case FieldRole::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

NoteTemplateShape shape_of(const NoteTemplate& t) {
  NoteTemplateShape shape{t.id, {}};
  for (const auto& f : t.fields) shape.fields.push_back({f.id, column_of(f.role)});
  return shape;
}

CommandResult preview(CallContext& c) {
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  // Only a file that the open dialog returned; the import after the preview uses the grant.
  TESS_CHECK(check_dialog_grant(c.app(), DialogKind::Open, file_path));
  auto text = extract_import_text(c.app().folders(), file_path, c.stop());
  if (!text) return std::unexpected(std::move(text.error()));
  return text->date ? Json(*text->date) : Json(nullptr);
}

CommandResult import_note(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(recorded_date, c.required<std::string>("recordedDate"));
  TESS_TRY(started_at, c.optional<std::string>("startedAt"));
  TESS_TRY(ended_at, c.optional<std::string>("endedAt"));
  TESS_TRY(db, c.state<AppDb>("db"));
  if (auto date = read_session_date(recorded_date); !date) {
    return std::unexpected(std::move(date.error()));
  }
  // A failed import may be retried with the same file: the grant is spent only by a success.
  TESS_TRY(session, with_dialog_grant(c.app(), DialogKind::Open, file_path, [&] {
             return import_note_file(c.app(), *db,
                                     {.patient_id = patient_id,
                                      .file_path = file_path,
                                      .recorded_date = recorded_date,
                                      .started_at = started_at,
                                      .ended_at = ended_at,
                                      .stop = c.stop()});
           }));
  return session_to_json(session);
}

}  // namespace

std::expected<Session, std::string> import_note_file(AppHandle& app, AppDb& db,
                                                     const NoteImportRequest& request) {
  if (auto date = read_session_date(request.recorded_date); !date) {
    return std::unexpected(std::move(date.error()));
  }
  if (request.started_at.has_value() != request.ended_at.has_value()) {
    return std::unexpected(std::string(kBothSessionTimesText));
  }
  // Times that do not make a session refuse the import before anything is stored, rather than
  // leaving the session at noon of its date without the times the user entered.
  if (request.started_at) {
    if (auto times = stored_session_times({*request.started_at, *request.ended_at}); !times) {
      return std::unexpected(std::move(times.error()));
    }
  }
  const std::string recorded_at = request.recorded_date + " 12:00:00";
  auto extracted = extract_import_text(app.folders(), request.file_path, request.stop);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  ParsedImport parsed = parse_imported_note(extracted->text);
  if (!parsed.found) {
    parsed.subjective.clear();
    parsed.objective.clear();
    parsed.plan.clear();
    parsed.assessment = extracted->text;
  }
  const NoteTemplate& note_template = template_by_id(parsed.note_format);
  const NoteSections note{parsed.subjective, parsed.objective, parsed.assessment, parsed.plan};
  auto created = create_imported_note_session(db,
                                              NewSession{.patient_id = request.patient_id,
                                                         .session_type = "individual",
                                                         .num_speakers = 2,
                                                         .session_setting = "in-person",
                                                         .source = "imported-note"},
                                              shape_of(note_template), note, recorded_at);
  if (!created) return std::unexpected(std::move(created.error()));
  if (request.started_at && request.ended_at) {
    // Checked above; a write that still fails leaves the session on noon of its date rather
    // than losing the imported note.
    if (auto timed = set_session_times(db, created->id, *request.started_at, *request.ended_at);
        !timed) {
      log::warn("app_lib::note_import", "Imported note kept at noon of its date: {}", timed.error());
    }
  }
  auto loaded = load_session(db, created->id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string("Session disappeared during import"));
  // The overview learns of the imported note in the background; the import does not wait for
  // it, and the interface hears of its start before it hears of the session.
  if (auto* runner = app.state().get<CaseOverviewRunner>()) {
    start_case_overview_after_import(*runner, app, request.patient_id);
  }
  Json payload = Json::object();
  payload["session"] = session_to_json(**loaded);
  (void)app.emit("session-imported", payload);
  return std::move(**loaded);
}

std::vector<CommandSpec> note_import_commands() {
  return {
      {"cmd_preview_note_import", Mode::Async, preview, Lane::Background,
          {{"filePath", "string"}}, "string | null"},
      {"cmd_import_ehr_note", Mode::Sync, import_note, Lane::Background,
          {
              {"patientId", "string"},
              {"filePath", "string"},
              {"recordedDate", "string"},
              {"startedAt", "string", Presence::Omittable},
              {"endedAt", "string", Presence::Omittable},
          },
          "Session"},
  };
}

}  // namespace tess
