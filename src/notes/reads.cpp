// Note reads and text helpers: the patient's earlier finalized notes for a long session's
// prompt, and the removal of time stamps before a transcript reaches the model.
#include <fmt/format.h>
#include <re2/re2.h>

#include "db/db.hpp"
#include "notes/note_run.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

// Takes the two latest finalized notes of the patient and leaves out the session being written.
// The row reader picks columns by position, so reordering the SELECT list means changing its
// indexes too.
constexpr std::string_view kPriorNotesSql =
    R"sql(SELECT note_subjective, note_objective, note_assessment, note_plan, note_format, recorded_at FROM sessions WHERE patient_id = ?1 AND status = 'finalized' AND id != ?2 ORDER BY recorded_at DESC LIMIT 2)sql";

struct PriorNoteRow {
  std::optional<std::string> assessment;
  std::string recorded_at;
  bool complete = true;  // note_format and recorded_at are not NULL
};

// Accepts only digits and colons with at least one colon: 12:34 passes, while 12 and an empty
// string do not.
bool is_stamp(std::string_view inside) {
  bool colon = false;
  for (char c : inside) {
    if (c == ':') {
      colon = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return colon;
}

}  // namespace

std::string_view recorded_date_part(std::string_view recorded_at) {
  if (recorded_at.size() <= 10) return recorded_at;
  // If byte 10 falls inside a multi-byte character, the whole string is returned, because cutting
  // there would leave broken UTF-8.
  if (utf8_boundary_at_or_after(recorded_at, 10) != 10) return recorded_at;
  return recorded_at.substr(0, 10);
}

// A failed read gives an empty list, so the caller cannot tell it from a patient without earlier
// notes.
std::vector<std::string> load_prior_finalized_notes(AppDb& db, std::string_view patient_id,
                                                    std::string_view session_id) {
  auto rows = db.with([&](SqlConnection& connection) {
    return connection.query_map(
        kPriorNotesSql,
        [](const SqlStatement& row) {
          return PriorNoteRow{row.get<std::optional<std::string>>(2), row.get<std::string>(5),
                              !row.column_is_null(4) && !row.column_is_null(5)};
        },
        patient_id, session_id);
  });
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) {
    // One incomplete row discards the other as well, which is why this pass runs before any text
    // is built.
    if (!row.complete) return {};
  }
  for (const auto& row : *rows) {
    // A skipped note is not made up for by an older one, so the result may hold fewer than two.
    if (!row.assessment || trim_whitespace(*row.assessment).empty()) continue;
    out.push_back(fmt::format("Session {} — clinical impression:\n{}", recorded_date_part(row.recorded_at),
                              *row.assessment));
  }
  return out;
}

std::string strip_transcript_timestamps(std::string_view text) {
  // Strips stamps at line starts: "00:12 Hello" becomes "Hello", but "12 mg" stays for want of a
  // colon. Only tabs and spaces are eaten, so line breaks survive.
  static const RE2 kLineStamp(R"((?m)^\d+(:\d+)+[\t ]+)");
  std::string stripped(text);
  RE2::GlobalReplace(&stripped, kLineStamp, "");
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size();) {
    const char c = stripped[i];
    if (c != '[' && c != '(') {
      out.push_back(c);
      ++i;
      continue;
    }
    const char closer = c == '[' ? ']' : ')';
    // The first closer ends the group and nesting is not followed: "(a [0:10] b)" is copied whole,
    // inner stamp included.
    const auto end = stripped.find(closer, i + 1);
    if (end == std::string::npos) {
      // Without a closer the rest of the text is kept as it stands.
      out.append(stripped, i, std::string::npos);
      break;
    }
    const std::string_view inside(stripped.data() + i + 1, end - i - 1);
    if (is_stamp(inside)) {
      // Dropping the space before the stamp avoids a double one: "so [0:12] then" becomes "so
      // then".
      if (!out.empty() && out.back() == ' ') out.pop_back();
    } else {
      out.append(stripped, i, end - i + 1);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace tess
