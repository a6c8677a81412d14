// The per-patient clinical settings: modality, note format, note prompt, treatment goals,
// default session setting, auto-stop minutes, problem list and case overview.
#include <fmt/format.h>

#include <algorithm>

#include "db/db.hpp"
#include "domain/session.hpp"
#include "patients/patients.hpp"

#include "note_templates/note_templates.hpp"
#include "patients/patients_internal.hpp"
#include "util/trim.hpp"

namespace tess {

// Accepts a comma-separated list whose pieces, once trimmed, are all in kModalityKeys, and names
// the first piece that is not. With x and y as keys, "x, y" passes: the first turn checks "x" and
// leaves " y", the second trims that to "y" and finds no further comma. "x,,y" fails on the second
// turn with an empty piece in the message.
std::expected<void, std::string> validate_modality(std::string_view modality) {
  // Every piece counts: an empty text, or a leading, trailing or doubled comma, gives an empty
  // piece, which is no key.
  std::string_view rest = modality;
  for (;;) {
    // Without a comma find gives npos, and substr then takes the whole rest, so the last piece
    // needs no code of its own.
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_whitespace(rest.substr(0, comma));
    if (std::ranges::find(kModalityKeys, piece) == std::end(kModalityKeys)) {
      return std::unexpected(fmt::format("Invalid modality: {}", piece));
    }
    // Must stand before the prefix is removed: npos + 1 wraps to 0, nothing would be cut off, and
    // the loop would check the last piece forever.
    if (comma == std::string_view::npos) return {};
    // The comma lies inside rest, so comma + 1 is at most its length. After a trailing comma rest
    // is empty, and the next turn refuses it.
    rest.remove_prefix(comma + 1);
  }
}

// An exact comparison: blanks around the id or another letter case make it unknown, as nothing is
// trimmed here.
bool is_builtin_note_format(std::string_view format) {
  return std::ranges::find(kBuiltinTemplateIds, format) != std::end(kBuiltinTemplateIds);
}

namespace {

// Runs one setter's UPDATE with the shaped value. The changed-row count is not looked at: an
// unknown patient id writes nothing and still succeeds.
template <typename Value>
std::expected<void, std::string> write_setting(AppDb& db, std::string_view sql, const Value& value,
                                               std::string_view patient_id) {
  // The value is bound as ?1 and the patient id as ?2, so each statement passed in must number its
  // parameters that way. Value is a template parameter because the setters pass texts, optional
  // texts and optional numbers.
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    auto changed = c.execute(sql, value, patient_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// A trimmed text, or nothing (NULL) when only white space was given.
std::optional<std::string> trimmed_or_null(std::string_view text) {
  // " brief " becomes "brief", while "" and "   " both become nothing.
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<void, std::string> set_patient_modality(AppDb& db, std::string_view patient_id,
                                                      std::string_view modality) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET modality = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // Checked before the database is used, so a refused list leaves the stored one and updated_at
  // untouched.
  if (auto ok = validate_modality(modality); !ok) return ok;
  // Stored as received: blanks around the commas and repeated keys stay.
  return write_setting(db, kSql, modality, patient_id);
}

std::expected<void, std::string> set_patient_note_format(AppDb& db, std::string_view patient_id,
                                                         const std::optional<std::string>& format) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET note_format = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // Only a given format is checked. An empty optional skips the test and is written as it is,
  // which takes the patient's own format away.
  if (format && !is_builtin_note_format(*format)) {
    return std::unexpected(fmt::format("Invalid note format: {}", *format));
  }
  return write_setting(db, kSql, format, patient_id);
}

std::expected<void, std::string> set_patient_note_prompt(AppDb& db, std::string_view patient_id,
                                                         std::string_view prompt) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET note_prompt = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // The prompt needs no check, since any text is allowed. A blank one clears the column, so there
  // is no separate call for removing a prompt.
  return write_setting(db, kSql, trimmed_or_null(prompt), patient_id);
}

std::expected<void, std::string> set_patient_treatment_goals(AppDb& db, std::string_view patient_id,
                                                             std::string_view goals) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET treatment_goals = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // Follows the same rule as the note prompt: outer white space is dropped, and blank goals clear
  // the column.
  return write_setting(db, kSql, trimmed_or_null(goals), patient_id);
}

std::expected<void, std::string> set_patient_default_session_setting(
    AppDb& db, std::string_view patient_id, const std::optional<std::string>& setting) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET default_session_setting = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // The conversion serves only as a test of the name; what is stored is the text itself, not the
  // converted value. An empty optional passes and clears the default.
  if (setting && !session_setting_from(*setting)) {
    return std::unexpected(fmt::format("Invalid session setting: {}", *setting));
  }
  return write_setting(db, kSql, setting, patient_id);
}

std::expected<void, std::string> set_patient_auto_stop_minutes(
    AppDb& db, std::string_view patient_id, std::optional<std::int32_t> minutes) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET auto_stop_minutes = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // Zero is accepted and stored as a number, which differs from the empty optional that clears the
  // setting. So 0 and 90 pass, -1 is refused, and no upper limit is applied here.
  if (minutes && *minutes < 0) {
    return std::unexpected(std::string("auto_stop_minutes must be non-negative"));
  }
  return write_setting(db, kSql, minutes, patient_id);
}

// Replaces the whole list, so the caller must pass the entries to keep as well as the new ones.
// Unlike the setters that go through write_setting, it answers with the patient as read back and
// treats an unknown id as an error.
std::expected<Patient, std::string> set_patient_diagnoses(AppDb& db, std::string_view patient_id,
                                                          const std::vector<Diagnosis>& diagnoses) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET diagnoses = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  // One blank code refuses the whole list, and nothing is written. An empty list has no blank code
  // and passes, so it can be used to remove the diagnoses.
  const bool blank_code = std::ranges::any_of(
      diagnoses, [](const Diagnosis& d) { return trim_whitespace(d.code).empty(); });
  if (blank_code) return std::unexpected(std::string("Diagnosis code cannot be empty"));
  // Shaped before the callback starts, so the lock is not held for this work.
  const std::optional<std::string> stored = stored_diagnoses(diagnoses);
  // The update and the read-back share one hold of the lock, so the answer is what was written.
  return db.with([&](SqlConnection& c) -> std::expected<Patient, std::string> {
    auto changed = c.execute(kSql, stored, patient_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Tested before the read-back, because for an unknown id there is no row to read.
    if (*changed == 0) return std::unexpected(std::string("Patient not found"));
    return patients_detail::read_written_patient(c, patient_id);
  });
}

// Written exactly as received. Unlike the note prompt and the goals, the overview keeps its outer
// white space, and an empty text is passed on as an empty text and not as nothing.
std::expected<void, std::string> set_patient_case_overview(AppDb& db, std::string_view patient_id,
                                                           std::string_view overview) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE patients SET case_overview = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  return write_setting(db, kSql, overview, patient_id);
}

namespace {

// Shared by the commands whose setter returns no value. Since write_setting ignores the
// changed-row count, a null answer does not prove that the patient exists.
CommandResult answer_null(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

// The arguments are taken before the database, so a missing one is reported first. The other
// handlers below keep the same order and leave the checks of the values to the setters.
CommandResult cmd_set_patient_modality(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(modality, c.required<std::string>("modality"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_modality(*db, patient_id, modality));
}

CommandResult cmd_set_patient_note_format(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  // Optional, because having no format is a valid choice: the empty value is handed on and clears
  // the column.
  TESS_TRY(format, c.optional<std::string>("format"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_note_format(*db, patient_id, format));
}

CommandResult cmd_set_patient_note_prompt(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  // Required even for clearing; the caller then sends a blank text, which the setter turns into
  // nothing.
  TESS_TRY(prompt, c.required<std::string>("prompt"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_note_prompt(*db, patient_id, prompt));
}

CommandResult cmd_set_patient_treatment_goals(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(goals, c.required<std::string>("goals"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_treatment_goals(*db, patient_id, goals));
}

CommandResult cmd_set_patient_default_session_setting(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(setting, c.optional<std::string>("setting"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_default_session_setting(*db, patient_id, setting));
}

CommandResult cmd_set_patient_auto_stop_minutes(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  // Read as a signed number, so a negative value reaches the setter and gets its own message
  // there.
  TESS_TRY(minutes, c.optional<std::int32_t>("minutes"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return answer_null(set_patient_auto_stop_minutes(*db, patient_id, minutes));
}

CommandResult cmd_set_patient_diagnoses(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(diagnoses, c.required<std::vector<Diagnosis>>("diagnoses"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // The setter's error leaves here, so the conversion below runs only on a patient that was read
  // back.
  TESS_TRY(patient, set_patient_diagnoses(*db, patient_id, diagnoses));
  return to_json(patient);
}

}  // namespace

namespace patients_detail {

// An argument marked Opt must be read with c.optional in its handler and the others with
// c.required, under the same name. The last text is "null" for the handlers that end in
// answer_null and "Patient" for the diagnoses, so changing what a handler returns means changing
// its entry too.
std::vector<CommandSpec> setting_commands() {
  return {
      {"cmd_set_patient_modality", Mode::Sync, cmd_set_patient_modality, Lane::Shared,
          {{"patientId", "string"}, {"modality", "string"}}, "null"},
      {"cmd_set_patient_note_format", Mode::Sync, cmd_set_patient_note_format, Lane::Shared,
          {{"patientId", "string"}, {"format", "Opt<string>"}}, "null"},
      {"cmd_set_patient_note_prompt", Mode::Sync, cmd_set_patient_note_prompt, Lane::Shared,
          {{"patientId", "string"}, {"prompt", "string"}}, "null"},
      {"cmd_set_patient_treatment_goals", Mode::Sync, cmd_set_patient_treatment_goals, Lane::Shared,
          {{"patientId", "string"}, {"goals", "string"}}, "null"},
      {"cmd_set_patient_default_session_setting", Mode::Sync, cmd_set_patient_default_session_setting, Lane::Shared,
          {
              {"patientId", "string"},
              {"setting", "Opt<SessionSetting>"},
          },
          "null"},
      {"cmd_set_patient_auto_stop_minutes", Mode::Sync, cmd_set_patient_auto_stop_minutes, Lane::Shared,
          {
              {"patientId", "string"},
              {"minutes", "Opt<number>"},
          },
          "null"},
      {"cmd_set_patient_diagnoses", Mode::Sync, cmd_set_patient_diagnoses, Lane::Shared,
          {{"patientId", "string"}, {"diagnoses", "Diagnosis[]"}}, "Patient"},
  };
}

}  // namespace patients_detail
}  // namespace tess
