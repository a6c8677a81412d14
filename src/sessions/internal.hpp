// Private to the sessions module: text and time helpers shared by its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "sessions/sessions.hpp"
#include "util/calendar.hpp"
#include "util/trim.hpp"

namespace tess::sessions_detail {

// Empty once Unicode white space is trimmed from both ends.
inline bool is_blank(std::string_view text) {
  return trim_whitespace(text).empty();
}

// The stored times' reader and writer live in util/calendar.hpp, the file removal in
// sessions.hpp; the module's files name them as before.
using tess::format_stored_time;
using tess::remove_audio_file;
using tess::stored_time_seconds;

// Refuses an office that does not exist or is archived, on a connection already locked.
std::expected<void, std::string> require_active_office(SqlConnection& c,
                                                       std::string_view office_id);

// A command's answer of an operation that returns the session.
inline CommandResult session_answer(std::expected<Session, std::string> session) {
  if (!session) return std::unexpected(std::move(session.error()));
  return session_to_json(*session);
}

// SELECT_COLS followed by " WHERE id = ?1;".
const std::string& select_session_by_id_sql();

// The text of a transcript file as it is stored, by the file's extension (lower case): the
// text lines of an SRT or WebVTT file, the plain text of an RTF document, any other file as it
// is; always valid UTF-8 without control characters (printable_text). An SRT file that does not
// parse as subtitles is refused with a sentence.
std::expected<std::string, std::string> reduce_transcript_file(std::string_view text,
                                                               std::string_view extension);

}  // namespace tess::sessions_detail
