/*
 * Reads and writes the note columns of the sessions table and moves a session through its
 * statuses: 'transcribed' to 'notes-ready' on a save, then 'finalized' and back. For typed and
 * generated notes the allowed statuses stand in the WHERE clause of the UPDATE itself, so check
 * and write cannot drift apart and zero changed rows is the refusal. Imported notes take a
 * separate path that goes straight to 'finalized' without a status condition. Alongside the text,
 * a JSON object of per-field provenance is kept, replaced or built anew depending on who wrote the
 * note. Failures come back as text in std::expected.
 */
#include "notes/note_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>

#include "sessions/sessions.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

// One message covers both cases because an UPDATE that changes no row cannot tell a missing id
// from a status outside its WHERE clause.
constexpr std::string_view kNoteNotEditable =
    "Session not found or not in a state that allows note editing";

// Maps one character, held as its UTF-8 bytes, to a single ASCII byte, so a replacement can only
// shorten the text.
struct QuoteReplacement {
  std::string_view from;
  char to;
};

// No entry is a prefix of another, so the first match is the only possible one and the order is
// free. A new entry must keep that, and the array size must be raised with it.
constexpr std::array<QuoteReplacement, 8> kQuoteReplacements = {{
    {"\u2018", '\''},
    {"\u2019", '\''},
    {"\u201C", '"'},
    {"\u201D", '"'},
    {"\u2032", '\''},
    {"\u2033", '"'},
    {"\u02BC", '\''},
    {"\u00B4", '\''},
}};

// The returned pointer refers into the caller's note and is valid only as long as that note. A
// column value outside the four cases gives nullptr, which callers have to check.
const std::string* column_text(const NoteSections& note, NoteColumn column) {
  switch (column) {
    case NoteColumn::Subjective:
      return &note.subjective;
    case NoteColumn::Objective:
      return &note.objective;
    case NoteColumn::Assessment:
      return &note.assessment;
    case NoteColumn::Plan:
      return &note.plan;
  }
  return nullptr;
}

// Expects the row layout built by pending_notes_sql: the session columns first, then the patient's
// name and note prompt at the two indexes after them. Changing either side means changing the
// other.
std::expected<PendingNoteSession, std::string> pending_from_row(const SqlStatement& row) {
  auto session = session_from_row(row);
  if (!session) return std::unexpected(std::move(session.error()));
  PendingNoteSession pending;
  // patient_id has to be copied here, before the session is moved into the result below.
  pending.patient = {session->patient_id, row.get<std::string>(kSessionColumnCount),
                     row.get<std::optional<std::string>>(kSessionColumnCount + 1)};
  pending.session = std::move(*session);
  return pending;
}

// The sessions that the pending list shows.
constexpr std::string_view kPendingFromWhere =
    "FROM sessions s\n"
    "INNER JOIN patients p ON p.id = s.patient_id\n"
    "WHERE s.status = 'transcribed' AND p.archived_at IS NULL";

// Derives its column list from SELECT_COLS so that the session columns stay in the order
// session_from_row reads. The leading "SELECT" and everything from the last "FROM sessions" are
// cut off, and the names left are qualified, since sessions and patients both have an id and a
// bare name would be ambiguous in the join. The text is built once, on the first call, and reused.
const std::string& pending_notes_sql() {
  static const std::string sql = [] {
    std::string_view cols = SELECT_COLS;
    cols.remove_prefix(std::string_view("SELECT").size());
    cols = cols.substr(0, cols.rfind("FROM sessions"));
    return fmt::format("SELECT {}, p.name, p.note_prompt\n{}\nORDER BY s.recorded_at DESC;",
                       fmt::join(qualify_column_list(cols), ", "), kPendingFromWhere);
  }();
  return sql;
}

}  // namespace

// Scans byte by byte: at each position a table entry is replaced whole, otherwise one byte is
// copied. Other multi-byte characters therefore pass through unchanged, and a match cannot start
// inside one, because each entry begins with a UTF-8 lead byte. For example, "it’s" is 6 bytes in
// and the 4 bytes "it's" out. The output is never longer than the input, so the one reservation is
// enough.
std::string normalize_typographic_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    for (const auto& r : kQuoteReplacements) {
      if (text.substr(pos).starts_with(r.from)) {
        out.push_back(r.to);
        pos += r.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[pos++]);
  }
  return out;
}

namespace {

// The outer optional says whether a row was found, the inner one whether its column is non-null.
// Both absences become nullopt, so a missing session is no error here; save_edited_session_notes
// finds it when its UPDATE changes no row.
std::expected<std::optional<std::string>, std::string> stored_field_meta(SqlConnection& c,
                                                                         std::string_view id) {
  static constexpr std::string_view kSql = R"sql(
SELECT note_field_meta FROM sessions WHERE id = ?1;)sql";
  auto row = c.query_row(kSql, [](const SqlStatement& r) {
    return r.get<std::optional<std::string>>(0);
  }, id);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(std::nullopt);
}

// The editor's save with its field meta; a null meta keeps the stored one.
std::expected<std::int64_t, std::string> write_edited_notes(
    SqlConnection& c, std::string_view id, const NoteSections& note, std::string_view note_format,
    std::string_view session_summary, const std::optional<std::string>& field_meta) {
  // The review stamp and the extraction cache are left alone: an editor's save keeps them.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET note_subjective = ?1, note_objective = ?2, note_assessment = ?3, note_plan = ?4,
    note_format = ?5, session_summary = ?6, status = 'notes-ready', updated_at = datetime('now'),
    note_field_meta = COALESCE(?8, note_field_meta)
WHERE id = ?7 AND status IN ('transcribed', 'notes-ready');)sql";
  // Arguments bind by position to ?1 through ?8, so id stays seventh and field_meta eighth
  // although ?8 comes first in the SQL. Only prose goes through quote normalization; the format
  // name and the JSON are bound as given. The result is the number of changed rows, 0 when the id
  // or the status does not match.
  return c.execute(kSql, normalize_typographic_quotes(note.subjective),
                   normalize_typographic_quotes(note.objective),
                   normalize_typographic_quotes(note.assessment),
                   normalize_typographic_quotes(note.plan), note_format,
                   normalize_typographic_quotes(session_summary), id, field_meta);
}

}  // namespace

// Reads the stored provenance, lets the callback work out the new one from it, and writes text and
// provenance in one transaction, so the two always belong together. The callback gets nullopt when
// nothing is stored, and may return nullopt to leave the column as it is. It runs while the
// transaction is open, before the session's status has been checked, so a call to it does not mean
// that the save will succeed.
std::expected<Session, std::string> save_edited_session_notes(AppDb& db, std::string_view id,
                                                              const NoteSections& note,
                                                              std::string_view note_format,
                                                              std::string_view session_summary,
                                                              const EditedFieldMeta& field_meta) {
  return db.with([&](SqlConnection& c) -> std::expected<Session, std::string> {
    auto tx = SqlTransaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stored = stored_field_meta(c, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The view borrows from stored, which outlives the callback; the callback must not keep it
    // after returning.
    std::optional<std::string_view> stored_view;
    if (*stored) stored_view = **stored;
    auto changed =
        write_edited_notes(c, id, note, note_format, session_summary, field_meta(stored_view));
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(std::string(kNoteNotEditable));
    // Read inside the transaction, so the returned session is the row just written, with its new
    // status and updated_at. A failed read returns before the commit.
    auto session = read_session(c, id);
    if (!session) return session;
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return session;
  });
}

std::expected<Session, std::string> save_session_notes(AppDb& db, std::string_view id,
                                                       const NoteSections& note,
                                                       std::string_view note_format,
                                                       std::string_view session_summary) {
  return save_edited_session_notes(db, id, note, note_format, session_summary,
                                   [](std::optional<std::string_view>) {
                                     // Nullopt binds as NULL, and the COALESCE in
                                     // write_edited_notes then keeps the stored provenance.
                                     return std::optional<std::string>();
                                   });
}

// Differs from an editor's save in two ways: the provenance is replaced outright, so the caller
// must pass the complete object and not just the changed fields, and the review stamp is cleared,
// because a review of the earlier text says nothing about the new one. A finalized session is
// refused and has to be unfinalized first.
std::expected<Session, std::string> save_generated_note(AppDb& db, std::string_view id,
                                                        const GeneratedNote& note) {
  // One statement, so a failure anywhere in it leaves the earlier note whole; the extraction
  // cache is left for the next read to refresh.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET note_subjective = ?1, note_objective = ?2, note_assessment = ?3, note_plan = ?4,
    note_format = ?5, session_summary = ?6, status = 'notes-ready', updated_at = datetime('now'),
    note_pipeline = ?8, note_gen_stats = ?9, note_field_meta = ?10, note_reviewed_at = NULL
WHERE id = ?7 AND status IN ('transcribed', 'notes-ready');)sql";
  const NoteSections& s = note.sections;
  // The values bind in the order ?1 to ?10: id is seventh, and the pipeline, statistics and
  // provenance follow it although the SQL names them before ?7.
  return write_and_read_back(
      db, id, kSql, kNoteNotEditable, normalize_typographic_quotes(s.subjective),
      normalize_typographic_quotes(s.objective), normalize_typographic_quotes(s.assessment),
      normalize_typographic_quotes(s.plan), note.note_format,
      normalize_typographic_quotes(note.session_summary), id, note.note_pipeline,
      note.note_gen_stats, note.note_field_meta);
}

// Accepts only 'notes-ready', so finalizing a second time is refused. The review stamp is neither
// required nor changed.
std::expected<Session, std::string> finalize_session_notes(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET status = 'finalized', updated_at = datetime('now')
WHERE id = ?1 AND status = 'notes-ready';)sql";
  return write_and_read_back(db, id, kSql, "Session not found or notes not ready to finalize", id);
}

// Back in 'notes-ready', the session again accepts editor saves and generated notes, which both
// refuse 'finalized'. Text, provenance and review stamp stay as they were.
std::expected<Session, std::string> unfinalize_session_notes(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET status = 'notes-ready', updated_at = datetime('now')
WHERE id = ?1 AND status = 'finalized';)sql";
  return write_and_read_back(db, id, kSql, "Session not found or not finalized", id);
}

// The IS NULL condition keeps the time of the first review: a repeated call changes no row and
// leaves updated_at alone as well. That is a normal outcome, so no refusal text is passed.
std::expected<Session, std::string> mark_note_reviewed(AppDb& db, std::string_view id) {
  // The missing row shows as the read-back's own no-rows error.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET note_reviewed_at = datetime('now'), updated_at = datetime('now')
WHERE id = ?1 AND note_reviewed_at IS NULL AND status IN ('notes-ready', 'finalized');)sql";
  return write_and_read_back(db, id, kSql, "", id);
}

// Has no status condition and leaves the status alone, so the extractions can be stored while the
// session is still 'transcribed', before any note is saved.
std::expected<void, std::string> set_note_extractions(AppDb& db, std::string_view id,
                                                      std::string_view note_extractions) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET note_extractions = ?2, updated_at = datetime('now') WHERE id = ?1;)sql";
  return write_only(db, kSql, id, note_extractions);
}

// Builds an object keyed by field id, with an entry for each field that has a column and non-blank
// text. With a filled subjective and a plan of spaces only, the subjective field gets {"source":
// "imported", "at": at_seconds} and the plan field gets nothing. The source value matters later:
// "imported" counts as written by the clinician, as "edited" does.
std::string imported_field_meta(const NoteTemplateShape& note_template, const NoteSections& note,
                                std::int64_t at_seconds) {
  Json meta = Json::object();
  for (const auto& field : note_template.fields) {
    if (!field.column) continue;
    const std::string* text = column_text(note, *field.column);
    if (text == nullptr || trim_whitespace(*text).empty()) continue;
    Json entry = Json::object();
    entry["source"] = "imported";
    entry["at"] = at_seconds;
    meta[field.id] = std::move(entry);
  }
  return dump_json(meta);
}

namespace {

// The UPDATE that makes a row the finalized, reviewed session of an imported note, on a
// connection the caller holds. `stored_recorded_at` is already in the zero-padded stored form.
std::expected<void, std::string> store_imported_note(SqlConnection& c, std::string_view id,
                                                     const NoteTemplateShape& note_template,
                                                     const NoteSections& note,
                                                     std::string_view stored_recorded_at) {
  // Whole seconds since the Unix epoch, the unit of "at" in the provenance, unlike the datetime
  // text in the table's own time columns.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string meta = imported_field_meta(note_template, note, now);
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET status = 'finalized', source = 'imported-note', note_format = ?7, note_pipeline = 'imported',
    note_field_meta = ?8, note_subjective = ?1, note_objective = ?2, note_assessment = ?3,
    note_plan = ?4, recorded_at = ?5, updated_at = datetime('now'),
    note_reviewed_at = datetime('now')
WHERE id = ?6;)sql";
  // Bound by position: the id is ?6, and the template's id goes to ?7 as the note format.
  auto changed = c.execute(kSql, note.subjective, note.objective, note.assessment, note.plan,
                           stored_recorded_at, id, note_template.id, meta);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// The note's date arrives as text; stored unpadded it would sort out of time order.
std::expected<std::string, std::string> stored_note_time(std::string_view recorded_at) {
  auto stored = canonical_session_time(recorded_at);
  if (!stored) return std::unexpected(fmt::format("Not a valid timestamp: {}", recorded_at));
  return std::move(*stored);
}

}  // namespace

// The date is converted before the database is touched, so an invalid one leaves the session as it
// was.
std::expected<void, std::string> finalize_imported_note(AppDb& db, std::string_view id,
                                                        const NoteTemplateShape& note_template,
                                                        const NoteSections& note,
                                                        std::string_view recorded_at) {
  auto stored_recorded_at = stored_note_time(recorded_at);
  if (!stored_recorded_at) return std::unexpected(std::move(stored_recorded_at.error()));
  return db.with([&](SqlConnection& c) {
    return store_imported_note(c, id, note_template, note, *stored_recorded_at);
  });
}

// Checks the date first, so an invalid one creates no session. The note is then stored through the
// callback, on the connection and with the id that create_session_with hands it.
std::expected<Session, std::string> create_imported_note_session(
    AppDb& db, const NewSession& fields, const NoteTemplateShape& note_template,
    const NoteSections& note, std::string_view recorded_at) {
  auto stored_recorded_at = stored_note_time(recorded_at);
  if (!stored_recorded_at) return std::unexpected(std::move(stored_recorded_at.error()));
  return create_session_with(db, fields, [&](SqlConnection& c, std::string_view id) {
    return store_imported_note(c, id, note_template, note, *stored_recorded_at);
  });
}

// Absent optional values are written as explicit nulls, so the interface finds the same keys in
// every object.
Json pending_note_session_to_json(const PendingNoteSession& pending) {
  Json patient = Json::object();
  patient["id"] = pending.patient.id;
  patient["name"] = pending.patient.name;
  patient["note_prompt"] =
      pending.patient.note_prompt ? Json(*pending.patient.note_prompt) : Json(nullptr);
  Json out = Json::object();
  out["session"] = session_to_json(pending.session);
  out["patient"] = std::move(patient);
  out["queue_status"] = pending.queue_status ? Json(*pending.queue_status) : Json(nullptr);
  return out;
}

// Keeps the query's order, newest recording first. Sessions of archived patients are left out by
// the query itself.
std::expected<std::vector<PendingNoteSession>, std::string> list_pending_note_sessions(AppDb& db) {
  return db.with(
      [&](SqlConnection& c) -> std::expected<std::vector<PendingNoteSession>, std::string> {
        auto rows = c.query_map(pending_notes_sql(), pending_from_row);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<PendingNoteSession> pending;
        pending.reserve(rows->size());
        for (auto& row : *rows) {
          // Each row carries its own result; a single unreadable row fails the whole list instead
          // of silently dropping a session from it.
          if (!row) return std::unexpected(std::move(row.error()));
          pending.push_back(std::move(*row));
        }
        return pending;
      });
}

}  // namespace tess
