#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace tess {

std::string describe_type_mismatch(const Json& value, std::string_view expected) {
  std::string actual;
  switch (value.type()) {
    case Json::value_t::null: actual = "null"; break;
    case Json::value_t::boolean: actual = fmt::format("boolean `{}`", value.get<bool>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: actual = fmt::format("integer `{}`", value.dump()); break;
    case Json::value_t::number_float: actual = fmt::format("floating point `{}`", value.dump()); break;
    case Json::value_t::string: actual = fmt::format("string {}", value.dump()); break;
    case Json::value_t::array: actual = "sequence"; break;
    case Json::value_t::object: actual = "map"; break;
    default: actual = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", actual, expected);
}

std::expected<const Json*, std::string> CallContext::lookup(std::string_view key) const {
  if (std::holds_alternative<BytesPayload>(payload_)) {
    return std::unexpected(wrap(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  const Json& args = std::get<Json>(payload_);
  if (!args.is_object()) return static_cast<const Json*>(nullptr);
  auto it = args.find(key);
  if (it == args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

std::string CallContext::missing_key_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CallContext::wrap(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Dispatcher::Dispatcher(std::vector<CommandSpec> table) : by_length_(kMaxNameLength + 1) {
  for (const auto& spec : table) {
    if (spec.name.size() < kMinNameLength || spec.name.size() > kMaxNameLength) {
      throw std::logic_error("command name length out of range");
    }
    if (find(spec.name) != nullptr) throw std::logic_error("duplicate command name");
    by_length_[spec.name.size()].push_back(spec);
    ++count_;
  }
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  for (const auto& spec : by_length_[name.size()]) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

namespace {

// Sorted, for a binary search. Settings, models, devices, offices and the practice's defaults
// are not clinical: the lock screen and the onboarding need some of them.
constexpr auto kClinicalCommands = std::to_array<std::string_view>({
    "archive_patient",
    "cmd_abandon_recording",
    "cmd_create_typed_session",
    "cmd_delete_patient",
    "cmd_delete_session",
    "cmd_delete_session_audio",
    "cmd_delete_session_transcript",
    "cmd_dev_delete_recording_sessions",
    "cmd_dev_import_transcript",
    "cmd_enqueue_all_pending_notes",
    "cmd_export_note_text",
    "cmd_export_session_transcript",
    "cmd_export_sessions_csv",
    "cmd_finalize_notes",
    "cmd_generate_notes",
    "cmd_get_active_recording",
    "cmd_get_activity_snapshot",
    "cmd_get_effective_export_header_fields",
    "cmd_get_patient_deletion_summary",
    "cmd_import_ehr_note",
    "cmd_import_recording",
    "cmd_import_transcript",
    "cmd_list_pending_sessions",
    "cmd_mark_note_reviewed",
    "cmd_pause_recording",
    "cmd_preview_note_import",
    "cmd_print_page",
    "cmd_print_to_pdf",
    "cmd_regenerate_case_overview",
    "cmd_regenerate_note_field",
    "cmd_resume_recording",
    "cmd_retranscribe_split_session",
    "cmd_save_diagnosis",
    "cmd_save_notes",
    "cmd_set_patient_auto_stop_minutes",
    "cmd_set_patient_default_session_setting",
    "cmd_set_patient_diagnoses",
    "cmd_set_patient_export_header_fields",
    "cmd_set_patient_modality",
    "cmd_set_patient_note_format",
    "cmd_set_patient_note_prompt",
    "cmd_set_patient_treatment_goals",
    "cmd_set_session_cpt",
    "cmd_set_session_office",
    "cmd_set_session_times",
    "cmd_start_recording",
    "cmd_stop_recording",
    "cmd_suggest_treatment_plan",
    "cmd_transcribe_and_generate",
    "cmd_transcribe_session",
    "cmd_transfer_session",
    "cmd_unfinalize_notes",
    "cmd_update_session_transcript",
    "cmd_update_session_transcript_turns",
    "create_patient",
    "db_execute",
    "db_query",
    "get_patient",
    "get_session",
    "list_patients",
    "list_sessions",
    "unarchive_patient",
    "update_patient",
});
static_assert(std::ranges::is_sorted(kClinicalCommands));

}  // namespace

bool is_clinical_command(std::string_view name) {
  return std::ranges::binary_search(kClinicalCommands, name);
}

void answer_with(const AnswerFn& answer, CommandResult result) {
  if (result) {
    answer(true, std::move(*result));
  } else {
    answer(false, Json(std::move(result.error())));
  }
}

namespace {

// Runs the handler and answers; an exception escaping a body is answered as a failure rather
// than taking the process down, and its text is not shown (it may carry clinical detail).
void run_handler(const CommandSpec& spec, AppHandle& app, const Payload& payload,
                 const AnswerFn& answer) {
  CallContext ctx(spec.name, payload, app);
  CommandResult result;
  try {
    result = spec.handler(ctx);
  } catch (...) {
    result = std::unexpected(fmt::format("Command {} failed unexpectedly", spec.name));
  }
  answer_with(answer, std::move(result));
}

}  // namespace

bool Dispatcher::invoke(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const {
  const CommandSpec* spec = find(name);
  if (spec == nullptr) return false;
  if (is_clinical_command(spec->name)) {
    if (auto* lock = app.state().get<AppLockState>(); lock != nullptr && lock->locked()) {
      answer(false, Json(std::string(kAppLockedRefusal)));
      return true;
    }
  }
  if (spec->mode == Mode::Sync) {
    run_handler(*spec, app, payload, answer);
    return true;
  }
  auto call = std::make_shared<std::pair<Payload, AnswerFn>>(std::move(payload), std::move(answer));
  app.tasks().spawn([spec, &app, call] { run_handler(*spec, app, call->first, call->second); });
  return true;
}

void Dispatcher::call(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const {
  std::string shown = name;
  if (!invoke(app, std::move(name), std::move(payload), answer)) {
    answer(false, Json(fmt::format("Command {} not found", shown)));
  }
}

}  // namespace tess
