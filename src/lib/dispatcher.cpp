#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "lib/contract.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "util/json.hpp"

namespace tess {
namespace {
[[maybe_unused]] constexpr std::string_view kDispatcherLog = "app_lib";
}  // namespace

std::string describe_type_mismatch(const Json& value, std::string_view expected) {
  std::string actual;
  switch (value.type()) {
    case Json::value_t::null: actual = "null"; break;
    case Json::value_t::boolean: actual = fmt::format("boolean `{}`", value.get<bool>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      actual = fmt::format("integer `{}`", dump_json(value));
      break;
    case Json::value_t::number_float:
      actual = fmt::format("floating point `{}`", dump_json(value));
      break;
    case Json::value_t::string: actual = fmt::format("string {}", dump_json(value)); break;
    case Json::value_t::array: actual = "sequence"; break;
    case Json::value_t::object: actual = "map"; break;
    default: actual = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", actual, expected);
}

std::optional<std::string> CallContext::contract_fault(std::string_view key, Read read) const {
  if (spec_ == nullptr || spec_->result.empty()) return std::nullopt;
  auto it = std::ranges::find(spec_->args, key, &ArgSpec::key);
  if (it == spec_->args.end()) {
    return fmt::format("command {} reads key {}, which its contract does not declare", command_,
                       key);
  }
  if (read == Read::Required && (it->presence == Presence::Omittable || type_admits_null(it->type))) {
    return fmt::format("command {} requires key {}, which its contract lets the interface leave out",
                       command_, key);
  }
  return std::nullopt;
}

std::expected<const Json*, std::string> CallContext::lookup(std::string_view key, Read read) const {
  if (auto fault = contract_fault(key, read)) {
#ifdef TESSARINE_STRICT_CONTRACT
    return std::unexpected(wrap(key, *fault));
#else
    log::error(kDispatcherLog, "{}", *fault);
#endif
  }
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

Dispatcher::Dispatcher(std::vector<CommandSpec> table, FailureWording wording)
    : by_length_(kMaxNameLength + 1), wording_(wording) {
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

std::vector<std::string_view> Dispatcher::names() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  for (const auto& group : by_length_) {
    for (const auto& spec : group) out.push_back(spec.name);
  }
  return out;
}

namespace {

// What the lock screen, the start-up gate and unlocking call while the back end is locked; every
// other command waits for the unlock. The gate's screens that only read (database error,
// onboarding status, agreement status and text, whether the notes model needs an update) come
// before the lock screen; what writes (accepting the agreement, finishing onboarding, the model
// download) waits for the unlock like every other change. The privacy holder around the lock
// screen reads its one flag there, so names stay masked after the unlock. The shell's own
// operations pass the same gate: the window can always be closed (and a close while recording
// asks first), but no file dialog hands out a path while locked.
struct LockedAllowance {
  std::string_view command;
  // When set, only a call whose `key` argument is this text: the lock screen's own line reads
  // the terminology setting, and no other setting is read while locked.
  std::string_view only_key = {};
};

constexpr auto kAllowedWhileLocked = std::to_array<LockedAllowance>({
    // unlocking
    {"cmd_get_app_lock_enabled"},
    {"cmd_check_auth_availability"},
    {"cmd_authenticate"},
    {"cmd_set_app_lock_enabled"},  // switching it off asks for the password first
    // the lock screen and the privacy holder around it
    {"cmd_get_config", "terminology"},
    {"cmd_get_privacy_mode"},
    // the start-up gate
    {"cmd_get_onboarding_status"},
    {"cmd_get_db_setup_error"},
    {"cmd_reset_database"},  // asks for the lock's password itself
    {"cmd_retry_database_open"},
    {"cmd_get_eula_status"},
    {"cmd_get_eula_text"},
    {"cmd_needs_model_update"},
    // the window
    {"shell_exit"},
    {"shell_window_intercept_close"},
    {"shell_window_destroy"},
    {"shell_message_dialog"},
    // a panel that closes under the lock gives up the file it was handed; this only takes away
    {"cmd_release_dialog_grants"},
});

bool key_argument_is(const Payload& payload, std::string_view key) {
  const Json* args = std::get_if<Json>(&payload);
  if (args == nullptr || !args->is_object()) return false;
  auto it = args->find("key");
  return it != args->end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

}  // namespace

bool allowed_while_locked(std::string_view name, const Payload& payload) {
  auto it = std::ranges::find(kAllowedWhileLocked, name, &LockedAllowance::command);
  if (it == kAllowedWhileLocked.end()) return false;
  return it->only_key.empty() || key_argument_is(payload, it->only_key);
}

std::expected<void, std::string> pass_lock_gate(AppHandle& app, std::string_view name,
                                                const Payload& payload) {
  auto* lock = app.state().get<AppLockState>();
  if (lock == nullptr || !lock->locked() || allowed_while_locked(name, payload)) return {};
  return std::unexpected(std::string(kAppLockedRefusal));
}

std::expected<void, std::string> check_argument_text(std::string_view command,
                                                     std::string_view text) {
  if (text.size() > kMaxArgumentBytes) {
    return std::unexpected(fmt::format("The arguments of {} are larger than {} MiB.", command,
                                       kMaxArgumentBytes / (1024 * 1024)));
  }
  // Strings are followed as JSON writes them, so for valid text this is its true nesting; for
  // invalid text the reader stops at the first fault, and the prefix it read nests no deeper.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxArgumentDepth) {
        return std::unexpected(fmt::format("The arguments of {} nest deeper than {} levels.",
                                           command, kMaxArgumentDepth));
      }
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Payload parse_arguments(std::string_view text) {
  Json args = Json::parse(text.begin(), text.end(), nullptr, false);
  if (args.is_discarded()) return BytesPayload{std::string(text)};
  return args;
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
                 const AnswerFn& answer, std::stop_token stop, FailureWording wording) {
  CallContext ctx(spec.name, payload, app, std::move(stop), &spec);
  CommandResult result;
  try {
    result = spec.handler(ctx);
  } catch (...) {
    log_escaped_exception(fmt::format("Command {}", spec.name));
    result = std::unexpected(fmt::format("Command {} failed unexpectedly", spec.name));
  }
  if (result && !spec.result.empty() && !answer_admitted(spec.result, *result)) {
    // The answer's value is left out of the text: it may be clinical.
    const std::string fault = fmt::format(
        "command {} answered a value that its contract's answer type {} does not admit", spec.name,
        spec.result);
#ifdef TESSARINE_STRICT_CONTRACT
    result = std::unexpected(fault);
#else
    log::error(kDispatcherLog, "{}", fault);
#endif
  }
  if (!result && wording != nullptr) result = std::unexpected(wording(spec, std::move(result.error())));
  answer_with(answer, std::move(result));
}

bool refused_while_locked(const CommandSpec& spec, AppHandle& app, const Payload& payload,
                          const AnswerFn& answer) {
  auto passed = pass_lock_gate(app, spec.name, payload);
  if (passed) return false;
  answer(false, Json(std::move(passed.error())));
  return true;
}

// The lock's gate, then the handler: as a job of its own for a background command, at once for
// a synchronous one, as a new task for an asynchronous one.
void dispatch(const CommandSpec& spec, AppHandle& app, Payload payload, AnswerFn answer,
              FailureWording wording) {
  if (refused_while_locked(spec, app, payload, answer)) return;
  if (spec.lane == Lane::Background) {
    auto call =
        std::make_shared<std::pair<Payload, AnswerFn>>(std::move(payload), std::move(answer));
    auto started = app.jobs().launch(std::string(spec.name), [&spec, &app, call, wording](std::stop_token stop) {
      run_handler(spec, app, call->first, call->second, std::move(stop), wording);
    });
    if (!started) call->second(false, Json(started.error()));
    return;
  }
  if (spec.mode == Mode::Sync) {
    run_handler(spec, app, payload, answer, app.jobs().quit_token(), wording);
    return;
  }
  auto call = std::make_shared<std::pair<Payload, AnswerFn>>(std::move(payload), std::move(answer));
  app.tasks().spawn([&spec, &app, call, wording] {
    run_handler(spec, app, call->first, call->second, app.jobs().quit_token(), wording);
  });
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// A call from the window waiting for its lane; the text is parsed there, not on the window.
struct PendingCall {
  std::string text;
  AnswerFn answer;
};

}  // namespace

bool Dispatcher::invoke(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const {
  const CommandSpec* spec = find(name);
  if (spec == nullptr) return false;
  dispatch(*spec, app, std::move(payload), std::move(answer), wording_);
  return true;
}

void Dispatcher::submit(AppHandle& app, std::string name, std::string args_text,
                        AnswerFn answer) const {
  const CommandSpec* spec = find(name);
  if (spec == nullptr) {
    answer(false, Json(not_found_text(name)));
    return;
  }
  if (auto checked = check_argument_text(spec->name, args_text); !checked) {
    answer(false, Json(std::move(checked.error())));
    return;
  }
  auto call = std::make_shared<PendingCall>(PendingCall{std::move(args_text), std::move(answer)});
  if (spec->lane == Lane::Independent) {
    // This task is already off the window and the lane, so an asynchronous body runs in it too.
    app.tasks().spawn([spec, &app, call, wording = wording_] {
      const Payload payload = parse_arguments(call->text);
      if (!refused_while_locked(*spec, app, payload, call->answer)) {
        run_handler(*spec, app, payload, call->answer, app.jobs().quit_token(), wording);
      }
    });
    return;
  }
  TaskRuntime& lane = spec->lane == Lane::Recording ? app.recording_lane() : app.lane();
  lane.spawn([spec, &app, call, wording = wording_] {
    dispatch(*spec, app, parse_arguments(call->text), std::move(call->answer), wording);
  });
}

void Dispatcher::call(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const {
  std::string shown = name;
  if (!invoke(app, std::move(name), std::move(payload), answer)) {
    answer(false, Json(not_found_text(shown)));
  }
}

}  // namespace tess
