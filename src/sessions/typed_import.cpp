// Sessions without a recording: a transcript typed by the clinician, or one imported from a
// text, Markdown, WebVTT, SRT or RTF file. Both become a session in 'transcribed' at once.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>

#include "lib/user_files.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "util/rtf.hpp"

namespace tess {
namespace {

// The lines of a subtitle file: split at line feeds, at a carriage return and line feed, and at
// a carriage return alone (the line end of files from older Mac tools, which subtitle programs
// still write); no empty last line after a final line end.
std::vector<std::string_view> subtitle_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return lines;
}

std::string kept_lines(std::span<const std::string_view> lines, bool (*keep)(std::string_view)) {
  std::string out;
  for (std::string_view line : lines) {
    if (!keep(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

constexpr std::string_view kNotSrt =
    "This file is not an SRT subtitle file: none of its lines is a cue timing.";
constexpr std::string_view kBadSrtTiming =
    "This SRT file cannot be read: the cue timing on line {} is malformed.";

// A cue's timing line as subtitle programs write it: hours, minutes and seconds, a comma (or
// a point, which many write) and milliseconds, twice, optionally followed by position settings.
bool is_srt_timing(std::string_view trimmed) {
  static const RE2 timing(
      R"(\d{1,3}:[0-5]\d:[0-5]\d[,.]\d{3} --> \d{1,3}:[0-5]\d:[0-5]\d[,.]\d{3}(?:[ \t].*)?)");
  return RE2::FullMatch(trimmed, timing);
}

// The text lines of an SRT file, or a refusal when it is not one: a file without any cue
// timing, or with a line that begins like a timing ("00:0…-->") but is none, holds no
// subtitles that could be told from its numbers and times.
std::expected<std::string, std::string> srt_text(std::string_view text) {
  const std::vector<std::string_view> lines = subtitle_lines(text);
  bool timed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_whitespace(lines[i]);
    if (is_srt_timing(t)) {
      timed = true;
    } else if (!t.empty() && t.front() >= '0' && t.front() <= '9' &&
               t.find("-->") != std::string_view::npos) {
      return std::unexpected(fmt::format(kBadSrtTiming, i + 1));
    }
  }
  if (!timed) return std::unexpected(std::string(kNotSrt));
  return kept_lines(lines, is_srt_text_line);
}

constexpr std::array<std::string_view, 5> kTranscriptExtensions = {"txt", "md", "vtt", "srt",
                                                                   "rtf"};
// A transcript of a long session is some hundred kilobytes; an RTF file with its font tables
// and the like a few times more.
constexpr std::uint64_t kMaxTranscriptBytes = std::uint64_t{16} << 20;
constexpr ImportRules kTranscriptRules{
    .extensions = kTranscriptExtensions,
    .max_bytes = kMaxTranscriptBytes,
    .what = "a transcript",
    .unsupported =
        "Unsupported file type. Supported transcript formats: .txt, .md, .vtt, .srt, .rtf",
    .failure = "Failed to read file: {}",
};

std::expected<std::string, std::string> read_text_file(const Folders& own,
                                                       const std::filesystem::path& path) {
  auto text = read_user_text(own, path.native(), kTranscriptRules);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_valid_utf8(*text)) {
    return std::unexpected(std::string("Failed to read file: the file is not valid UTF-8 text"));
  }
  return std::move(*text);
}

std::expected<void, std::string> mark_recorded(AppDb& db, std::string_view id,
                                               std::string_view source) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET status = 'recorded', source = ?2 WHERE id = ?1)sql";
  return write_only(db, kSql, id, source);
}

std::expected<void, std::string> require_active_office(AppDb& db, std::string_view office_id) {
  return db.with(
      [&](SqlConnection& c) { return sessions_detail::require_active_office(c, office_id); });
}

}  // namespace

std::expected<std::string, std::string> sessions_detail::reduce_transcript_file(
    std::string_view text, std::string_view extension) {
  if (extension == "vtt") return printable_text(kept_lines(subtitle_lines(text), is_vtt_text_line));
  if (extension == "srt") {
    auto kept = srt_text(text);
    if (!kept) return kept;
    return printable_text(*kept);
  }
  if (extension == "rtf") return printable_text(rtf_to_text(text));
  return printable_text(text);
}

bool is_srt_text_line(std::string_view line) {
  // Compiled once; RE2's \d is an ASCII digit.
  static const RE2 cue_number(R"(\d+)");
  const std::string_view t = trim_whitespace(line);
  if (t.empty()) return false;
  return !is_srt_timing(t) && !RE2::FullMatch(t, cue_number);
}

bool is_vtt_text_line(std::string_view line) {
  const std::string_view t = trim_whitespace(line);
  if (t.empty() || t == "WEBVTT") return false;
  if (t.starts_with("NOTE") || t.starts_with("STYLE") || t.starts_with("REGION")) return false;
  return t.find("-->") == std::string_view::npos;
}

std::expected<Session, std::string> create_transcribed_session(AppHandle& app, AppDb& db,
                                                               const TranscribedSession& fields) {
  NewSession row;
  row.patient_id = fields.patient_id;
  row.session_type = fields.session_type;
  row.num_speakers = fields.num_speakers;
  row.session_setting = fields.session_setting;
  row.cpt_code = fields.cpt_code;
  auto created = create_session(db, row);
  if (!created) return std::unexpected(std::move(created.error()));
  if (auto marked = mark_recorded(db, created->id, fields.source); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  auto transcribed = save_transcript_text(db, created->id, fields.transcript);
  if (!transcribed) return std::unexpected(std::move(transcribed.error()));
  (void)app.emit("transcription-done", session_payload(*transcribed));
  return transcribed;
}

std::expected<Session, std::string> create_typed_session(AppHandle& app, AppDb& db,
                                                         const TypedSession& fields) {
  // Pasted text can carry control characters from wherever it was copied; they are no words.
  const std::string printable = printable_text(fields.text);
  const std::string_view text = trim_whitespace(printable);
  if (text.empty()) return std::unexpected(std::string("Typed notes are empty."));
  if (fields.started_at.has_value() != fields.ended_at.has_value()) {
    return std::unexpected(std::string(kBothSessionTimesText));
  }
  const bool with_times = fields.started_at && fields.ended_at;
  // What the session would be refused for afterwards is checked before it is created, so a
  // refused request leaves no half-made session behind.
  if (with_times) {
    auto times = stored_session_times({*fields.started_at, *fields.ended_at});
    if (!times) return std::unexpected(std::move(times.error()));
  }
  if (fields.office_id) {
    if (auto office = require_active_office(db, *fields.office_id); !office) {
      return std::unexpected(std::move(office.error()));
    }
  }

  auto session =
      create_transcribed_session(app, db,
                                 {.patient_id = fields.patient_id,
                                  .transcript = std::string(text),
                                  .session_type = fields.session_type,
                                  .num_speakers = session_type_from(fields.session_type) == SessionType::Couples ? 3 : 2,
                                  .session_setting = fields.session_setting,
                                  .source = "typed",
                                  .cpt_code = fields.cpt_code});
  if (!session) return session;
  if (fields.office_id && session->office_id != fields.office_id) {
    auto office = set_session_office(db, session->id, fields.office_id);
    if (!office) return std::unexpected(std::move(office.error()));
  }
  if (with_times) return set_session_times(db, session->id, *fields.started_at, *fields.ended_at);
  auto reloaded = load_session(db, session->id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return std::unexpected(std::string("Session not found"));
  return std::move(**reloaded);
}

std::expected<Session, std::string> import_transcript_file(AppHandle& app, AppDb& db,
                                                           std::string_view patient_id,
                                                           const std::filesystem::path& file_path) {
  auto text = read_text_file(app.folders(), file_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reduced = sessions_detail::reduce_transcript_file(*text, lowercase_extension(file_path));
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  const std::string_view trimmed = trim_whitespace(*reduced);
  if (trimmed.empty()) {
    return std::unexpected(std::string("The file appears to be empty after parsing."));
  }
  return create_transcribed_session(app, db,
                                    {.patient_id = std::string(patient_id),
                                     .transcript = std::string(trimmed),
                                     .session_type = "individual",
                                     .num_speakers = 2,
                                     .session_setting = "in-person",
                                     .source = "imported-transcript",
                                     .cpt_code = std::nullopt});
}

}  // namespace tess
