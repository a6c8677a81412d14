// The session record that the sessions, recording, transcription and notes modules all read,
// with the closed sets of values its columns hold. The record keeps each value in its stored
// spelling, as the row and the interface carry it; code that decides on a value reads it through
// the enums below, whose spellings are the stored ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Where a session is on its way from the recording to the finished note.
enum class SessionStatus : std::uint8_t { Recording, Recorded, Transcribed, NotesReady, Finalized };
// How the recording holds its speakers: one mixed lane, or the microphone and the far end as the
// two channels of one file.
enum class AudioLayout : std::uint8_t { Mono, Split };
// Who took part: one client, a couple, or a group.
enum class SessionType : std::uint8_t { Individual, Couples, Group };
// Where the session took place: in the room, or over a call.
enum class SessionSetting : std::uint8_t { InPerson, Telehealth };

// The stored spellings: "recording", "recorded", "transcribed", "notes-ready", "finalized";
// "mono", "split"; "individual", "couples", "group"; "in-person", "telehealth".
std::string_view spelling(SessionStatus status);
std::string_view spelling(AudioLayout layout);
std::string_view spelling(SessionType type);
std::string_view spelling(SessionSetting setting);

// The value of a stored spelling, exactly as stored (case-sensitive, untrimmed); nothing for any
// other text.
std::optional<SessionStatus> session_status_from(std::string_view stored);
std::optional<AudioLayout> audio_layout_from(std::string_view stored);
std::optional<SessionType> session_type_from(std::string_view stored);
std::optional<SessionSetting> session_setting_from(std::string_view stored);

// One turn of the canonical transcript.
struct TranscriptTurn {
  std::optional<std::string> speaker;
  std::string text;
  std::optional<std::int64_t> start_cs;  // centiseconds from the start of the recording
  std::optional<std::int64_t> end_cs;

  bool operator==(const TranscriptTurn&) const = default;
};

// Whether `label` names a speaker role that the transcription gives by itself rather than a
// person the therapist named: "Therapist", "Patient", "Partner <digits>", "Speaker <letters or
// digits>", at most 20 bytes once trimmed.
bool is_generic_speaker_label(std::string_view label);

// One session as read. Time stamps carry a trailing "Z"; the fields are in the order of the JSON
// form. A copy is a deep copy.
struct Session {
  std::string id;
  std::string patient_id;
  std::string recorded_at;
  std::optional<std::int64_t> duration_sec;
  std::optional<std::string> audio_path;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::string> transcript;
  std::string status;
  std::optional<std::string> note_subjective;
  std::optional<std::string> note_objective;
  std::optional<std::string> note_assessment;
  std::optional<std::string> note_plan;
  std::string created_at;
  std::string updated_at;
  std::string note_format;
  std::optional<std::string> diagnosis_code;
  std::optional<std::string> diagnosis_label;
  std::optional<std::string> note_extractions;
  std::optional<std::string> session_summary;
  std::string session_type;
  std::int64_t num_speakers = 0;
  std::string session_setting;
  // Absent when the column is NULL or does not read as a list of turns.
  std::optional<std::vector<TranscriptTurn>> transcript_turns;
  std::string audio_layout;
  std::string source;
  // The stored clinical times, or the recording's own: start = recorded_at, end = recorded_at +
  // duration (absent without a duration). Always present once read.
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  bool times_explicit = false;  // a start time is stored
  std::optional<std::string> note_reviewed_at;
  bool note_unreviewed = false;  // holds a note that the clinician has not opened yet
  std::optional<std::string> office_id;
  std::optional<std::string> cpt_code;
  std::optional<std::int64_t> far_end_lost_at_sec;
  std::optional<std::string> note_pipeline;
  std::optional<std::string> note_gen_stats;
  std::optional<std::string> note_facts;
  std::optional<std::string> note_field_meta;

  // The stored values read as their enums; nothing for a spelling outside the set.
  std::optional<SessionStatus> status_value() const { return session_status_from(status); }
  std::optional<AudioLayout> layout_value() const { return audio_layout_from(audio_layout); }
  std::optional<SessionType> type_value() const { return session_type_from(session_type); }
};

}  // namespace tess
