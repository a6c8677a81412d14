// Private to the sessions module: text and time helpers shared by its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "sessions/sessions.hpp"
#include "util/trim.hpp"

namespace tess::sessions_detail {

// Empty once Unicode white space is trimmed from both ends.
inline bool is_blank(std::string_view text) {
  return trim_whitespace(text).empty();
}

// Seconds since the epoch of a "%Y-%m-%d %H:%M:%S" text without zone; nothing for another form
// or a date or time that does not exist.
std::optional<std::int64_t> stored_time_seconds(std::string_view text);
// The stored form of an instant; nothing outside the years 0 to 9999, which the fixed-width
// form cannot hold.
std::optional<std::string> format_stored_time(std::int64_t unix_seconds);

// Deletes a recording file when its file information can be read (a file already gone is no
// error); "Failed to delete audio file: {}" with the system's text otherwise.
std::expected<void, std::string> remove_audio_file(const std::filesystem::path& path);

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
