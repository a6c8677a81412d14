// The two commands of the note import: the preview that proposes the session date, and the
// import that stores the note as a finalized session.
#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/user_files.hpp"
#include "note_import/note_import.hpp"
#include "notes/case_overview.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

constexpr std::string_view kInvalidDate = "Invalid session date (expected YYYY-MM-DD).";

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Three decimal numbers joined by "-": a year 1900..2200, a month 1..12 and a day 1..31. A day
// past the end of its month is refused later, by the stored time's own check.
bool plausible_session_date(std::string_view date) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dash = date.find('-', pos);
    parts.push_back(date.substr(pos, dash == std::string_view::npos ? dash : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (parts.size() != 3 || !std::ranges::all_of(parts, all_digits)) return false;
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.size() > 9; })) return false;
  const int year = std::stoi(std::string(parts[0]));
  const int month = std::stoi(std::string(parts[1]));
  const int day = std::stoi(std::string(parts[2]));
  return year >= 1900 && year <= 2200 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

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
  auto text = extract_import_text(c.app().folders(), file_path);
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
  if (!plausible_session_date(recorded_date)) return std::unexpected(std::string(kInvalidDate));
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Open, file_path));
  auto session = import_note_file(c.app(), *db,
                                  {.patient_id = patient_id,
                                   .file_path = file_path,
                                   .recorded_date = recorded_date,
                                   .started_at = started_at,
                                   .ended_at = ended_at});
  if (!session) return std::unexpected(std::move(session.error()));
  return session_to_json(*session);
}

}  // namespace

std::expected<Session, std::string> import_note_file(AppHandle& app, AppDb& db,
                                                     const NoteImportRequest& request) {
  if (!plausible_session_date(request.recorded_date)) {
    return std::unexpected(std::string(kInvalidDate));
  }
  const std::string recorded_at = request.recorded_date + " 12:00:00";
  auto extracted = extract_import_text(app.folders(), request.file_path);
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
    // The interface refuses times that do not make a session; one that still fails here
    // leaves the session on noon of its date rather than losing the imported note.
    (void)set_session_times(db, created->id, *request.started_at, *request.ended_at);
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
      {"cmd_preview_note_import", Mode::Async, preview, Lane::Background},
      {"cmd_import_ehr_note", Mode::Sync, import_note, Lane::Background},
  };
}

}  // namespace tess
