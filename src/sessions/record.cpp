/*
 * Turns a row of the sessions table into a Session and a Session into the JSON that commands and
 * events carry. Reading goes through one SELECT whose column order session_from_row depends on. On
 * the way the stored times gain a "Z", and values the table does not hold, such as a derived end
 * time or the unreviewed flag, are worked out. The JSON functions then only copy fields, so a rule
 * about a value belongs in the row reader.
 */
#include <fmt/format.h>

#include "db/column_read.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "util/json.hpp"

namespace tess {

// Text that already ends in "Z" is returned as it is, so applying this twice does no harm. Empty
// text becomes "Z".
std::string ensure_utc_suffix(std::string_view text) {
  if (text.ends_with('Z')) return std::string(text);
  return std::string(text) + "Z";
}

// Expects the raw stored time without "Z", because stored_time_seconds refuses trailing
// characters. "2024-03-01 23:59:30" with 45 seconds gives "2024-03-02 00:00:15Z".
std::optional<std::string> derive_ended_at(std::string_view recorded_at,
                                           std::optional<std::int64_t> duration_sec) {
  if (!duration_sec) return std::nullopt;
  auto start = sessions_detail::stored_time_seconds(recorded_at);
  if (!start) return std::nullopt;
  std::int64_t end = 0;
  // The duration is whatever the row holds, and signed overflow would be undefined behaviour, so
  // an extreme value gives no end time instead.
  if (__builtin_add_overflow(*start, *duration_sec, &end)) return std::nullopt;
  auto text = sessions_detail::format_stored_time(end);
  if (!text) return std::nullopt;
  return *text + "Z";
}

bool has_note_status(std::string_view status) {
  const auto value = session_status_from(status);
  return value == SessionStatus::NotesReady || value == SessionStatus::Finalized;
}

std::expected<Session, std::string> session_from_row(const SqlStatement& row) {
  // Columns count from zero, so the column count is also the index of the first missing one: a row
  // of 34 columns reports index 34.
  if (row.column_count() < kSessionColumnCount) {
    return std::unexpected(fmt::format("Invalid column index: {}", row.column_count()));
  }
  using OptText = std::optional<std::string>;
  Session s;
  std::string stored_recorded_at;
  OptText turns, started, ended, reviewed;
  column_read::Sequence columns(row);
  // Columns are read by position, so this chain must keep the order of SELECT_COLS. A new column
  // needs its place in both and a matching kSessionColumnCount.
  columns.next(s.id).next(s.patient_id).next(stored_recorded_at).next(s.duration_sec);
  columns.next(s.audio_path).next(s.sample_rate).next(s.transcript).next(s.status);
  columns.next(s.note_subjective).next(s.note_objective).next(s.note_assessment).next(s.note_plan);
  columns.next(s.created_at).next(s.updated_at).next(s.note_format).next(s.diagnosis_code);
  columns.next(s.diagnosis_label).next(s.note_extractions).next(s.session_summary);
  columns.next(s.session_type).next(s.num_speakers).next(s.session_setting).next(turns);
  columns.next(s.audio_layout).next(s.source).next(started).next(ended).next(reviewed);
  columns.next(s.office_id).next(s.cpt_code).next(s.far_end_lost_at_sec).next(s.note_pipeline);
  columns.next(s.note_gen_stats).next(s.note_facts).next(s.note_field_meta);
  // Read errors surface only here, so nothing may use the fields before this check.
  if (auto read = columns.done(); !read) return std::unexpected(std::move(read.error()));

  s.recorded_at = ensure_utc_suffix(stored_recorded_at);
  s.created_at = ensure_utc_suffix(s.created_at);
  s.updated_at = ensure_utc_suffix(s.updated_at);
  // A malformed list never fails the read: the session keeps its flat transcript.
  if (turns) s.transcript_turns = parse_stored_turns(*turns);
  // Only a stored start makes the times explicit; a stored end alone does not.
  s.times_explicit = started.has_value();
  s.started_at = ensure_utc_suffix(started ? *started : stored_recorded_at);
  // Passes the stored text, not s.recorded_at, whose added "Z" would make the derivation fail.
  s.ended_at =
      ended ? ensure_utc_suffix(*ended) : derive_ended_at(stored_recorded_at, s.duration_sec);
  // Only a session whose status implies a note can be unreviewed, so a merely recorded one is
  // false even without a review time.
  s.note_unreviewed = has_note_status(s.status) && !reviewed;
  if (reviewed) s.note_reviewed_at = ensure_utc_suffix(*reviewed);
  return s;
}

Json session_to_json(const Session& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["patient_id"] = s.patient_id;
  out["recorded_at"] = s.recorded_at;
  out["duration_sec"] = optional_json(s.duration_sec);
  out["audio_path"] = optional_json(s.audio_path);
  out["sample_rate"] = optional_json(s.sample_rate);
  out["transcript"] = optional_json(s.transcript);
  out["status"] = s.status;
  out["note_subjective"] = optional_json(s.note_subjective);
  out["note_objective"] = optional_json(s.note_objective);
  out["note_assessment"] = optional_json(s.note_assessment);
  out["note_plan"] = optional_json(s.note_plan);
  out["created_at"] = s.created_at;
  out["updated_at"] = s.updated_at;
  out["note_format"] = s.note_format;
  out["diagnosis_code"] = optional_json(s.diagnosis_code);
  out["diagnosis_label"] = optional_json(s.diagnosis_label);
  out["note_extractions"] = optional_json(s.note_extractions);
  out["session_summary"] = optional_json(s.session_summary);
  out["session_type"] = s.session_type;
  out["num_speakers"] = s.num_speakers;
  out["session_setting"] = s.session_setting;
  // Without parsed turns the key is still present, as null, and the flat transcript remains beside
  // it.
  out["transcript_turns"] = s.transcript_turns ? turns_to_json(*s.transcript_turns) : Json(nullptr);
  out["audio_layout"] = s.audio_layout;
  out["source"] = s.source;
  out["started_at"] = optional_json(s.started_at);
  out["ended_at"] = optional_json(s.ended_at);
  out["times_explicit"] = s.times_explicit;
  out["note_reviewed_at"] = optional_json(s.note_reviewed_at);
  out["note_unreviewed"] = s.note_unreviewed;
  out["office_id"] = optional_json(s.office_id);
  out["cpt_code"] = optional_json(s.cpt_code);
  out["far_end_lost_at_sec"] = optional_json(s.far_end_lost_at_sec);
  out["note_pipeline"] = optional_json(s.note_pipeline);
  out["note_gen_stats"] = optional_json(s.note_gen_stats);
  out["note_facts"] = optional_json(s.note_facts);
  out["note_field_meta"] = optional_json(s.note_field_meta);
  return out;
}

std::string session_json(const Session& session) {
  return dump_json(session_to_json(session));
}

// Wraps the session under a "session" key; the session-imported event sends this shape.
Json session_payload(const Session& session) {
  Json out = Json::object();
  out["session"] = session_to_json(session);
  return out;
}

namespace sessions_detail {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& select_session_by_id_sql() {
  static const std::string sql = std::string(SELECT_COLS) + " WHERE id = ?1;";
  return sql;
}

}  // namespace sessions_detail

std::expected<Session, std::string> read_session(SqlConnection& connection, std::string_view id) {
  auto row =
      connection.query_row(sessions_detail::select_session_by_id_sql(), session_from_row, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result tells whether the query worked, the inner one whether a row was found. An
  // unknown id therefore becomes the kNoRows error, and the last line unwraps both.
  if (!*row) return std::unexpected(std::string(kNoRows));
  return std::move(**row);
}

}  // namespace tess
