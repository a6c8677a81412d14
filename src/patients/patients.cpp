/*
 * Turns patient rows and problem lists into JSON and back, and carries out the commands that list,
 * read, create, update, archive and unarchive patients. A command handler reads its arguments,
 * then calls a function that checks the fields and runs its SQL inside db.with. Reads go through
 * PATIENT_SELECT and patient_from_row, whose column order must agree. Create and update read the
 * row again in the same db.with call, so the caller gets the patient as stored. Refusals and
 * database errors travel back as text in std::expected.
 */
#include "patients/patients.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "db/column_read.hpp"
#include "db/db.hpp"
#include "export_header/export_header.hpp"
#include "patients/patients_internal.hpp"
#include "util/calendar.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

namespace tess {

// ---------------------------------------------------------------------------------------------
// Diagnoses

Json to_json(const Diagnosis& diagnosis) {
  Json out = Json::object();
  out["code"] = diagnosis.code;
  out["label"] = diagnosis.label;
  return out;
}

namespace {

// Tells a missing member from one of the wrong type. A member that is present but null is a type
// mismatch, not a missing field.
std::expected<std::string, std::string> diagnosis_member(const Json& record,
                                                         std::string_view name) {
  auto it = record.find(name);
  if (it == record.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return std::unexpected(describe_type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

// The array form has no member names, so only the type can be wrong; the caller has already
// checked that the element exists.
std::expected<std::string, std::string> diagnosis_element(const Json& value) {
  if (!value.is_string()) return std::unexpected(describe_type_mismatch(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

// Accepts both forms of a record, so {"code":"a","label":"b"} and ["a","b"] give the same
// Diagnosis. The code is read before the label in each, so when both are bad the message is about
// the code.
std::expected<Diagnosis, std::string> diagnosis_from_json(const Json& value) {
  if (value.is_object()) {
    auto code = diagnosis_member(value, "code");
    if (!code) return std::unexpected(std::move(code.error()));
    auto label = diagnosis_member(value, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    return Diagnosis{std::move(*code), std::move(*label)};
  }
  if (value.is_array()) {
    // The length is settled before value[0] and value[1] are read. Three elements give "invalid
    // length 3, expected struct Diagnosis with 2 elements".
    if (value.size() != 2) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct Diagnosis with 2 elements", value.size()));
    }
    auto code = diagnosis_element(value[0]);
    if (!code) return std::unexpected(std::move(code.error()));
    auto label = diagnosis_element(value[1]);
    if (!label) return std::unexpected(std::move(label.error()));
    return Diagnosis{std::move(*code), std::move(*label)};
  }
  return std::unexpected(describe_type_mismatch(value, "struct Diagnosis"));
}

std::vector<Diagnosis> parse_stored_diagnoses(std::string_view text) {
  // The request reader keeps the last of two equal members, but a stored record that holds one
  // twice is damaged: the keys of each record object are tracked while the text is parsed.
  std::vector<std::unordered_set<std::string>> open_objects;
  bool repeated_member = false;
  // The callback only observes: it returns true for each event, so the parser keeps all values and
  // the result is the same as without it.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // A size of one means the key belongs to an outermost object, which is a record. In
        // [{"code":"a","code":"b"}] the second insert finds "code" already there and sets the
        // flag; keys of an object nested inside a record are not tracked.
        if (open_objects.size() == 1 &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated_member = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which is not an array, so the
  // test below covers bad syntax and a wrong outer type alike.
  const Json parsed = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (repeated_member || !parsed.is_array()) return {};
  std::vector<Diagnosis> list;
  list.reserve(parsed.size());
  for (const auto& item : parsed) {
    auto diagnosis = diagnosis_from_json(item);
    // One bad record drops the whole list, including the records already read, so a caller never
    // gets part of a problem list.
    if (!diagnosis) return {};
    list.push_back(std::move(*diagnosis));
  }
  return list;
}

// The nothing returned for an empty list matches patient_from_row, which leaves diagnoses empty
// when the column is NULL, so an empty list survives being stored and read.
std::optional<std::string> stored_diagnoses(const std::vector<Diagnosis>& diagnoses) {
  if (diagnoses.empty()) return std::nullopt;
  Json list = Json::array();
  for (const auto& d : diagnoses) list.push_back(to_json(d));
  return dump_json(list);
}

// ---------------------------------------------------------------------------------------------
// The patient record

Json to_json(const Patient& p) {
  // A patient without diagnoses gets an empty array here, although the column holds NULL in that
  // case.
  Json diagnoses = Json::array();
  for (const auto& d : p.diagnoses) diagnoses.push_back(to_json(d));
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["dob"] = optional_json(p.dob);
  out["notes"] = optional_json(p.notes);
  out["created_at"] = p.created_at;
  out["updated_at"] = p.updated_at;
  out["archived_at"] = optional_json(p.archived_at);
  out["case_overview"] = optional_json(p.case_overview);
  out["modality"] = p.modality;
  out["pronouns"] = optional_json(p.pronouns);
  out["note_format"] = optional_json(p.note_format);
  out["default_session_setting"] = optional_json(p.default_session_setting);
  out["diagnoses"] = std::move(diagnoses);
  out["auto_stop_minutes"] = optional_json(p.auto_stop_minutes);
  out["note_prompt"] = optional_json(p.note_prompt);
  out["export_header_fields"] = optional_json(p.export_header_fields);
  out["treatment_goals"] = optional_json(p.treatment_goals);
  out["pending_note_count"] = p.pending_note_count;
  out["unreviewed_note_count"] = p.unreviewed_note_count;
  return out;
}

// Reads the columns by position, not by name: the chain below must list its targets in the order
// of PATIENT_SELECT, nineteen in all. A column added to the statement needs a matching next call
// at the same place.
std::expected<Patient, std::string> patient_from_row(const SqlStatement& row) {
  Patient p;
  // These two columns hold encoded lists, so they are first read as plain text and decoded only
  // after all columns have been read without error.
  std::optional<std::string> diagnoses;
  std::optional<std::string> header_fields;
  column_read::Sequence columns(row);
  columns.next(p.id).next(p.name).next(p.dob).next(p.notes).next(p.created_at);
  columns.next(p.updated_at).next(p.archived_at).next(p.case_overview).next(p.modality);
  columns.next(p.pronouns).next(p.note_format).next(p.default_session_setting).next(diagnoses);
  columns.next(p.auto_stop_minutes).next(p.note_prompt).next(header_fields);
  columns.next(p.treatment_goals).next(p.pending_note_count).next(p.unreviewed_note_count);
  // Errors from the next calls are collected and looked at once here, so p must not be used before
  // this test.
  if (auto read = columns.done(); !read) return std::unexpected(std::move(read.error()));
  // Text that cannot be parsed gives an empty list and not an error, so the patient still loads.
  if (diagnoses) p.diagnoses = parse_stored_diagnoses(*diagnoses);
  if (header_fields) p.export_header_fields = parse_export_header_fields(*header_fields);
  return p;
}

// Checks in two steps with separate messages: first the form and the calendar day, then whether
// the day lies in the range allowed for a birth date.
std::expected<void, std::string> validate_dob(const std::optional<std::string>& dob) {
  // A day the calendar does not have would be stored as a birth date no one has.
  if (!dob) return {};
  auto day = parse_iso_date(*dob);
  if (!day) return std::unexpected(std::string("Date of birth must be in YYYY-MM-DD format"));
  // Both days are compared as whole days counted from 1970-01-01, so 1970-01-02 becomes 1 and
  // earlier dates are negative. The range depends on today, so a date refused now may pass later.
  if (!birth_day_in_range(std::chrono::sys_days(*day).time_since_epoch().count(),
                          today_civil_days())) {
    return std::unexpected(std::string(kBirthDateRangeText));
  }
  return {};
}

namespace patients_detail {
namespace {

// The statement is joined once, on the first call, and the same string is returned afterwards. It
// has no archived_at condition, so archived patients are found too.
const std::string& patient_by_id_sql() {
  static const std::string sql = std::string(PATIENT_SELECT) + " WHERE id = ?1;";
  return sql;
}

}  // namespace

// Takes an open connection, so it can run inside a db.with call that has just written the row. The
// result has three layers, peeled in order: the query may fail, there may be no row, and the row
// may fail to map.
std::expected<std::optional<Patient>, std::string> read_patient(SqlConnection& c,
                                                                std::string_view id) {
  auto row = c.query_row(patient_by_id_sql(), patient_from_row, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a successful answer, kept apart from an error so that callers can decide what an
  // unknown id means.
  if (!*row) return std::nullopt;
  if (!**row) return std::unexpected(std::move((**row).error()));
  return std::move(***row);
}

// For use right after a write, where the row is expected to exist: here a missing row becomes an
// error, not an empty answer.
std::expected<Patient, std::string> read_written_patient(SqlConnection& c, std::string_view id) {
  auto patient = read_patient(c, id);
  if (!patient) return std::unexpected(std::move(patient.error()));
  if (!*patient) return std::unexpected(std::string(kNoRows));
  return std::move(**patient);
}

}  // namespace patients_detail

// Opens its own db.with call around read_patient. Code that already holds a connection calls
// read_patient directly.
std::expected<std::optional<Patient>, std::string> load_patient(AppDb& db, std::string_view id) {
  return db.with([&](SqlConnection& c) { return patients_detail::read_patient(c, id); });
}

// ---------------------------------------------------------------------------------------------
// Commands on the record

namespace {

using patients_detail::read_written_patient;

// Used only when the therapy_modality setting is absent or cannot be read. It is one of the keys
// in kModalityKeys.
constexpr std::string_view kDefaultModality = "integrative";

// Both statements are built once and sort by name; they differ only in the archived_at condition.
std::expected<std::vector<Patient>, std::string> list_patients(AppDb& db, bool include_archived) {
  static const std::string active_sql =
      std::string(PATIENT_SELECT) + " WHERE archived_at IS NULL ORDER BY name ASC;";
  static const std::string all_sql = std::string(PATIENT_SELECT) + " ORDER BY name ASC;";
  return db.with([&](SqlConnection& c) -> std::expected<std::vector<Patient>, std::string> {
    auto rows = c.query_map(include_archived ? all_sql : active_sql, patient_from_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Patient> patients;
    patients.reserve(rows->size());
    for (auto& row : *rows) {
      // One row that cannot be mapped fails the whole list, so a patient is never silently missing
      // from it.
      if (!row) return std::unexpected(std::move(row.error()));
      patients.push_back(std::move(*row));
    }
    return patients;
  });
}

// The trimmed name, or the refusal of an empty one.
std::expected<std::string, std::string> checked_name(std::string_view name) {
  // The trimmed view points into the caller's text, so the result is copied into a new string.
  // This lets check_fields assign it back to the very field it came from.
  const std::string_view trimmed = trim_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string("Patient name cannot be empty"));
  return std::string(trimmed);
}

// The fields that create and update have in common. The members are filled by position in
// identity_args, so their order matters there.
struct PatientFields {
  std::string name;  // trimmed once checked
  std::optional<std::string> dob;
  std::optional<std::string> notes;
  std::optional<std::string> pronouns;
};

// Columns not named here, such as created_at, get the table's own defaults, which is why
// create_patient reads the row back.
std::expected<std::int64_t, std::string> insert_patient(SqlConnection& c, std::string_view id,
                                                        const PatientFields& f,
                                                        std::string_view modality) {
  static constexpr std::string_view kSql =
      R"sql(INSERT INTO patients (id, name, dob, notes, modality, pronouns) VALUES (?1, ?2, ?3, ?4, ?5, ?6);)sql";
  return c.execute(kSql, id, f.name, f.dob, f.notes, modality, f.pronouns);
}

// Overwrites all four fields at once, so a caller has to send the values it wants to keep as well.
// The archived_at condition makes an archived patient read-only here: no row matches and the count
// is zero. The id is the last parameter, ?5.
std::expected<std::int64_t, std::string> update_active_patient(SqlConnection& c,
                                                               std::string_view id,
                                                               const PatientFields& f) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET name = ?1, dob = ?2, notes = ?3, pronouns = ?4, updated_at = datetime('now') WHERE id = ?5 AND archived_at IS NULL;)sql";
  return c.execute(kSql, f.name, f.dob, f.notes, f.pronouns, id);
}

// The condition on archived_at keeps the first archiving time: a second call matches no row, and
// change_state reports it as a refusal.
std::expected<std::int64_t, std::string> mark_archived(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET archived_at = datetime('now') WHERE id = ?1 AND archived_at IS NULL;)sql";
  return c.execute(kSql, id);
}

// The mirror of mark_archived: it matches archived patients only, so a patient who is already
// active gives zero rows. It also moves updated_at, which mark_archived leaves alone.
std::expected<std::int64_t, std::string> mark_unarchived(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET archived_at = NULL, updated_at = datetime('now') WHERE id = ?1 AND archived_at IS NOT NULL;)sql";
  return c.execute(kSql, id);
}

// The identity fields checked and shaped in place: the name trimmed (and not empty), then the
// date of birth checked; the name is checked first.
std::expected<void, std::string> check_fields(PatientFields& fields) {
  auto trimmed = checked_name(fields.name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  fields.name = std::move(*trimmed);
  return validate_dob(fields.dob);
}

std::expected<Patient, std::string> create_patient(AppDb& db, PatientFields fields) {
  // A patient starts with the practice's modality; an unreadable setting is not worth failing
  // the creation for.
  auto setting = get_config_value(db, "therapy_modality");
  // The setting has two layers, a read that may fail and a value that may be absent; either one
  // leads to the default. A value that is present is used as it stands.
  const std::string modality =
      setting && *setting ? std::move(**setting) : std::string(kDefaultModality);
  // The checks run before db.with, so a bad name or date is refused without an insert being tried.
  if (auto checked = check_fields(fields); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return db.with([&](SqlConnection& c) -> std::expected<Patient, std::string> {
    const std::string id = uuid_v4();
    if (auto inserted = insert_patient(c, id, fields, modality); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // Reads the new row in the same db.with call, so the reply includes what the table filled in
    // and the session counts.
    return read_written_patient(c, id);
  });
}

// Checks the fields as create_patient does, so the name is stored trimmed here too. The modality
// is not touched.
std::expected<Patient, std::string> update_patient(AppDb& db, std::string_view id,
                                                   PatientFields fields) {
  if (auto checked = check_fields(fields); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return db.with([&](SqlConnection& c) -> std::expected<Patient, std::string> {
    auto changed = update_active_patient(c, id, fields);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Zero changed rows cannot tell an unknown id from an archived patient, so the message names
    // both.
    if (*changed == 0) return std::unexpected(std::string("Patient not found or is archived"));
    return read_written_patient(c, id);
  });
}

// Runs a state change that touches one row when the patient is in the expected state.
using StateChange = std::expected<std::int64_t, std::string> (*)(SqlConnection&, std::string_view);

// Shared by archiving and unarchiving, which differ only in the statement and the refusal text.
// The row count is the state test, so there is no separate read beforehand that could disagree
// with the write.
std::expected<void, std::string> change_state(AppDb& db, std::string_view id, StateChange change,
                                              std::string_view refusal) {
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    auto changed = change(c, id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(std::string(refusal));
    return {};
  });
}

Json patients_json(const std::vector<Patient>& patients) {
  Json out = Json::array();
  for (const auto& p : patients) out.push_back(to_json(p));
  return out;
}

CommandResult cmd_list_patients(CallContext& c) {
  TESS_TRY(include_archived, c.required<bool>("includeArchived"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(patients, list_patients(*db, include_archived));
  return patients_json(patients);
}

CommandResult cmd_get_patient(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(patient, load_patient(*db, id));
  // An unknown id is a successful call that answers null; only a failed read is an error.
  return patient ? to_json(*patient) : Json(nullptr);
}

// The identity arguments of create and update, read in the order the commands declare them.
std::expected<PatientFields, std::string> identity_args(CallContext& c) {
  TESS_TRY(name, c.required<std::string>("name"));
  TESS_TRY(dob, c.optional<std::string>("dob"));
  TESS_TRY(notes, c.optional<std::string>("notes"));
  TESS_TRY(pronouns, c.optional<std::string>("pronouns"));
  // Filled by position in the member order of PatientFields. The last three have the same type, so
  // swapping two of them would still compile and store values in the wrong columns.
  return PatientFields{std::move(name), std::move(dob), std::move(notes), std::move(pronouns)};
}

CommandResult cmd_create_patient(CallContext& c) {
  TESS_TRY(fields, identity_args(c));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(patient, create_patient(*db, std::move(fields)));
  return to_json(patient);
}

// The id is read before the shared fields, so a call without an id fails on that first, whatever
// the other arguments hold.
CommandResult cmd_update_patient(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(fields, identity_args(c));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(patient, update_patient(*db, id, std::move(fields)));
  return to_json(patient);
}

// Succeeds with null only when a row really changed; archiving twice gives the refusal the second
// time.
CommandResult cmd_archive_patient(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(change_state(*db, id, mark_archived, "Patient not found or already archived"));
  return Json(nullptr);
}

CommandResult cmd_unarchive_patient(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(change_state(*db, id, mark_unarchived, "Patient not found or is not archived"));
  return Json(nullptr);
}

}  // namespace

namespace patients_detail {

// The declared arguments mirror what the handlers read: "string | null" stands for those read with
// c.optional, the others for those read with c.required. A renamed argument has to change in both
// places.
std::vector<CommandSpec> record_commands() {
  return {
      {"list_patients", Mode::Sync, cmd_list_patients, Lane::Shared,
          {{"includeArchived", "boolean"}}, "Patient[]"},
      {"get_patient", Mode::Sync, cmd_get_patient, Lane::Shared,
          {{"id", "string"}}, "Patient | null"},
      {"create_patient", Mode::Sync, cmd_create_patient, Lane::Shared,
          {
              {"name", "string"},
              {"dob", "string | null"},
              {"notes", "string | null"},
              {"pronouns", "string | null"},
          },
          "Patient"},
      {"update_patient", Mode::Sync, cmd_update_patient, Lane::Shared,
          {
              {"id", "string"},
              {"name", "string"},
              {"dob", "string | null"},
              {"notes", "string | null"},
              {"pronouns", "string | null"},
          },
          "Patient"},
      {"archive_patient", Mode::Sync, cmd_archive_patient, Lane::Shared,
          {{"id", "string"}}, "null"},
      {"unarchive_patient", Mode::Sync, cmd_unarchive_patient, Lane::Shared,
          {{"id", "string"}}, "null"},
  };
}

}  // namespace patients_detail

// Joins the three groups in the order record, settings, deletion. A command added to one of the
// groups is picked up here without a change, but a new group has to be added to this list.
std::vector<CommandSpec> patients_commands() {
  std::vector<CommandSpec> all;
  for (auto group : {patients_detail::record_commands(), patients_detail::setting_commands(),
                     patients_detail::deletion_commands()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

}  // namespace tess
