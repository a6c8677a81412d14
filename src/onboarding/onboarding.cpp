/*
 * Answers the commands of the end-user agreement and of the first-run steps. The agreement's state
 * is worked out on each call from two credential entries, while the completion flag is a config
 * value in the database. What is installed or running comes through the OnboardingSources
 * callbacks in the app state, and a reported server port is then probed over HTTP. Completing
 * onboarding writes the flag and then applies the starting defaults for the app lock and
 * retention.
 */
#include "onboarding/onboarding.hpp"

#include <fmt/format.h>

#include "app_lock/app_lock.hpp"
#include "sessions/sessions.hpp"
#include "util/embedded.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

// Written as "1" by cmd_complete_onboarding; onboarding_status takes exactly that text as
// completed and anything else as open.
constexpr std::string_view kOnboardingCompleteKey = "onboarding_complete";

CommandResult cmd_get_eula_text(CallContext&) {
  return Json(std::string(eula_text()));
}

CommandResult cmd_get_eula_status(CallContext& c) {
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  return eula_status(*credentials).to_json();
}

CommandResult cmd_accept_eula(CallContext& c) {
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  TESS_TRY(status, accept_eula(*credentials));
  return status.to_json();
}

CommandResult cmd_get_onboarding_status(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  return onboarding_status(c.app(), *db).to_json();
}

CommandResult cmd_complete_onboarding(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  // The flag is stored first: when that fails, the command ends before any default is applied.
  TESS_CHECK(set_config_value(*db, kOnboardingCompleteKey, "1"));
  app_lock_default_off(*credentials);
  TESS_TRY(applied, apply_onboarding_retention_defaults(*db));
  (void)applied;
  return Json(nullptr);
}

// No step is forced; the interface starts its onboarding normally.
CommandResult cmd_dev_onboarding_step(CallContext&) {
  return Json(nullptr);
}

}  // namespace

std::string_view eula_text() {
  // The lookup runs once, on the first call. A missing file gives an empty text and no error.
  static const std::string_view text = embedded_file("eula/eula.md").value_or("");
  return text;
}

Json EulaStatus::to_json() const {
  Json j;
  j["current_version"] = current_version;
  j["accepted_version"] = optional_json(accepted_version);
  j["accepted_at"] = optional_json(accepted_at);
  j["needs_acceptance"] = needs_acceptance;
  return j;
}

EulaStatus eula_status(CredentialStore& store) {
  EulaStatus status;
  status.current_version = kEulaVersion;
  status.accepted_version = read_app_credential(store, kEulaAcceptedVersionAccount);
  status.accepted_at = read_app_credential(store, kEulaAcceptedAtAccount);
  // An empty optional differs from every value, so a missing entry asks for acceptance. The
  // comparison is for equality, not order: with "1.0" current, a stored "0.9" asks again, and so
  // would "1.1".
  status.needs_acceptance = status.accepted_version != kEulaVersion;
  return status;
}

std::expected<EulaStatus, std::string> accept_eula(CredentialStore& store) {
  const std::string now = rfc3339_utc(std::chrono::system_clock::now());
  // The time goes first: should the version then fail to store, the agreement is not accepted.
  if (auto stored = write_app_credential(store, kEulaAcceptedAtAccount, now); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto stored = write_app_credential(store, kEulaAcceptedVersionAccount, kEulaVersion);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Read back from the store, so the answer shows what the entries now hold.
  return eula_status(store);
}

std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the remainder non-negative before 1970: half a second before the
  // epoch gives second -1 and 500000000 nanoseconds.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  std::string fraction;
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 120000000 gives .120, 123456000
    // gives .123456 and 123456700 gives .123456700. The zero padding keeps small values right, so
    // 5000000 gives .005.
    if (nanos % 1000000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  // Midnight of that day; what is left after subtracting it is the time of day, from 0 to 86399
  // seconds.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

bool probe_server_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  request.timeout = timeout;
  request.direct = true;
  auto status = http_send(request);
  // A request that got no status counts as unhealthy, just like a status outside 200 to 299.
  return status && *status >= 200 && *status <= 299;
}

Json OnboardingStatus::to_json() const {
  Json j;
  j["completed"] = completed;
  j["has_whisper_model"] = has_whisper_model;
  j["llama_ready"] = llama_ready;
  j["has_llama_model"] = has_llama_model;
  return j;
}

OnboardingStatus onboarding_status(AppHandle& app, AppDb& db) {
  OnboardingStatus status;
  auto done = get_config_value(db, kOnboardingCompleteKey);
  // Three conditions in this order: the read succeeded, a value is stored, and it is "1".
  status.completed = done && *done && **done == "1";
  auto* sources = app.state().get<OnboardingSources>();
  // Leaves with completed already set and the other three values still false.
  if (sources == nullptr) return status;
  // Each callback may be unset, and calling an empty std::function throws, hence the test before
  // each call.
  if (sources->has_whisper_model) status.has_whisper_model = sources->has_whisper_model(app);
  if (sources->has_llama_model) status.has_llama_model = sources->has_llama_model(app);
  if (sources->running_server_port) {
    if (auto port = sources->running_server_port(app))
      status.llama_ready = probe_server_health(*port);
  }
  return status;
}

// cmd_get_onboarding_status is the one Async entry; its handler may wait for the health probe.
std::vector<CommandSpec> onboarding_commands() {
  return {
      {"cmd_get_eula_text", Mode::Sync, cmd_get_eula_text, Lane::Independent, {}, "string"},
      {"cmd_get_eula_status", Mode::Sync, cmd_get_eula_status, Lane::Shared, {}, "EulaStatus"},
      {"cmd_accept_eula", Mode::Sync, cmd_accept_eula, Lane::Shared, {}, "EulaStatus"},
      {"cmd_get_onboarding_status", Mode::Async, cmd_get_onboarding_status, Lane::Shared,
          {}, "OnboardingStatus"},
      {"cmd_complete_onboarding", Mode::Sync, cmd_complete_onboarding, Lane::Shared, {}, "null"},
      {"cmd_dev_onboarding_step", Mode::Sync, cmd_dev_onboarding_step, Lane::Shared,
          {}, "string | null"},
  };
}

}  // namespace tess
