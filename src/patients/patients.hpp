// Patients: the people the clinician sees. Their record with its clinical settings and problem
// list, the commands that create, change, archive and delete them, and the deletion summary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

class AppDb;
class SqlStatement;

// One entry of a patient's problem list.
struct Diagnosis {
  std::string code;
  std::string label;
};

Json to_json(const Diagnosis& diagnosis);

// Reads one record: an object with string members `code` and `label` (others ignored), or an
// array of exactly two strings [code, label]. The failure is the JSON reader's description.
std::expected<Diagnosis, std::string> diagnosis_from_json(const Json& value);

// Reads the stored `diagnoses` column: one JSON array of records and nothing around it but JSON
// white space; a member given twice in a record is refused. Anything malformed gives an empty
// list, so a damaged value never stops the patient from being read.
std::vector<Diagnosis> parse_stored_diagnoses(std::string_view text);

// The stored form of a list: compact JSON, `code` then `label`, non-ASCII kept as UTF-8; an
// empty list is stored as NULL (nothing).
std::optional<std::string> stored_diagnoses(const std::vector<Diagnosis>& diagnoses);

template <>
struct ArgConvert<Diagnosis> {
  static std::expected<Diagnosis, std::string> from(const Json& v) {
    return diagnosis_from_json(v);
  }
};

struct Patient {
  std::string id;
  std::string name;
  std::optional<std::string> dob;
  std::optional<std::string> notes;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> case_overview;
  std::string modality;
  std::optional<std::string> pronouns;
  std::optional<std::string> note_format;
  std::optional<std::string> default_session_setting;
  std::vector<Diagnosis> diagnoses;
  std::optional<std::int32_t> auto_stop_minutes;
  std::optional<std::string> note_prompt;
  std::optional<std::vector<std::string>> export_header_fields;
  std::optional<std::string> treatment_goals;
  std::int64_t pending_note_count = 0;
  std::int64_t unreviewed_note_count = 0;
};

Json to_json(const Patient& patient);

// The one statement through which patients are read, with the two counts of each patient's
// sessions that drive the interface's badges.
inline constexpr std::string_view PATIENT_SELECT =
    "SELECT id, name, dob, notes, created_at, updated_at, archived_at, case_overview, modality, "
    "pronouns, note_format, default_session_setting, diagnoses, auto_stop_minutes, note_prompt, "
    "export_header_fields, treatment_goals, (SELECT COUNT(*) FROM sessions WHERE patient_id = "
    "patients.id AND status = 'transcribed') AS pending_note_count, (SELECT COUNT(*) FROM sessions "
    "WHERE patient_id = patients.id AND status IN ('notes-ready', 'finalized') AND "
    "note_reviewed_at IS NULL) AS unreviewed_note_count FROM patients";

// Maps one row of PATIENT_SELECT; fails only when a column holds a value of another type.
std::expected<Patient, std::string> patient_from_row(const SqlStatement& row);

// A date of birth must be four digits, '-', two digits, '-', two digits naming a real calendar
// day; an absent one passes.
std::expected<void, std::string> validate_dob(const std::optional<std::string>& dob);

// One patient by id (archived ones too); nothing when no patient has that id.
std::expected<std::optional<Patient>, std::string> load_patient(AppDb& db, std::string_view id);

// The therapy-modality keys, and the check of a modality text: one or more keys separated by
// commas, each piece trimmed before it is compared ("Invalid modality: {}").
inline constexpr std::string_view kModalityKeys[] = {
    "cbt",         "dbt",  "act", "psychodynamic", "person-centered",
    "integrative", "emdr", "eft", "gottman",       "other"};
std::expected<void, std::string> validate_modality(std::string_view modality);

// Whether a patient's note format names a built-in note template.
bool is_builtin_note_format(std::string_view format);

// Per-patient settings. Each checks its value first (nothing is written on a bad value), then
// writes one column and moves `updated_at`; an unknown id writes nothing and still succeeds,
// except for the diagnoses, which answer "Patient not found" and otherwise the patient as stored.
std::expected<void, std::string> set_patient_modality(AppDb& db, std::string_view patient_id,
                                                      std::string_view modality);
std::expected<void, std::string> set_patient_note_format(AppDb& db, std::string_view patient_id,
                                                         const std::optional<std::string>& format);
std::expected<void, std::string> set_patient_note_prompt(AppDb& db, std::string_view patient_id,
                                                         std::string_view prompt);
std::expected<void, std::string> set_patient_treatment_goals(AppDb& db, std::string_view patient_id,
                                                             std::string_view goals);
std::expected<void, std::string> set_patient_default_session_setting(
    AppDb& db, std::string_view patient_id, const std::optional<std::string>& setting);
std::expected<void, std::string> set_patient_auto_stop_minutes(AppDb& db,
                                                               std::string_view patient_id,
                                                               std::optional<std::int32_t> minutes);
std::expected<Patient, std::string> set_patient_diagnoses(AppDb& db, std::string_view patient_id,
                                                          const std::vector<Diagnosis>& diagnoses);
// Stores a generated case overview exactly as given.
std::expected<void, std::string> set_patient_case_overview(AppDb& db, std::string_view patient_id,
                                                           std::string_view overview);

// What deleting a patient would remove.
struct PatientDeletionSummary {
  std::int64_t session_count = 0;
  std::int64_t transcript_count = 0;
  std::int64_t finalized_note_count = 0;
  std::uint64_t audio_bytes = 0;  // sizes on disk of the recordings that exist
};

Json to_json(const PatientDeletionSummary& summary);

// The recording file a stored `audio_path` names, when that path is relative, free of "." and
// ".." parts and lies inside the app-data folder's `recordings` folder, also after following
// symbolic links (a link itself is refused). Nothing for any other path.
std::optional<std::filesystem::path> recording_file(const std::filesystem::path& app_data,
                                                    std::string_view audio_path);

std::expected<PatientDeletionSummary, std::string> patient_deletion_summary(
    AppDb& db, AppHandle& app, std::string_view patient_id);

// Deletes the patient and all its sessions in one transaction, then their recording files. A
// stored recording path outside the recordings folder refuses the whole deletion.
std::expected<void, std::string> db_delete_patient_cascade(AppDb& db, AppHandle& app,
                                                           std::string_view patient_id);

// list_patients, get_patient, create_patient, update_patient, archive_patient,
// unarchive_patient, cmd_get_patient_deletion_summary, cmd_delete_patient and the seven
// cmd_set_patient_* commands.
std::vector<CommandSpec> patients_commands();

}  // namespace tess
