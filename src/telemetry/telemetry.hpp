// Product-usage events and what describes the installation to the maker: the install id, the
// platform and version, and a coarse hardware profile. No value names the user, the machine or
// a file, and no event carries clinical text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credentials.hpp"
#include "db/db.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kTelemetryLog = "app_lib::telemetry";

inline constexpr std::string_view kPlatform = "linux";

// ---------------------------------------------------------------------------------------------
// Install id and hardware profile.

// The stored install id; the first call that finds none stores a new random UUID. A store that
// cannot be read gives the empty id (no id) and nothing is written over the stored one.
std::string get_install_id(CredentialStore& store);

struct HardwareProfile {
  std::optional<std::string> os_version;  // the kernel release of uname(2)
  std::optional<std::uint64_t> ram_gb;
  std::string cpu_arch;
  std::string bin_arch;
  std::optional<std::uint64_t> cpu_cores;
  std::string gpu_class;
  std::optional<std::string> tier;
  std::optional<std::uint64_t> disk_free_gb;

  Json to_json() const;
  // No white space, keys in declaration order, ASCII only: fit for a request header.
  std::string compact_json() const;
};

struct PingMetadata {
  std::string platform;
  std::string app_version;
  HardwareProfile system;

  Json to_json() const;
};

// What the probes of the machine found; an absent value is a probe that failed.
struct MachineFacts {
  std::optional<std::string> kernel_release;
  std::optional<std::string> machine;  // uname(2) machine, e.g. "x86_64"
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> logical_cpus;
  std::optional<std::uint64_t> free_disk_bytes;  // of the drive that holds the models
  std::string gpu_class = "none";                // of the main graphics adapter, if one is known
  std::optional<std::string> tier;               // "lite" or "pro": the notes tier of the machine
};

// Also lists the graphics adapters (through the installed language-model server) and resolves
// the notes tier, which stores the resolved tier as the tier resolution always does.
MachineFacts probe_machine(AppHandle& app);
HardwareProfile hardware_profile_from(const MachineFacts& facts);

// Total memory in GiB, rounded half up.
std::uint64_t ram_gb_from_bytes(std::uint64_t bytes);
// Free space in GiB rounded down to a multiple of 10.
std::uint64_t disk_free_gb_from_bytes(std::uint64_t bytes);
// "x86", "x86_64", "aarch64", or "unknown:" and the machine name.
std::string cpu_arch_from_machine(std::optional<std::string_view> machine);

// Every probe runs again; nothing is cached.
PingMetadata collect_ping_metadata(AppHandle& app);

// ---------------------------------------------------------------------------------------------
// Product-usage events.

// The event endpoint's base address; "/event" is appended. The build fixes it
// (TESSARINE_TELEMETRY_ENDPOINT); a settings row under this key, which only the back end itself
// writes (a test rig's set-up), replaces it: neither the page's settings command nor a generic
// statement can. With no address nothing leaves the machine and every send fails with
// kNoEventEndpoint.
inline constexpr std::string_view kTelemetryEndpointKey = "telemetry_endpoint";
inline constexpr std::string_view kNoEventEndpoint = "no event endpoint is configured";
inline constexpr std::string_view kNoFeedbackInBuild =
    "Feedback cannot be sent from this build of Tessarine: it has no address to send it to.";

inline constexpr std::size_t kSurveyMaxChars = 1000;
inline constexpr std::size_t kEmailMaxChars = 254;

// Whether `stage` is one of the six stages, letter case included.
bool is_telemetry_stage(std::string_view stage);

struct TelemetryEvent {
  Json body;  // {stage, step, survey, category, email}
  std::string app_version;
  std::string system_json;
  std::string platform;
  std::optional<std::string> install_id;
};

// `credentials` may be null: the event then carries no install id.
TelemetryEvent build_event_properties(AppHandle& app, CredentialStore* credentials,
                                      std::string_view stage, std::optional<std::string> step,
                                      std::optional<std::string> survey,
                                      std::optional<std::string> category,
                                      std::optional<std::string> email);

// Why there is no event endpoint: NotConfigured, the build and the settings give no address
// (kNoEventEndpoint), so nothing can ever be sent; Unreadable, the setting could not be read.
struct EventEndpointError {
  enum class Kind { NotConfigured, Unreadable };
  Kind kind;
  std::string text;
};

// The full address of the event endpoint from the setting, or why there is none.
std::expected<std::string, EventEndpointError> event_endpoint_url(AppDb& db);

// One POST, 10-second time-out, no retry. Errors: "client: {}", the HTTP client's own text,
// "server responded {}", or the endpoint's error.
std::expected<void, std::string> send_telemetry_event(
    const TelemetryEvent& event, const std::expected<std::string, EventEndpointError>& endpoint);

// After a generated note was stored: sends "first_note" and "three_notes" once each.
void record_note_milestones(AppHandle& app, AppDb& db);

// Product-usage events are on unless the user turned them off ("false"). Off, no event but the
// feedback the user writes and sends leaves the machine, and that one without the install id; the
// interface then also leaves the install id off its update checks.
inline constexpr std::string_view kTelemetryEnabledKey = "telemetry_enabled";
bool telemetry_enabled(AppDb& db);
bool feedback_prompt_due(AppDb& db, CredentialStore& credentials);

// cmd_send_funnel_event, cmd_telemetry_enabled, cmd_set_telemetry_enabled, cmd_feedback_prompt_due,
// cmd_mark_feedback_prompt_shown, cmd_get_install_id, cmd_get_ping_metadata.
std::vector<CommandSpec> telemetry_commands();

}  // namespace tess
