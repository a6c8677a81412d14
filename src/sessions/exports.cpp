// Session data taken out as files the clinician chooses: the CSV of a patient's sessions and the
// text of one transcript. Each file is built whole in memory, then written.
#include <fmt/format.h>

#include <ctime>

#include "cpt/cpt.hpp"
#include "lib/user_files.hpp"
#include "patients/patients.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

constexpr std::string_view kCsvHeader =
    "Patient,Date,Session Start,Session End,Duration,Session Type,CPT Code,Status,Note "
    "Format,Diagnosis Code,Diagnosis,Subjective,Objective,Assessment,Plan\n";

// A spreadsheet runs a cell that starts like this as a formula.
bool starts_like_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

std::string quoted(std::string_view prefix, std::string_view text) {
  std::string out = "\"";
  out += prefix;
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value.value_or(std::string());
}

std::optional<std::int64_t> stored_seconds(const std::optional<std::string>& stamp) {
  if (!stamp) return std::nullopt;
  std::string_view text = *stamp;
  while (text.ends_with('Z')) text.remove_suffix(1);
  return sessions_detail::stored_time_seconds(text);
}

// The start and end that the CSV can vouch for. A recording's own start (and its end from the
// audio's length) is when it was made; without times of their own, a typed or imported session
// has only its creation time or, for imported audio, noon of the date the clinician gave, and
// the CSV would show those as the time of the session.
std::pair<std::optional<std::string>, std::optional<std::string>> documented_times(
    const Session& s) {
  if (!s.times_explicit && s.source != "recorded") return {};
  return {s.started_at, s.ended_at};
}

// The audio's length; without audio, the length of the documented times.
std::optional<std::int64_t> csv_duration(const Session& s) {
  if (s.duration_sec) return s.duration_sec;
  if (!s.times_explicit) return std::nullopt;
  const auto start = stored_seconds(s.started_at);
  const auto end = stored_seconds(s.ended_at);
  if (!start || !end || *end < *start) return std::nullopt;
  return *end - *start;
}

// The diagnosis cells of a session: its own code and label where an older note carries them,
// else the patient's problem list, the entries joined in list order. New sessions carry none of
// their own, and a billing export without the patient's diagnoses is of no use to a biller.
struct DiagnosisCells {
  std::string code;
  std::string label;
};

DiagnosisCells joined_diagnoses(const std::vector<Diagnosis>& diagnoses) {
  DiagnosisCells cells;
  for (std::size_t i = 0; i < diagnoses.size(); ++i) {
    if (i > 0) {
      cells.code += "; ";
      cells.label += "; ";
    }
    cells.code += diagnoses[i].code;
    cells.label += diagnoses[i].label;
  }
  return cells;
}

DiagnosisCells diagnosis_cells(const Session& s, const DiagnosisCells& of_patient) {
  const bool own = !sessions_detail::is_blank(s.diagnosis_code.value_or("")) ||
                   !sessions_detail::is_blank(s.diagnosis_label.value_or(""));
  if (!own) return of_patient;
  return {optional_text(s.diagnosis_code), optional_text(s.diagnosis_label)};
}

std::string csv_line(AppDb& db, const Session& s, std::string_view patient_name,
                     const DiagnosisCells& of_patient) {
  const auto [start, end] = documented_times(s);
  const DiagnosisCells diagnosis = diagnosis_cells(s, of_patient);
  const auto duration = csv_duration(s);
  const std::string fields[] = {
      std::string(patient_name),
      s.recorded_at,
      optional_text(format_session_clock_time(start)),
      optional_text(format_session_clock_time(end)),
      duration ? format_duration(*duration) : std::string(),
      s.session_type,
      optional_text(effective_cpt_default(db, s.cpt_code, s.session_type)),
      s.status,
      s.note_format,
      diagnosis.code,
      diagnosis.label,
      optional_text(s.note_subjective),
      optional_text(s.note_objective),
      optional_text(s.note_assessment),
      optional_text(s.note_plan),
  };
  std::string line;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += ',';
    line += csv_escape(fields[i]);
  }
  line += '\n';
  return line;
}

// The transcript as the export writes it: the turns' lines, or the flat text trimmed.
std::expected<std::string, std::string> transcript_body(const Session& s) {
  if (s.transcript_turns && !s.transcript_turns->empty()) {
    return flat_transcript(*s.transcript_turns);
  }
  const std::string_view flat = s.transcript ? trim_whitespace(*s.transcript) : std::string_view();
  if (flat.empty()) return std::unexpected(std::string("Session has no transcript"));
  return std::string(flat);
}

std::string transcript_header(const Session& s, std::string_view patient_name) {
  std::string header = fmt::format("Patient: {}\n", patient_name);
  const std::string_view recorded = trim_start_whitespace(s.recorded_at);
  header += fmt::format("Date: {}\n", recorded.substr(0, recorded.find_first_of(" \t\n\r\f\v")));
  const auto start = format_session_clock_time(s.started_at);
  const auto end = format_session_clock_time(s.ended_at);
  if (start && end) {
    header += fmt::format("Session time: {} \u2013 {}\n", *start, *end);
  } else if (start) {
    header += fmt::format("Session start: {}\n", *start);
  }
  if (s.duration_sec) header += fmt::format("Duration: {}\n", format_duration(*s.duration_sec));
  return header;
}

std::expected<Session, std::string> read_exported_session(AppDb& db, std::string_view id) {
  return db.with([&](SqlConnection& c) { return read_session(c, id); });
}

}  // namespace

std::string csv_escape(std::string_view text) {
  if (starts_like_formula(text)) return quoted("'", text);
  if (text.find_first_of(",\"\n\r") != std::string_view::npos) return quoted("", text);
  return std::string(text);
}

std::optional<std::string> format_session_clock_time(const std::optional<std::string>& stored) {
  auto seconds = stored_seconds(stored);
  if (!seconds) return std::nullopt;
  const auto instant = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  // Built by hand rather than with strftime's %p, which follows the process locale.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{}:{:02} {}", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::string format_duration(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = seconds % 3600 / 60;
  const std::int64_t r = seconds % 60;
  if (seconds < 3600) return fmt::format("{}m {:02}s", m, r);
  return fmt::format("{}h {:02}m {:02}s", h, m, r);
}

std::expected<void, std::string> export_sessions_csv(AppDb& db, const Folders& own,
                                                     std::string_view patient_id,
                                                     std::string_view file_path,
                                                     std::string_view patient_name) {
  // An id that names nobody has no sessions: the file is the header line alone.
  auto patient = load_patient(db, patient_id);
  if (!patient) return std::unexpected(std::move(patient.error()));
  auto sessions = list_sessions_for_patient(db, patient_id);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const DiagnosisCells of_patient =
      *patient ? joined_diagnoses((*patient)->diagnoses) : DiagnosisCells{};
  std::string csv(kCsvHeader);
  for (const auto& session : *sessions) csv += csv_line(db, session, patient_name, of_patient);
  if (auto written = write_user_file(own, file_path, csv); !written) {
    return std::unexpected(fmt::format("Failed to write CSV: {}", written.error()));
  }
  return {};
}

std::expected<void, std::string> export_session_transcript(AppDb& db, const Folders& own,
                                                           std::string_view session_id,
                                                           std::string_view file_path,
                                                           std::string_view patient_name) {
  auto session = read_exported_session(db, session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto body = transcript_body(*session);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::string text = transcript_header(*session, patient_name) + "\n" + *body + "\n";
  if (auto written = write_user_file(own, file_path, text); !written) {
    return std::unexpected(fmt::format("Failed to write transcript: {}", written.error()));
  }
  return {};
}

}  // namespace tess
