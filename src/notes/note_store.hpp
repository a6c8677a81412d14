// The note columns of a session row: the saves, finalizing, the generation's records, the
// imported notes and the list of sessions that wait for a note. Each write that answers a
// session reads the row back under the same hold of the AppDb lock, as the session writes do.
// Two note operations stay in the sessions module for callers beneath this one: the review
// stamp of a note's first opening (a sessions command) and the count of generated notes (the
// telemetry).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "domain/session.hpp"
#include "sessions/sessions.hpp"

namespace tess {

// The texts of the four note columns.
struct NoteSections {
  std::string subjective;
  std::string objective;
  std::string assessment;
  std::string plan;
};

// 'transcribed' or 'notes-ready' -> 'notes-ready'; typographic quotes in the texts become plain.
std::expected<Session, std::string> save_session_notes(AppDb& db, std::string_view id,
                                                       const NoteSections& note,
                                                       std::string_view note_format,
                                                       std::string_view session_summary);
// An editor's save of the fields it changed: `field_meta`, given the stored field meta, answers
// the new one (none leaves it). The sections and the meta are written together or not at all.
using EditedFieldMeta =
    std::function<std::optional<std::string>(std::optional<std::string_view> stored)>;
std::expected<Session, std::string> save_edited_session_notes(AppDb& db, std::string_view id,
                                                              const NoteSections& note,
                                                              std::string_view note_format,
                                                              std::string_view session_summary,
                                                              const EditedFieldMeta& field_meta);

// What a generation run stores beside the sections: how the note was made and where each field
// came from.
struct GeneratedNote {
  NoteSections sections;
  std::string note_format;
  std::string session_summary;
  std::string note_pipeline;
  std::string note_gen_stats;
  std::string note_field_meta;
};
// A generated note saved whole, in one statement: the sections, the recap, 'notes-ready', the
// provenance, the field meta and a cleared review stamp (a new note shows as not yet opened).
// When any of it cannot be written the earlier note stays as it was.
std::expected<Session, std::string> save_generated_note(AppDb& db, std::string_view id,
                                                        const GeneratedNote& note);

std::expected<Session, std::string> finalize_session_notes(AppDb& db, std::string_view id);
std::expected<Session, std::string> unfinalize_session_notes(AppDb& db, std::string_view id);
// Stamps the first opening of a note; later calls and sessions without a note change nothing.
std::expected<Session, std::string> mark_note_reviewed(AppDb& db, std::string_view id);
std::expected<void, std::string> set_note_extractions(AppDb& db, std::string_view id,
                                                      std::string_view note_extractions);

// What an imported note needs of its template: the id and, in order, each field's id and the
// note column that holds its text (none for other fields).
enum class NoteColumn { Subjective, Objective, Assessment, Plan };
struct NoteTemplateField {
  std::string id;
  std::optional<NoteColumn> column;
};
struct NoteTemplateShape {
  std::string id;
  std::vector<NoteTemplateField> fields;
};

// {field id: {"source": "imported", "at": at_seconds}} for every field whose text is not blank,
// in template order, as compact text.
std::string imported_field_meta(const NoteTemplateShape& note_template, const NoteSections& note,
                                std::int64_t at_seconds);
// Stores an imported note as finalized and reviewed. `note_template` is the template that the
// note's format resolves to; `recorded_at` is a stored-form time, stored zero-padded
// ("Not a valid timestamp: {}" when it is not a real date and time).
std::expected<void, std::string> finalize_imported_note(AppDb& db, std::string_view id,
                                                        const NoteTemplateShape& note_template,
                                                        const NoteSections& note,
                                                        std::string_view recorded_at);

// A new session of `fields` holding the imported note, finalized and reviewed, written in one
// transaction with its creation.
std::expected<Session, std::string> create_imported_note_session(
    AppDb& db, const NewSession& fields, const NoteTemplateShape& note_template,
    const NoteSections& note, std::string_view recorded_at);

struct PendingNotePatient {
  std::string id;
  std::string name;
  std::optional<std::string> note_prompt;
};

// A session that waits for a note; `queue_status` ("running", "queued") is the note queue's.
struct PendingNoteSession {
  Session session;
  PendingNotePatient patient;
  std::optional<std::string> queue_status;
};

Json pending_note_session_to_json(const PendingNoteSession& pending);

// 'transcribed' sessions of patients that are not archived, newest recorded_at first.
std::expected<std::vector<PendingNoteSession>, std::string> list_pending_note_sessions(AppDb& db);

// Curly quotes, primes, the modifier apostrophe and the acute accent become ' and ".
std::string normalize_typographic_quotes(std::string_view text);

}  // namespace tess
