// The command dispatcher: one fixed table of command name -> mode -> handler. A handler reads
// its camelCase arguments, looks up the shared state it needs, runs its body and answers once.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/app.hpp"

namespace tess {

// A body's result: the JSON answer, or one plain sentence for the user.
using CommandResult = std::expected<Json, std::string>;

// Raw bytes sent instead of a JSON object of arguments.
struct BytesPayload {
  std::string bytes;
};

using Payload = std::variant<Json, BytesPayload>;

// Receives exactly one answer: ok with the JSON value, or failure with a JSON string.
using AnswerFn = std::function<void(bool ok, Json value)>;

// The JSON reader's description of a value that is not of the expected type.
std::string describe_type_mismatch(const Json& value, std::string_view expected);

template <typename T>
struct ArgConvert;

template <>
struct ArgConvert<std::string> {
  static std::expected<std::string, std::string> from(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(describe_type_mismatch(v, "a string"));
  }
};
template <>
struct ArgConvert<bool> {
  static std::expected<bool, std::string> from(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(describe_type_mismatch(v, "a boolean"));
  }
};
template <>
struct ArgConvert<double> {
  static std::expected<double, std::string> from(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(describe_type_mismatch(v, "f64"));
  }
};
template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ArgConvert<I> {
  static std::expected<I, std::string> from(const Json& v) {
    constexpr std::string_view kName = std::is_signed_v<I> ? "a signed integer" : "an unsigned integer";
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kName));
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
          (n < 0 || static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return static_cast<I>(n);
      }
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kName));
    }
    return std::unexpected(describe_type_mismatch(v, kName));
  }
};
template <>
struct ArgConvert<Json> {
  static std::expected<Json, std::string> from(const Json& v) { return v; }
};
template <typename E>
struct ArgConvert<std::vector<E>> {
  static std::expected<std::vector<E>, std::string> from(const Json& v) {
    if (!v.is_array()) return std::unexpected(describe_type_mismatch(v, "a sequence"));
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto e = ArgConvert<E>::from(item);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

struct CommandSpec;

// One call as a handler sees it: the command's name, its arguments and the application.
class CallContext {
 public:
  CallContext(std::string_view command, const Payload& payload, AppHandle& app,
              std::stop_token stop = {}, const CommandSpec* spec = nullptr)
      : command_(command), payload_(payload), app_(app), stop_(std::move(stop)), spec_(spec) {}

  std::string_view command() const { return command_; }
  AppHandle& app() { return app_; }
  // Requested when the call's work should end early (the application is closing); a long wait
  // in a body honours it.
  std::stop_token stop() const { return stop_; }

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto raw = lookup(key, Read::Required);
    if (!raw) return std::unexpected(raw.error());
    if (*raw == nullptr) return std::unexpected(wrap(key, missing_key_text(key)));
    auto v = ArgConvert<T>::from(**raw);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return v;
  }

  // A missing key and a JSON null both leave the argument absent.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto raw = lookup(key, Read::Optional);
    if (!raw) return std::unexpected(raw.error());
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    auto v = ArgConvert<T>::from(**raw);
    if (!v) return std::unexpected(wrap(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  // A registered shared state object; the parameter name goes into the failure text.
  template <typename T>
  std::expected<T*, std::string> state(std::string_view param) {
    T* object = app_.state().get<T>();
    if (object == nullptr) {
      return std::unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `manage()` before using "
          "this command",
          param, command_));
    }
    return object;
  }

 private:
  enum class Read { Required, Optional };
  // The JSON value under `key`, nullptr when absent; a failure for a bytes payload, and for a
  // read that the command's contract does not allow (see CommandSpec).
  std::expected<const Json*, std::string> lookup(std::string_view key, Read read) const;
  // Why the contract does not allow this read; nothing when it does or there is no contract.
  std::optional<std::string> contract_fault(std::string_view key, Read read) const;
  std::string missing_key_text(std::string_view key) const;
  std::string wrap(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Payload& payload_;
  AppHandle& app_;
  std::stop_token stop_;
  const CommandSpec* spec_;
};

enum class Mode { Sync, Async };

// Where a call from the window runs. Calls that share state keep the order in which the
// interface sent them; a call that touches nothing shared never waits behind them.
enum class Lane {
  // Touches the database or other shared state: runs on the one serial lane, in arrival order
  // (an asynchronous command is started there and then runs as its own task).
  Shared,
  // Touches nothing shared: runs on the task pool at once, beside whatever the lane is doing.
  Independent,
  // Long work on shared state (a download, an import, an export, a file reader): started in
  // arrival order on the serial lane, its body then runs as a job of its own, so neither the
  // lane nor the pool waits for it.
  Background,
  // The recording controls: a serial lane of their own, so Stop never waits behind another call.
  Recording,
};

using Handler = CommandResult (*)(CallContext&);

// Whether the interface may leave an argument's key out of a call altogether.
enum class Presence { Sent, Omittable };

// One argument of a command's contract: its camelCase key and its type. Types are written in
// TypeScript's type syntax over the record types of the interface (frontend/src/api/records.ts),
// since the interface's typed client is generated from these declarations; a type that admits
// `null` (or `Opt<…>`) is one the handler must read as optional.
struct ArgSpec {
  std::string_view key;
  std::string_view type;
  Presence presence = Presence::Sent;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  Handler handler;
  Lane lane = Lane::Shared;
  // The contract: every argument the handler reads, and the type of its answer. A handler that
  // reads a key its contract does not declare, or requires one the interface may leave out, is
  // refused in the test builds and logged as an error in a release. An entry without an answer
  // type declares no contract (only tests' own tables do that).
  std::vector<ArgSpec> args = {};
  std::string_view result = {};
};

// Reads an argument or state into `var`, or returns its failure from the enclosing handler.
#define TESS_TRY(var, expr)                                               \
  auto var##_result_ = (expr);                                            \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto& var = *var##_result_

// Fails the enclosing handler with the error of an expected<void, std::string>.
#define TESS_CHECK(expr)                                                      \
  do {                                                                        \
    auto check_result_ = (expr);                                              \
    if (!check_result_) return std::unexpected(std::move(check_result_.error())); \
  } while (0)

// Whether the app lock holds the back end now. The app lock registers it at start; while it is
// locked the dispatcher answers every command outside the lock's allow-list with
// kAppLockedRefusal instead of running it. Without a registered state nothing is held back.
class AppLockState {
 public:
  bool locked() const { return locked_.load(); }
  void lock() { locked_.store(true); }
  void unlock() { locked_.store(false); }

 private:
  std::atomic<bool> locked_{false};
};

inline constexpr std::string_view kAppLockedRefusal =
    "Tessarine is locked. Unlock it to access patient data.";

// Whether the call may run while the app is locked: only what the lock screen, the start-up
// gate and unlocking need.
bool allowed_while_locked(std::string_view name, const Payload& payload);
// kAppLockedRefusal when the registered lock is on and the call is not allowed while locked;
// the dispatcher and the shell's own operations both ask it first.
std::expected<void, std::string> pass_lock_gate(AppHandle& app, std::string_view name,
                                                const Payload& payload);

// Bounds on the argument text of a call from the window, checked before anything parses it:
// copying or writing a parsed value recurses once per level of its nesting.
inline constexpr std::size_t kMaxArgumentBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxArgumentDepth = 32;

// One byte scan of the raw argument text: fails when it is larger than kMaxArgumentBytes or when
// its arrays and objects nest deeper than kMaxArgumentDepth (brackets inside strings do not
// count). Malformed text within the bounds passes; the reader turns it into a bytes payload.
std::expected<void, std::string> check_argument_text(std::string_view command,
                                                     std::string_view text);

// The arguments as the handler reads them: the parsed JSON, or the raw bytes when the text is
// not JSON. Only for text that passed check_argument_text.
Payload parse_arguments(std::string_view text);

// Rewords a command's failure for the user: the text a body answered, in, one plain sentence
// out. Handed the command's spec so that the sentence can name what the command works on.
using FailureWording = std::string (*)(const CommandSpec& spec, std::string failure);

class Dispatcher {
 public:
  static constexpr std::size_t kMinNameLength = 8;
  static constexpr std::size_t kMaxNameLength = 42;

  // Every failure that a handler answers passes through `wording` when one is given: the one
  // place where texts of the layers below (a database engine's) become sentences.
  explicit Dispatcher(std::vector<CommandSpec> table, FailureWording wording = nullptr);

  // The command of that exact name, or nullptr.
  const CommandSpec* find(std::string_view name) const;

  // Hands the call to its handler. Answers false for an unknown name, leaving the answer to the
  // caller ("Command {} not found"); otherwise the handler answers, now or from a task.
  bool invoke(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const;

  // invoke(), answering an unknown name with the not-found failure.
  void call(AppHandle& app, std::string name, Payload payload, AnswerFn answer) const;

  // A call as the window delivers it: a name and the raw argument text. The text is checked
  // before it is parsed; the call then runs on its lane (see Lane), never on the calling
  // thread, and is answered from there. The dispatcher must outlive the calls it runs.
  void submit(AppHandle& app, std::string name, std::string args_text, AnswerFn answer) const;

  std::size_t size() const { return count_; }
  // Every command name of the table.
  std::vector<std::string_view> names() const;

 private:
  // Commands grouped by name length, so a lookup compares only names of the same length.
  std::vector<std::vector<CommandSpec>> by_length_;
  std::size_t count_ = 0;
  FailureWording wording_ = nullptr;
};

// Converts a body's result into the answer.
void answer_with(const AnswerFn& answer, CommandResult result);

}  // namespace tess
