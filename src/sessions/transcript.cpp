#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

constexpr std::string_view kTranscriptEmpty = "Transcript cannot be empty";

// The pair stored together: the flat text and the JSON of the turns.
struct TranscriptPair {
  std::string text;
  std::string turns_json;
};

TranscriptPair pair_from_text(std::string_view text) {
  auto turns = parse_transcript_turns(text);
  return {std::string(text), turns_json_text(turns)};
}

TranscriptPair pair_from_turns(std::span<const TranscriptTurn> turns) {
  return {flat_transcript(turns), turns_json_text(turns)};
}

std::expected<Session, std::string> save_transcript(AppDb& db, std::string_view id,
                                                    const TranscriptPair& pair) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET transcript = ?1, transcript_turns = ?2, status = 'transcribed', updated_at = datetime('now')
WHERE id = ?3 AND status IN ('recorded', 'transcribing');)sql";
  return write_and_read_back(db, id, kSql,
                             "Session not found or not in recorded/transcribing state", pair.text,
                             pair.turns_json, id);
}

// An edit may not leave the transcript empty: the flat text is what every reader falls back on.
std::expected<Session, std::string> update_transcript(AppDb& db, std::string_view id,
                                                      const TranscriptPair& pair) {
  if (sessions_detail::is_blank(pair.text)) return std::unexpected(std::string(kTranscriptEmpty));
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET transcript = ?1, transcript_turns = ?2, note_extractions = NULL, updated_at = datetime('now')
WHERE id = ?3 AND status != 'finalized';)sql";
  return write_and_read_back(db, id, kSql, "Session not found, or notes are already finalized",
                             pair.text, pair.turns_json, id);
}

}  // namespace

std::expected<Session, std::string> save_transcript_text(AppDb& db, std::string_view id,
                                                         std::string_view text) {
  return save_transcript(db, id, pair_from_text(text));
}

std::expected<Session, std::string> save_transcript_turns(AppDb& db, std::string_view id,
                                                          std::span<const TranscriptTurn> turns) {
  return save_transcript(db, id, pair_from_turns(turns));
}

// The live text is stored as it grows, also after the stop ('recorded') while the last chunks
// are decoded: a crash or a quit before the final save keeps what the clinician saw.
std::expected<void, std::string> save_partial_transcript(AppDb& db, std::string_view id,
                                                         std::string_view text) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET transcript = ?2, updated_at = CURRENT_TIMESTAMP
WHERE id = ?1 AND status IN ('recording', 'recorded');)sql";
  return write_only(db, kSql, id, text);
}

std::expected<Session, std::string> update_transcript_text(AppDb& db, std::string_view id,
                                                           std::string_view text) {
  return update_transcript(db, id, pair_from_text(text));
}

std::expected<Session, std::string> update_transcript_turns(AppDb& db, std::string_view id,
                                                            std::span<const TranscriptTurn> turns) {
  return update_transcript(db, id, pair_from_turns(turns));
}

std::expected<void, std::string> snapshot_streaming_turns(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET transcript_turns_streaming = transcript_turns
WHERE id = ?1 AND transcript_turns_streaming IS NULL;)sql";
  return write_only(db, kSql, id);
}

// The live copy of the turns goes with the transcript: it holds the same clinical text, so a
// deleted transcript (by the clinician or by the retention policy) leaves no copy behind.
std::expected<Session, std::string> delete_session_transcript(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET transcript = NULL, transcript_turns = NULL, transcript_turns_streaming = NULL,
    note_extractions = NULL,
    status = CASE WHEN status = 'transcribed' THEN 'recorded' ELSE status END,
    updated_at = datetime('now')
WHERE id = ?1 AND transcript IS NOT NULL;)sql";
  return write_and_read_back(db, id, kSql, "Session not found or has no transcript to delete", id);
}

std::expected<std::int64_t, std::string> purge_old_transcripts(AppDb& db, std::string_view cutoff) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET transcript = NULL, transcript_turns = NULL, transcript_turns_streaming = NULL,
    note_extractions = NULL, updated_at = datetime('now')
WHERE transcript IS NOT NULL AND status IN ('notes-ready', 'finalized') AND recorded_at < ?1;)sql";
  return db.with([&](SqlConnection& c) { return c.execute(kSql, cutoff); });
}

}  // namespace tess
