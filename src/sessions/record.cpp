#include <fmt/format.h>

#include <array>
#include <limits>

#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

// What each column of SELECT_COLS holds, by position.
enum class Kind { Text, OptText, Int, OptInt };

constexpr std::array<Kind, kSessionColumnCount> kColumnKinds = {
    Kind::Text,    Kind::Text,    Kind::Text,    Kind::OptInt,  Kind::OptText,  // 0-4
    Kind::OptInt,  Kind::OptText, Kind::Text,    Kind::OptText, Kind::OptText,  // 5-9
    Kind::OptText, Kind::OptText, Kind::Text,    Kind::Text,    Kind::Text,     // 10-14
    Kind::OptText, Kind::OptText, Kind::OptText, Kind::OptText, Kind::Text,     // 15-19
    Kind::Int,     Kind::Text,    Kind::OptText, Kind::Text,    Kind::Text,     // 20-24
    Kind::OptText, Kind::OptText, Kind::OptText, Kind::OptText, Kind::OptText,  // 25-29
    Kind::OptInt,  Kind::OptText, Kind::OptText, Kind::OptText, Kind::OptText,  // 30-34
};

std::string_view type_name(SqlType type) {
  switch (type) {
    case SqlType::Integer: return "Integer";
    case SqlType::Real: return "Real";
    case SqlType::Text: return "Text";
    case SqlType::Blob: return "Blob";
    case SqlType::Null: return "Null";
  }
  return "Null";
}

bool fits(Kind kind, SqlType type) {
  switch (kind) {
    case Kind::Text: return type == SqlType::Text;
    case Kind::OptText: return type == SqlType::Text || type == SqlType::Null;
    case Kind::Int: return type == SqlType::Integer;
    case Kind::OptInt: return type == SqlType::Integer || type == SqlType::Null;
  }
  return false;
}

// The conversion error of the first column whose value does not hold its kind.
std::expected<void, std::string> check_column_kinds(const SqlStatement& row) {
  if (row.column_count() < kSessionColumnCount) {
    return std::unexpected(fmt::format("Invalid column index: {}", row.column_count()));
  }
  for (int i = 0; i < kSessionColumnCount; ++i) {
    SqlType type = row.column_type(i);
    if (!fits(kColumnKinds[static_cast<std::size_t>(i)], type)) {
      return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         type_name(type), i, row.column_name(i)));
    }
  }
  return {};
}

std::optional<std::string> with_suffix(std::optional<std::string> text) {
  if (text) return ensure_utc_suffix(*text);
  return text;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string ensure_utc_suffix(std::string_view text) {
  if (text.ends_with('Z')) return std::string(text);
  return std::string(text) + "Z";
}

std::optional<std::string> derive_ended_at(std::string_view recorded_at,
                                           std::optional<std::int64_t> duration_sec) {
  if (!duration_sec) return std::nullopt;
  auto start = sessions_detail::stored_time_seconds(recorded_at);
  if (!start) return std::nullopt;
  std::int64_t end = 0;
  if (__builtin_add_overflow(*start, *duration_sec, &end)) return std::nullopt;
  auto text = sessions_detail::format_stored_time(end);
  if (!text) return std::nullopt;
  return *text + "Z";
}

bool has_note_status(std::string_view status) {
  return status == "notes-ready" || status == "finalized";
}

std::expected<Session, std::string> session_from_row(const SqlStatement& row) {
  if (auto checked = check_column_kinds(row); !checked) return std::unexpected(checked.error());
  using OptText = std::optional<std::string>;
  using OptInt = std::optional<std::int64_t>;
  Session s;
  s.id = row.get<std::string>(0);
  s.patient_id = row.get<std::string>(1);
  std::string stored_recorded_at = row.get<std::string>(2);
  s.recorded_at = ensure_utc_suffix(stored_recorded_at);
  s.duration_sec = row.get<OptInt>(3);
  s.audio_path = row.get<OptText>(4);
  s.sample_rate = row.get<OptInt>(5);
  s.transcript = row.get<OptText>(6);
  s.status = row.get<std::string>(7);
  s.note_subjective = row.get<OptText>(8);
  s.note_objective = row.get<OptText>(9);
  s.note_assessment = row.get<OptText>(10);
  s.note_plan = row.get<OptText>(11);
  s.created_at = ensure_utc_suffix(row.get<std::string>(12));
  s.updated_at = ensure_utc_suffix(row.get<std::string>(13));
  s.note_format = row.get<std::string>(14);
  s.diagnosis_code = row.get<OptText>(15);
  s.diagnosis_label = row.get<OptText>(16);
  s.note_extractions = row.get<OptText>(17);
  s.session_summary = row.get<OptText>(18);
  s.session_type = row.get<std::string>(19);
  s.num_speakers = row.get<std::int64_t>(20);
  s.session_setting = row.get<std::string>(21);
  // A malformed list never fails the read: the session keeps its flat transcript.
  if (auto turns = row.get<OptText>(22)) s.transcript_turns = parse_stored_turns(*turns);
  s.audio_layout = row.get<std::string>(23);
  s.source = row.get<std::string>(24);

  OptText started = row.get<OptText>(25);
  OptText ended = row.get<OptText>(26);
  s.times_explicit = started.has_value();
  s.started_at = ensure_utc_suffix(started ? *started : stored_recorded_at);
  s.ended_at = ended ? with_suffix(ended) : derive_ended_at(stored_recorded_at, s.duration_sec);

  OptText reviewed = row.get<OptText>(27);
  s.note_unreviewed = has_note_status(s.status) && !reviewed;
  s.note_reviewed_at = with_suffix(std::move(reviewed));
  s.office_id = row.get<OptText>(28);
  s.cpt_code = row.get<OptText>(29);
  s.far_end_lost_at_sec = row.get<OptInt>(30);
  s.note_pipeline = row.get<OptText>(31);
  s.note_gen_stats = row.get<OptText>(32);
  s.note_facts = row.get<OptText>(33);
  s.note_field_meta = row.get<OptText>(34);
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
  return session_to_json(session).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json session_payload(const Session& session) {
  Json out = Json::object();
  out["session"] = session_to_json(session);
  return out;
}

namespace sessions_detail {

const std::string& select_session_by_id_sql() {
  static const std::string sql = std::string(SELECT_COLS) + " WHERE id = ?1;";
  return sql;
}

}  // namespace sessions_detail

std::expected<Session, std::string> read_session(SqlConnection& connection, std::string_view id) {
  auto row = connection.query_row(sessions_detail::select_session_by_id_sql(), session_from_row, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(kNoRows));
  return std::move(**row);
}

}  // namespace tess
