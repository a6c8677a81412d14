// Onboarding and the end-user agreement: the agreement's text and its acceptance (kept in the
// secret store, so a database reset does not ask again), which onboarding steps are still open,
// and the completion with the defaults a new installation starts with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credentials.hpp"
#include "db/db.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kEulaVersion = "1.0";

// The built-in agreement (Markdown).
std::string_view eula_text();

struct EulaStatus {
  std::string current_version;
  std::optional<std::string> accepted_version;
  std::optional<std::string> accepted_at;
  bool needs_acceptance = true;

  Json to_json() const;
};

// An entry that cannot be read counts as absent. Never fails.
EulaStatus eula_status(CredentialStore& store);

// Stores the acceptance time, then the version, and reads the status back. When a write fails
// the agreement is not accepted (unless an earlier acceptance of this version stands).
std::expected<EulaStatus, std::string> accept_eula(CredentialStore& store);

// UTC in RFC 3339 form with the numeric offset +00:00 and a fraction of 3, 6 or 9 digits only
// when it is not zero, e.g. 2026-03-04T09:15:02.123456700+00:00.
std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

// What onboarding reads of the speech models and the notes server, registered by the modules
// that own them. Without it nothing counts as installed and no server as running.
struct OnboardingSources {
  std::function<bool(AppHandle&)> has_whisper_model;
  std::function<bool(AppHandle&)> has_llama_model;
  // The loopback port of the supervised notes server while its process runs.
  std::function<std::optional<std::uint16_t>(AppHandle&)> running_server_port;
};

inline constexpr auto kHealthProbeTimeout = std::chrono::seconds(5);

// One plain-HTTP GET of /health on 127.0.0.1:`port`; true for a 2xx answer.
bool probe_server_health(std::uint16_t port,
                         std::chrono::milliseconds timeout = kHealthProbeTimeout);

struct OnboardingStatus {
  bool completed = false;
  bool has_whisper_model = false;
  bool llama_ready = false;
  bool has_llama_model = false;

  Json to_json() const;
};

// Never fails: every failure is false for the value concerned. The notes server counts as
// ready only while the supervised process runs and answers on its own port.
OnboardingStatus onboarding_status(AppHandle& app, AppDb& db);

// cmd_get_eula_text, cmd_get_eula_status, cmd_accept_eula, cmd_get_onboarding_status,
// cmd_complete_onboarding, cmd_dev_onboarding_step.
std::vector<CommandSpec> onboarding_commands();

}  // namespace tess
