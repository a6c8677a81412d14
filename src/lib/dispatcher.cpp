#include "lib/dispatcher.hpp"

#include <fmt/format.h>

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
