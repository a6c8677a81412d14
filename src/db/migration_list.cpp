// The schema migrations, versions 1 to 36. A migration is never changed once released; the
// schema moves on only by appending a new one.
#include "db/schema.hpp"

namespace tess {
namespace {

// Holds the database schema as an ordered table of SQL scripts and hands it out, together with the
// statement for the table that records applied versions. The scripts build on one another, so they
// must run in ascending order: 3 references the table made by 2, 11 inserts into the one made by
// 1, and the index in 36 covers a column that 27 adds. Some entries hold several statements, and
// all of them must run before a version counts as applied. Most scripts can't run twice, because
// SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there.
constexpr Migration kMigrations[] = {
    {1, R"sql(-- creates `app_config` (IF NOT EXISTS)
CREATE TABLE IF NOT EXISTS app_config (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);)sql"},
    {2, R"sql(-- creates `patients` with its first seven columns and the two patient indexes
CREATE TABLE patients (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  dob TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  archived_at TEXT
);
CREATE INDEX idx_patients_name ON patients (name);
CREATE INDEX idx_patients_archived_at ON patients (archived_at);)sql"},
    {3, R"sql(-- creates `sessions` with its first ten columns and `idx_sessions_patient_id`
CREATE TABLE sessions (
  id TEXT PRIMARY KEY NOT NULL,
  patient_id TEXT NOT NULL REFERENCES patients(id),
  recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
  duration_sec INTEGER,
  audio_path TEXT,
  sample_rate INTEGER,
  transcript TEXT,
  status TEXT NOT NULL DEFAULT 'recording' CHECK (status IN ('recording','recorded','transcribed','notes-ready','finalized')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_sessions_patient_id ON sessions (patient_id, recorded_at DESC);)sql"},
    {4, R"sql(-- sessions: adds note_subjective, note_objective, note_assessment, note_plan
ALTER TABLE sessions ADD COLUMN note_subjective TEXT;
ALTER TABLE sessions ADD COLUMN note_objective TEXT;
ALTER TABLE sessions ADD COLUMN note_assessment TEXT;
ALTER TABLE sessions ADD COLUMN note_plan TEXT;)sql"},
    {5, R"sql(-- sessions: adds note_format
ALTER TABLE sessions ADD COLUMN note_format TEXT NOT NULL DEFAULT 'soap';)sql"},
    {6, R"sql(-- sessions: adds diagnosis_code, diagnosis_label
ALTER TABLE sessions ADD COLUMN diagnosis_code TEXT;
ALTER TABLE sessions ADD COLUMN diagnosis_label TEXT;)sql"},
    {7, R"sql(-- creates `speaker_embeddings` (IF NOT EXISTS)
CREATE TABLE IF NOT EXISTS speaker_embeddings (
  id TEXT PRIMARY KEY NOT NULL,
  label TEXT NOT NULL DEFAULT 'Therapist',
  embedding BLOB NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql"},
    {8, R"sql(-- sessions: adds speaker_stats
ALTER TABLE sessions ADD COLUMN speaker_stats TEXT;)sql"},
    {9, R"sql(-- sessions: adds note_extractions
ALTER TABLE sessions ADD COLUMN note_extractions TEXT;)sql"},
    {10, R"sql(-- sessions: adds session_summary
ALTER TABLE sessions ADD COLUMN session_summary TEXT;)sql"},
    {11, R"sql(-- patients: adds case_overview; seeds the setting therapy_modality = 'integrative'
ALTER TABLE patients ADD COLUMN case_overview TEXT;
INSERT INTO app_config (key, value) VALUES ('therapy_modality', 'integrative')
ON CONFLICT(key) DO NOTHING;)sql"},
    {12, R"sql(-- patients: adds modality
ALTER TABLE patients ADD COLUMN modality TEXT NOT NULL DEFAULT 'integrative';)sql"},
    {13, R"sql(-- creates `network_usage_log` (IF NOT EXISTS)
CREATE TABLE IF NOT EXISTS network_usage_log (
  service_name TEXT PRIMARY KEY,
  last_accessed_at TEXT NOT NULL
);)sql"},
    {14, R"sql(-- sessions: adds session_type and num_speakers
ALTER TABLE sessions ADD COLUMN session_type TEXT NOT NULL DEFAULT 'individual' CHECK (session_type IN ('individual', 'couples', 'group'));
ALTER TABLE sessions ADD COLUMN num_speakers INTEGER NOT NULL DEFAULT 2;)sql"},
    {15, R"sql(-- patients: adds pronouns
ALTER TABLE patients ADD COLUMN pronouns TEXT;)sql"},
    {16, R"sql(-- patients: adds note_format
ALTER TABLE patients ADD COLUMN note_format TEXT;)sql"},
    {17, R"sql(-- sessions: adds session_setting; patients: adds default_session_setting (TESS-28)
ALTER TABLE sessions ADD COLUMN session_setting TEXT NOT NULL DEFAULT 'in-person' CHECK (session_setting IN ('in-person', 'telehealth'));
ALTER TABLE patients ADD COLUMN default_session_setting TEXT CHECK (default_session_setting IS NULL OR default_session_setting IN ('in-person', 'telehealth'));)sql"},
    {18,
     R"sql(-- reserved slot: an unmerged earlier change used version 18; databases that recorded it skip this slot (TESS-77)
SELECT 1;)sql"},
    {19, R"sql(-- patients: adds diagnoses (TESS-77)
ALTER TABLE patients ADD COLUMN diagnoses TEXT;)sql"},
    {20, R"sql(-- patients: adds auto_stop_minutes (TESS-211)
ALTER TABLE patients ADD COLUMN auto_stop_minutes INTEGER CHECK (auto_stop_minutes IS NULL OR auto_stop_minutes >= 0);)sql"},
    {21, R"sql(-- patients: adds note_prompt (TESS-276)
ALTER TABLE patients ADD COLUMN note_prompt TEXT;)sql"},
    {22,
     R"sql(-- sessions: adds transcript_turns (legacy sessions are filled once at start-up from their transcript text) (TESS-317)
ALTER TABLE sessions ADD COLUMN transcript_turns TEXT;)sql"},
    {23, R"sql(-- sessions: adds audio_layout (TESS-319)
ALTER TABLE sessions ADD COLUMN audio_layout TEXT NOT NULL DEFAULT 'mono';)sql"},
    {24, R"sql(-- sessions: adds transcript_turns_streaming (TESS-329)
ALTER TABLE sessions ADD COLUMN transcript_turns_streaming TEXT;)sql"},
    {25, R"sql(-- sessions: adds source (TESS-352, TESS-353)
ALTER TABLE sessions ADD COLUMN source TEXT NOT NULL DEFAULT 'recorded';)sql"},
    {26, R"sql(-- sessions: adds started_at and ended_at (TESS-466)
ALTER TABLE sessions ADD COLUMN started_at TEXT;
ALTER TABLE sessions ADD COLUMN ended_at TEXT;)sql"},
    {27,
     R"sql(-- sessions: adds note_reviewed_at and stamps it on sessions that already have a note (TESS-365)
ALTER TABLE sessions ADD COLUMN note_reviewed_at TEXT;
UPDATE sessions SET note_reviewed_at = datetime('now')
WHERE status IN ('notes-ready', 'finalized');)sql"},
    {28, R"sql(-- creates `offices`; sessions: adds office_id (rows are never filled) (TESS-475)
CREATE TABLE offices (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0,
  archived_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
ALTER TABLE sessions ADD COLUMN office_id TEXT;)sql"},
    {29, R"sql(-- patients: adds export_header_fields (TESS-474)
ALTER TABLE patients ADD COLUMN export_header_fields TEXT;)sql"},
    {30, R"sql(-- sessions: adds cpt_code (TESS-393)
ALTER TABLE sessions ADD COLUMN cpt_code TEXT;)sql"},
    {31, R"sql(-- sessions: adds far_end_lost_at_sec (TESS-547)
ALTER TABLE sessions ADD COLUMN far_end_lost_at_sec INTEGER;)sql"},
    {32,
     R"sql(-- sessions: adds note_pipeline, note_gen_stats, note_facts, note_field_meta (TESS-588)
ALTER TABLE sessions ADD COLUMN note_pipeline TEXT;
ALTER TABLE sessions ADD COLUMN note_gen_stats TEXT;
ALTER TABLE sessions ADD COLUMN note_facts TEXT;
ALTER TABLE sessions ADD COLUMN note_field_meta TEXT;)sql"},
    {33, R"sql(-- creates `note_templates` (IF NOT EXISTS) (TESS-591)
CREATE TABLE IF NOT EXISTS note_templates (
  id TEXT NOT NULL,
  version INTEGER NOT NULL,
  name TEXT NOT NULL,
  spec TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  PRIMARY KEY (id, version)
);)sql"},
    {34, R"sql(-- patients: adds treatment_goals (TESS-316)
ALTER TABLE patients ADD COLUMN treatment_goals TEXT;)sql"},
    {35, R"sql(-- sessions: the pending-notes count and list filter by status
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions (status, recorded_at DESC);)sql"},
    {36, R"sql(-- sessions: the patient list counts each patient's pending and unreviewed notes from the index alone
CREATE INDEX IF NOT EXISTS idx_sessions_patient_status ON sessions (patient_id, status, note_reviewed_at);)sql"},
};

}  // namespace

// A new entry has to work on tables that already hold rows. SQLite accepts a NOT NULL column in
// ADD COLUMN only with a constant default that isn't null, as in 5, where existing sessions read
// 'soap'; datetime('now') is refused there, and 27 gets its time stamps through an UPDATE instead.
// Start a CHECK with the column's name: checked_column reads the name from the start of the failed
// expression, so session_type set to 'family' is answered with "Not an accepted value for the
// session type." An expression that starts with a capital letter or a bracket gets only the
// general sentence.
std::span<const Migration> builtin_migrations() {
  // The array converts to a span of its address and its length, so nothing is copied and an
  // appended entry is counted without any other change here. The array has static storage, which
  // keeps the span valid for the whole run. Version n stands at index n - 1, for instance 18 at
  // index 17; the SELECT 1 in that slot changes nothing in the schema but keeps the numbers
  // without a gap. It does return a row, so whatever runs the scripts has to accept one.
  return kMigrations;
}

// This table stands apart from the numbered migrations because even version 1 needs a place to be
// recorded. Run the statement before reading or writing any version. IF NOT EXISTS lets it run
// again on a database that has the table, and the rows in it stay. It compares the name only, so a
// column added to this text later would not reach databases where the table already exists.
std::string_view schema_migrations_table_sql() {
  // The primary key refuses a second row for the same version. As an INTEGER PRIMARY KEY it is
  // also SQLite's row id, so inserting NULL doesn't fail but picks a number, usually the highest
  // plus one; after 36 that would record 37 as applied. Always give the version explicitly.
  // applied_at can be left out, since the default fills in the current UTC time as text. The
  // returned view points at a string literal and stays valid for the whole run.
  return R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql";
}

}  // namespace tess
