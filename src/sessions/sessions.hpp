// Sessions: one row of `sessions` per therapy session. This header holds the transcript turns,
// the session record read through the one column list, the creation and reads of sessions, and
// every write of the transcript columns; the note columns are written by notes/note_store.hpp.
// Each operation runs its statement and, when it answers a session, the read-back under one hold
// of the AppDb lock, so the record it returns is the row exactly as that operation left it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "domain/session.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

// ---------------------------------------------------------------------------------------------
// Transcript turns. The canonical transcript is a list of turns (column `transcript_turns`, a
// JSON array); the flat text (column `transcript`) is one line per turn for older readers.

// {speaker (string or null), text, start_cs and end_cs only when present}.
Json turn_to_json(const TranscriptTurn& turn);
Json turns_to_json(std::span<const TranscriptTurn> turns);
// The compact JSON text stored in `transcript_turns`.
std::string turns_json_text(std::span<const TranscriptTurn> turns);

// Reads one turn object: `text` is required; `speaker`, `start_cs`, `end_cs` may be missing or
// null; other keys are ignored. The failure is the reader's description of the mismatch.
std::expected<TranscriptTurn, std::string> turn_from_json(const Json& value);
std::expected<std::vector<TranscriptTurn>, std::string> turns_from_json(const Json& value);
// The turns of a stored `transcript_turns` text; nothing when the text is not such a list.
std::optional<std::vector<TranscriptTurn>> parse_stored_turns(std::string_view text);

// One turn per non-blank line; a leading "<label>: " with a generic label becomes the speaker.
// Turns read from text carry no times.
std::vector<TranscriptTurn> parse_transcript_turns(std::string_view text);
// One line per turn: "<speaker>: <text>", or the text alone when there is no speaker.
std::vector<std::string> format_turn_lines(std::span<const TranscriptTurn> turns);
// The lines of format_turn_lines joined by line feeds, none after the last.
std::string flat_transcript(std::span<const TranscriptTurn> turns);

template <>
struct ArgConvert<TranscriptTurn> {
  static std::expected<TranscriptTurn, std::string> from(const Json& v) {
    return turn_from_json(v);
  }
};

// ---------------------------------------------------------------------------------------------
// The session record.

// Every read of a session selects these 35 columns in this order; a new column is appended at
// the end, never inserted, because the row reader maps them by position.
inline constexpr std::string_view SELECT_COLS =
    "SELECT id, patient_id, recorded_at, duration_sec, audio_path, sample_rate, transcript,\n"
    "       status, note_subjective, note_objective, note_assessment, note_plan, created_at,\n"
    "       updated_at, note_format, diagnosis_code, diagnosis_label, note_extractions,\n"
    "       session_summary, session_type, num_speakers, session_setting, transcript_turns,\n"
    "       audio_layout, source, started_at, ended_at, note_reviewed_at, office_id, cpt_code,\n"
    "       far_end_lost_at_sec, note_pipeline, note_gen_stats, note_facts, note_field_meta\n"
    "FROM sessions";
inline constexpr int kSessionColumnCount = 35;

// Maps a row whose first 35 columns are SELECT_COLS; later columns are left to the caller. A
// column that does not hold its type fails the row with the conversion error.
std::expected<Session, std::string> session_from_row(const SqlStatement& row);

// All 37 keys in the record's order, null for absent values.
Json session_to_json(const Session& session);
// session_to_json as compact text.
std::string session_json(const Session& session);
// The event payload {session}.
Json session_payload(const Session& session);

// The text with "Z" appended unless its last character already is "Z".
std::string ensure_utc_suffix(std::string_view text);
// recorded_at ("%Y-%m-%d %H:%M:%S") plus the duration, with "Z"; absent without a duration or
// when recorded_at has another form.
std::optional<std::string> derive_ended_at(std::string_view recorded_at,
                                           std::optional<std::int64_t> duration_sec);
// 'notes-ready' and 'finalized': the statuses in which a session holds a note.
bool has_note_status(std::string_view status);

// ---------------------------------------------------------------------------------------------
// Creation and reads.

// Documented start and end as the interface sends them (RFC 3339 with an offset).
struct SessionTimes {
  std::string started_at;
  std::string ended_at;
};

// The provenance of a session imported from an audio file; its row carries it from creation,
// so a row still in 'recording' is known to be an import that did not finish.
inline constexpr std::string_view kImportedRecordingSource = "imported-recording";

struct NewSession {
  std::string patient_id{};
  std::string session_type = "individual";
  std::int64_t num_speakers = 2;
  std::string session_setting = "in-person";
  std::optional<SessionTimes> times{};
  // Must be a catalog code once trimmed; absent or blank takes the default of the session type.
  std::optional<std::string> cpt_code{};
  std::string source = "recorded";
};

// A new row in 'recording', stamped with the active default office.
std::expected<Session, std::string> create_session(AppDb& db, const NewSession& fields);
// Nothing when no row has the id.
std::expected<std::optional<Session>, std::string> load_session(AppDb& db, std::string_view id);
// The read-back for a caller that already holds the lock; kNoRows when the row is gone.
std::expected<Session, std::string> read_session(SqlConnection& connection, std::string_view id);
// Every session of the patient, newest first (ties: later created, then greater id, first).
std::expected<std::vector<Session>, std::string> list_sessions_for_patient(
    AppDb& db, std::string_view patient_id);

// What completes a new row on the connection that inserted it, before the row is read back.
using NewSessionWrite =
    std::function<std::expected<void, std::string>(SqlConnection& connection, std::string_view id)>;
// create_session with `complete` run on the new row in the same transaction: when it fails, no
// session is left behind.
std::expected<Session, std::string> create_session_with(AppDb& db, const NewSession& fields,
                                                        const NewSessionWrite& complete);

// The single-statement writes of the session row, for this module and for the modules whose
// columns the row holds (the notes, the recording import).
// Runs one write of the session row and reads the row back under the same hold of the lock.
// When the write changed no row and `when_unchanged` is not empty, that text is the answer and
// nothing is read.
template <typename... Args>
std::expected<Session, std::string> write_and_read_back(AppDb& db, std::string_view id,
                                                        std::string_view sql,
                                                        std::string_view when_unchanged,
                                                        const Args&... args) {
  return db.with([&](SqlConnection& c) -> std::expected<Session, std::string> {
    auto changed = c.execute(sql, args...);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0 && !when_unchanged.empty()) {
      return std::unexpected(std::string(when_unchanged));
    }
    return read_session(c, id);
  });
}

// Runs one write whose changed-row count does not matter.
template <typename... Args>
std::expected<void, std::string> write_only(AppDb& db, std::string_view sql, const Args&... args) {
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    auto changed = c.execute(sql, args...);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// Recording stop: 'recording' -> 'recorded' with the file, and the session times stamped from
// the recording where none were entered.
std::expected<Session, std::string> attach_session_recording(AppDb& db, std::string_view id,
                                                             std::string_view audio_path,
                                                             std::int64_t duration_sec,
                                                             std::uint32_t sample_rate,
                                                             std::string_view audio_layout);
// Seconds into the recording at which the telehealth far end was lost; any status.
std::expected<Session, std::string> set_far_end_lost_at(AppDb& db, std::string_view id,
                                                        std::int64_t seconds);

// Splits a comma-separated column list and prefixes each trimmed name with "s.".
std::vector<std::string> qualify_column_list(std::string_view columns);

// An RFC 3339 date-time with an offset, converted to UTC in the stored form
// "%Y-%m-%d %H:%M:%S"; "Not a valid timestamp: {}" otherwise.
std::expected<std::string, std::string> parse_session_timestamp(std::string_view text);
// Whether the text is laid out as an RFC 3339 date-time ("2026-03-05T14:30:00Z",
// "2026-02-30T10:00:00+01:00"), whether or not the date and time it names exist.
bool has_rfc3339_form(std::string_view text);
// A time in the stored form whose fields may lack their leading zeros ("2025-1-5 12:00:00"),
// zero-padded to the fixed width so that text order stays time order; nothing when the text is
// not a real date and time of that form.
std::optional<std::string> canonical_session_time(std::string_view text);
// Both times in the stored form, the end after the start.
std::expected<SessionTimes, std::string> stored_session_times(const SessionTimes& times);
// A start without an end, or an end without a start, is refused rather than dropped.
inline constexpr std::string_view kBothSessionTimesText =
    "Enter both a start and an end time (or neither).";

// The billing code a session may store: the trimmed catalog code, or nothing when the code is
// absent or blank; "Unknown CPT code: {}" for any other text.
std::expected<std::optional<std::string>, std::string> checked_cpt_code(
    const std::optional<std::string>& code);
// Sets or (absent or blank code) clears the session's own billing code, until it is finalized.
std::expected<Session, std::string> set_session_cpt(AppDb& db, std::string_view id,
                                                    const std::optional<std::string>& code);

// ---------------------------------------------------------------------------------------------
// Transcript writes.

// 'recorded' -> 'transcribed' with the text as given and the turns parsed from it.
std::expected<Session, std::string> save_transcript_text(AppDb& db, std::string_view id,
                                                         std::string_view text);
// 'recorded' -> 'transcribed' with the turns as given and their flat text.
std::expected<Session, std::string> save_transcript_turns(AppDb& db, std::string_view id,
                                                          std::span<const TranscriptTurn> turns);
// The live text so far, while the session is recording; otherwise nothing happens.
std::expected<void, std::string> save_partial_transcript(AppDb& db, std::string_view id,
                                                         std::string_view text);
// Edits of a transcript that is not finalized: the status stays, the extraction cache goes.
std::expected<Session, std::string> update_transcript_text(AppDb& db, std::string_view id,
                                                           std::string_view text);
std::expected<Session, std::string> update_transcript_turns(AppDb& db, std::string_view id,
                                                            std::span<const TranscriptTurn> turns);
// Keeps the current turns as the live copy, once per transcript.
std::expected<void, std::string> snapshot_streaming_turns(AppDb& db, std::string_view id);
// Removes every copy of the transcript; 'transcribed' falls back to 'recorded', other statuses
// and the note stay.
std::expected<Session, std::string> delete_session_transcript(AppDb& db, std::string_view id);
// Removes every copy of the transcript of the sessions holding a note whose recorded_at is
// before the cutoff (stored form); the number of sessions changed.
std::expected<std::int64_t, std::string> purge_old_transcripts(AppDb& db, std::string_view cutoff);

// ---------------------------------------------------------------------------------------------
// The one note operation made below the notes module (notes/note_store.hpp holds the others):
// the count that the telemetry reads, since the notes module itself reports to the telemetry.

// Sessions holding a generated (not imported) note.
std::expected<std::int64_t, std::string> count_generated_notes(AppDb& db);

// get_session, list_sessions, cmd_update_session_transcript,
// cmd_update_session_transcript_turns, cmd_delete_session_transcript, cmd_mark_note_reviewed,
// cmd_set_session_cpt.
std::vector<CommandSpec> sessions_commands();

// ---------------------------------------------------------------------------------------------
// =============================================================================================
// Edits and deletion of single sessions, retention and start-up maintenance, typed and imported
// transcripts, and the exports.

// ---------------------------------------------------------------------------------------------
// Edits and deletion.

// Stores the diagnosis as given (absent values clear it), until the note is finalized.
std::expected<Session, std::string> save_session_diagnosis(AppDb& db, std::string_view id,
                                                           const std::optional<std::string>& code,
                                                           const std::optional<std::string>& label);
// Moves a session that is not recording to another active patient; the previous patient's id.
std::expected<std::string, std::string> transfer_session(AppDb& db, std::string_view id,
                                                         std::string_view new_patient_id);
// The documented start and end (RFC 3339 with an offset), in any status; recorded_at follows
// the start.
std::expected<Session, std::string> set_session_times(AppDb& db, std::string_view id,
                                                      std::string_view started_at,
                                                      std::string_view ended_at);
// Sets an active office, or clears it; in any status.
std::expected<Session, std::string> set_session_office(AppDb& db, std::string_view id,
                                                       const std::optional<std::string>& office_id);
// Deletes a recording file when its file information can be read (a file already gone is no
// error); "Failed to delete audio file: {}" with the system's text otherwise.
std::expected<void, std::string> remove_audio_file(const std::filesystem::path& path);

// Deletes the recording file (a file already gone is no error) and clears audio_path.
std::expected<Session, std::string> delete_session_audio(AppDb& db, AppHandle& app,
                                                         std::string_view id);
// Deletes the recording file and then the row.
std::expected<void, std::string> delete_session(AppDb& db, AppHandle& app, std::string_view id);
// Deletes the patient's rows left in 'recording', except the session recording now (when
// given); the number of rows deleted. Recording files are not touched.
std::expected<std::int64_t, std::string> delete_recording_sessions_for_patient(
    AppDb& db, std::string_view patient_id, std::optional<std::string_view> recording_now);

struct StorageUsage {
  std::uint64_t recordings_bytes = 0;  // regular files directly inside `recordings`
  std::uint64_t db_bytes = 0;          // tessarine.db alone, without its companions
};
Json to_json(const StorageUsage& usage);
std::expected<StorageUsage, std::string> storage_usage(AppHandle& app);

// ---------------------------------------------------------------------------------------------
// Retention policies and start-up maintenance.

inline constexpr std::string_view kAudioRetentionKey = "audio_retention_policy";
inline constexpr std::string_view kTranscriptRetentionKey = "transcript_retention_policy";

// The stored policies, or their defaults ("delete_after_note", "delete_after_finalized").
std::expected<std::string, std::string> get_audio_retention_policy(AppDb& db);
std::expected<std::string, std::string> get_transcript_retention_policy(AppDb& db);
// Stores one of "keep_forever", "delete_after_finalized", "delete_after_30_days" exactly.
std::expected<void, std::string> set_transcript_retention_policy(AppDb& db,
                                                                 std::string_view policy);
// Stores the text unchanged; only "delete_after_note" and "delete_after_transcription" delete.
std::expected<void, std::string> set_audio_retention_policy(AppDb& db, std::string_view policy);

// Which of the two retention settings an operation wrote.
struct RetentionWrites {
  bool audio = false;
  bool transcript = false;
};

// At the end of onboarding: the default of each setting that is not set yet.
std::expected<RetentionWrites, std::string> apply_onboarding_retention_defaults(AppDb& db);
// At start: an installation that already holds data keeps everything ("keep_forever") in each
// setting that is not set yet.
std::expected<RetentionWrites, std::string> pin_legacy_retention_defaults(AppDb& db);
// At start, under "delete_after_30_days": clears the transcripts of noted sessions recorded
// more than 30 days ago; the number cleared.
std::expected<std::int64_t, std::string> sweep_transcript_retention(AppDb& db);
// At start: sessions with a transcript and no turns get the turns parsed from it; the number
// written.
std::expected<std::int64_t, std::string> backfill_transcript_turns(AppDb& db);

// ---------------------------------------------------------------------------------------------
// Typed and imported transcripts.

// A new session of the patient holding the transcript, passing 'recording' and 'recorded' to
// 'transcribed'; emits transcription-done with it.
struct TranscribedSession {
  std::string patient_id;
  std::string transcript;
  std::string session_type;
  std::int64_t num_speakers = 2;
  std::string session_setting;
  std::string source;
  std::optional<std::string> cpt_code;
};
std::expected<Session, std::string> create_transcribed_session(AppHandle& app, AppDb& db,
                                                               const TranscribedSession& fields);

struct TypedSession {
  std::string patient_id;
  std::string text;
  std::string session_type;
  std::string session_setting;
  std::optional<std::string> started_at;  // applied only together with ended_at
  std::optional<std::string> ended_at;
  std::optional<std::string> office_id;
  std::optional<std::string> cpt_code;
};
std::expected<Session, std::string> create_typed_session(AppHandle& app, AppDb& db,
                                                         const TypedSession& fields);
// A session from a transcript file: WebVTT (.vtt), SRT (.srt), RTF (.rtf) or plain text (.txt,
// .md), read through read_user_text, which refuses the app's own folders and what is not a
// regular file below the size cap.
std::expected<Session, std::string> import_transcript_file(AppHandle& app, AppDb& db,
                                                           std::string_view patient_id,
                                                           const std::filesystem::path& file_path);

// The subtitle line filters: whether a line of the file is spoken text.
bool is_srt_text_line(std::string_view line);
bool is_vtt_text_line(std::string_view line);

// ---------------------------------------------------------------------------------------------
// Exports.

// The field as a CSV cell: quoted when it holds a comma, a quote or a line break, and with a
// leading single quote when a spreadsheet would take it for a formula.
std::string csv_escape(std::string_view text);
// "%-I:%M %p" in the local time zone of a stored UTC time; nothing for another form.
std::optional<std::string> format_session_clock_time(const std::optional<std::string>& stored);
// "9m 05s", "2h 05m 09s".
std::string format_duration(std::int64_t seconds);
// The CSV of all the patient's sessions, written to the file through write_user_file, which
// refuses the app's own folders (`own`) among others. An unknown patient is refused.
std::expected<void, std::string> export_sessions_csv(AppDb& db, const Folders& own,
                                                     std::string_view patient_id,
                                                     std::string_view file_path,
                                                     std::string_view patient_name);
// The session's transcript with a short header, written to the file like the CSV.
std::expected<void, std::string> export_session_transcript(AppDb& db, const Folders& own,
                                                           std::string_view session_id,
                                                           std::string_view file_path,
                                                           std::string_view patient_name);

// The commands of the operations above.
std::vector<CommandSpec> session_management_commands();

}  // namespace tess
