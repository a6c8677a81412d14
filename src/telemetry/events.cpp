// Product-usage events: the onboarding funnel, written feedback and two note milestones.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/log.hpp"
#include "sessions/sessions.hpp"
#include "telemetry/telemetry.hpp"
#include "util/http_client.hpp"
#include "util/trim.hpp"
#include "util/util.hpp"
#include "util/json.hpp"

#ifndef TESSARINE_TELEMETRY_ENDPOINT
// Builds usage events, decides from the settings whether and where they may go, and posts them.
// Both the funnel command and the note milestones build an event, look up the address and then
// send, in that order. The address is looked up before a background task starts, so the task works
// only on values it owns. The settings database holds the on/off switch, the address override and
// the flags for what was already sent or shown, while the install id comes from the credential
// store.
#define TESSARINE_TELEMETRY_ENDPOINT ""
#endif

namespace tess {
namespace {

// The event address this build was made with; empty sends nothing.
constexpr std::string_view kBuildEventEndpoint = TESSARINE_TELEMETRY_ENDPOINT;

// The funnel command accepts these exact names only. The two milestone names must match those in
// record_note_milestones.
constexpr auto kStages =
    std::to_array<std::string_view>({"onboarding_step", "onboarding_exit", "onboarding_survey",
                                     "feedback", "first_note", "three_notes"});

// These keys hold "1" once the thing has happened. Renaming one would make its milestone or prompt
// fall due again on existing installations.
constexpr std::string_view kFirstNoteSentKey = "milestone_first_note_sent";
constexpr std::string_view kThreeNotesSentKey = "milestone_three_notes_sent";
constexpr std::string_view kFeedbackPromptShownKey = "feedback_prompt_shown";

constexpr auto kSendTimeout = std::chrono::seconds(10);
constexpr int kFeedbackDueDays = 3;  // 259200 seconds

// An absent value is written as null, so the body carries the same five keys at each stage.
Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A header value must not carry a line break or another control character.
bool header_safe(std::string_view value) {
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail the
  // test.
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A setting that cannot be read counts as not set, the same as a missing row.
bool flag_set(AppDb& db, std::string_view key) {
  auto value = get_config_value(db, key);
  return value && *value && **value == "1";
}

// The event and the address move into the task because the caller returns before it runs. A
// failure is only logged, as nobody waits for the result.
void send_in_background(AppHandle& app, TelemetryEvent event,
                        std::expected<std::string, EventEndpointError> endpoint) {
  app.tasks().spawn([event = std::move(event), endpoint = std::move(endpoint)] {
    if (auto sent = send_telemetry_event(event, endpoint); !sent) {
      log::warn(kTelemetryLog, "Telemetry event send failed: {}", sent.error());
    }
  });
}

CommandResult cmd_send_funnel_event(CallContext& c) {
  TESS_TRY(stage, c.required<std::string>("stage"));
  TESS_TRY(step, c.optional<std::string>("step"));
  TESS_TRY(survey, c.optional<std::string>("survey"));
  TESS_TRY(category, c.optional<std::string>("category"));
  TESS_TRY(email, c.optional<std::string>("email"));
  TESS_TRY(await_delivery, c.optional<bool>("awaitDelivery"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // An unknown stage is an error even with usage events off, because this test comes before the
  // switch is read.
  if (!is_telemetry_stage(stage)) {
    return std::unexpected(fmt::format("unknown telemetry stage '{}'", stage));
  }
  const bool usage_events = telemetry_enabled(*db);
  // With usage events off only what the user writes and sends leaves the machine, and
  // it does not say which installation it came from.
  if (!usage_events && stage != "feedback") return Json(nullptr);
  // Passing no credential store is what keeps the install id out of the event when usage events
  // are off.
  auto event = build_event_properties(c.app(),
                                      usage_events ? c.app().state().get<CredentialStore>() : nullptr,
                                      stage, std::move(step), std::move(survey),
                                      std::move(category), std::move(email));
  auto endpoint = event_endpoint_url(*db);
  // Feedback is always sent while the caller waits, so the user learns of a failure. Other stages
  // wait only when awaitDelivery is true.
  if (stage == "feedback" || await_delivery.value_or(false)) {
    // A build without an address can never send: a retry cannot help, so it says so.
    if (!endpoint && endpoint.error().kind == EventEndpointError::Kind::NotConfigured) {
      log::warn(kTelemetryLog, "Feedback send failed: {}", endpoint.error().text);
      return std::unexpected(std::string(kNoFeedbackInBuild));
    }
    // An address setting that could not be read also ends here: the send returns its text without
    // making a request, and the user is asked to try again.
    if (auto sent = send_telemetry_event(event, endpoint); !sent) {
      log::warn(kTelemetryLog, "Feedback send failed: {}", sent.error());
      return std::unexpected(
          fmt::format("Couldn't send your feedback ({}). Please try again.", sent.error()));
    }
    return Json(nullptr);
  }
  // The null returned after this means the event was handed over, not that it arrived.
  send_in_background(c.app(), std::move(event), std::move(endpoint));
  return Json(nullptr);
}

CommandResult cmd_telemetry_enabled(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  return Json(telemetry_enabled(*db));
}

CommandResult cmd_set_telemetry_enabled(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // telemetry_enabled compares with the exact text "false", so the two spellings must stay in
  // step.
  TESS_CHECK(set_config_value(*db, kTelemetryEnabledKey, enabled ? "true" : "false"));
  return Json(nullptr);
}

CommandResult cmd_feedback_prompt_due(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  return Json(feedback_prompt_due(*db, *credentials));
}

CommandResult cmd_mark_feedback_prompt_shown(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  // This is the value flag_set looks for; from then on feedback_prompt_due answers false.
  TESS_CHECK(set_config_value(*db, kFeedbackPromptShownKey, "1"));
  return Json(nullptr);
}

// This can create and store the id on first use, and it returns an empty string when the store
// cannot be read.
CommandResult cmd_get_install_id(CallContext& c) {
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  return Json(get_install_id(*credentials));
}

CommandResult cmd_get_ping_metadata(CallContext& c) {
  return collect_ping_metadata(c.app()).to_json();
}

}  // namespace

bool is_telemetry_stage(std::string_view stage) {
  return std::ranges::find(kStages, stage) != kStages.end();
}

TelemetryEvent build_event_properties(AppHandle& app, CredentialStore* credentials,
                                      std::string_view stage, std::optional<std::string> step,
                                      std::optional<std::string> survey,
                                      std::optional<std::string> category,
                                      std::optional<std::string> email) {
  auto ping = collect_ping_metadata(app);
  std::optional<std::string> install_id;
  if (credentials != nullptr) {
    // The empty id of an unreadable store becomes no id, so the header is left out instead of
    // being sent empty.
    if (auto id = get_install_id(*credentials); !id.empty()) install_id = std::move(id);
  }
  std::optional<std::string> sent_email;
  // The address is dropped at every stage but feedback. It is trimmed before it is cut, so outer
  // blanks do not use up the limit, and a blank one becomes null.
  if (stage == "feedback" && email) {
    std::string cut = truncate_chars(trim_whitespace(*email), kEmailMaxChars);
    if (!cut.empty()) sent_email = std::move(cut);
  }
  if (survey) survey = truncate_chars(*survey, kSurveyMaxChars);
  Json body;
  body["stage"] = std::string(stage);
  body["step"] = text_or_null(step);
  body["survey"] = text_or_null(survey);
  body["category"] = text_or_null(category);
  body["email"] = text_or_null(sent_email);
  // Version, system and platform stay outside the body because send_telemetry_event puts them in
  // request headers.
  return {std::move(body), std::move(ping.app_version), ping.system.compact_json(),
          std::move(ping.platform), std::move(install_id)};
}

std::expected<std::string, EventEndpointError> event_endpoint_url(AppDb& db) {
  auto value = get_config_value(db, kTelemetryEndpointKey);
  // A failed read is kept apart from a missing row: only a missing row falls back to the build's
  // address.
  if (!value) {
    return std::unexpected(EventEndpointError{
        EventEndpointError::Kind::Unreadable,
        fmt::format("the event endpoint setting cannot be read: {}", value.error())});
  }
  // A stored row wins even when it is blank, which then counts as not configured. Trailing slashes
  // go so that a base ending in "//" still gives a single slash before "event".
  std::string base(trim_whitespace(*value ? std::string_view(**value) : kBuildEventEndpoint));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    return std::unexpected(
        EventEndpointError{EventEndpointError::Kind::NotConfigured, std::string(kNoEventEndpoint)});
  }
  return base + "/event";
}

std::expected<void, std::string> send_telemetry_event(
    const TelemetryEvent& event, const std::expected<std::string, EventEndpointError>& endpoint) {
  // Callers may pass a failed address straight in; its text becomes the send error.
  if (!endpoint) return std::unexpected(endpoint.error().text);
  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint;
  request.timeout = kSendTimeout;
  request.headers = {{"X-Tessarine-Platform", event.platform},
                     {"X-Tessarine-Version", event.app_version},
                     {"X-Tessarine-System", event.system_json}};
  // An id that would break the header is left out, and the event still goes.
  if (event.install_id && header_safe(*event.install_id)) {
    request.headers.emplace_back("X-Tessarine-Install-Id", *event.install_id);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json(event.body);
  auto status = http_send(request);
  if (!status) {
    if (status.error().kind == HttpError::Kind::Client) {
      return std::unexpected(fmt::format("client: {}", status.error().text));
    }
    return std::unexpected(status.error().text);
  }
  // Anything outside 200 to 299 is a failure, redirects included. The text reads "server responded
  // 404 Not Found", or just the number when the code has no known phrase.
  if (*status < 200 || *status > 299) {
    std::string_view reason = http_reason_phrase(*status);
    return std::unexpected(reason.empty() ? fmt::format("server responded {}", *status)
                                          : fmt::format("server responded {} {}", *status, reason));
  }
  return {};
}

void record_note_milestones(AppHandle& app, AppDb& db) {
  // No flag is set while events are off, so a milestone reached in that time is still due at the
  // first call after they are turned on.
  if (!telemetry_enabled(db)) return;
  auto count = count_generated_notes(db);
  if (!count) {
    log::warn(kTelemetryLog, "note milestone: count failed: {}", count.error());
    return;
  }
  struct Milestone {
    std::string_view name;
    std::string_view key;
    std::int64_t threshold;
  };
  const Milestone milestones[] = {{"first_note", kFirstNoteSentKey, 1},
                                  {"three_notes", kThreeNotesSentKey, 3}};
  std::vector<Milestone> due;
  for (const auto& m : milestones) {
    // The count is compared with "at least", so a step that was missed is caught up: with five
    // notes and neither flag set, both milestones are due, first_note first.
    if (!flag_set(db, m.key) && *count >= m.threshold) due.push_back(m);
  }
  for (const auto& m : due) {
    // The flag goes first, so a milestone is handed over at most once, also when delivery fails.
    if (auto stored = set_config_value(db, m.key, "1"); !stored) {
      log::warn(kTelemetryLog, "note milestone: could not record {}: {}", m.name, stored.error());
      // Without a stored flag the event is not sent, since it could then repeat. It stays due for
      // the next call.
      continue;
    }
    log::info(kTelemetryLog, "note milestone: {} (sessions_with_notes={})", m.name, *count);
    auto event = build_event_properties(app, app.state().get<CredentialStore>(), m.name,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    send_in_background(app, std::move(event), event_endpoint_url(db));
  }
}

bool telemetry_enabled(AppDb& db) {
  auto value = get_config_value(db, kTelemetryEnabledKey);
  // A setting that cannot be read sends nothing: the user may have turned the events off.
  if (!value) return false;
  // A missing row means on, and so does any value other than "false" in lower case.
  return !*value || **value != "false";
}

bool feedback_prompt_due(AppDb& db, CredentialStore& credentials) {
  // The flag is tested first, so the launch date is not looked up once the prompt has been shown.
  if (flag_set(db, kFeedbackPromptShownKey)) return false;
  // Calendar days are compared, not hours: a first launch late on the 1st makes the prompt due
  // from the start of the 4th.
  const auto first = std::chrono::sys_days(get_first_launch_date(credentials));
  const auto today = std::chrono::sys_days(local_today());
  return (today - first).count() >= kFeedbackDueDays;
}

// The parameter names must equal the ones the handlers read from the call. The funnel command is
// the asynchronous one, as it may wait for the network until the send time-out.
std::vector<CommandSpec> telemetry_commands() {
  return {
      {"cmd_send_funnel_event", Mode::Async, cmd_send_funnel_event, Lane::Shared,
          {
              {"stage", "string"},
              {"step", "Opt<string>", Presence::Omittable},
              {"survey", "Opt<string>", Presence::Omittable},
              {"category", "Opt<string>", Presence::Omittable},
              {"email", "Opt<string>", Presence::Omittable},
              {"awaitDelivery", "Opt<boolean>", Presence::Omittable},
          },
          "null"},
      {"cmd_telemetry_enabled", Mode::Sync, cmd_telemetry_enabled, Lane::Shared, {}, "boolean"},
      {"cmd_set_telemetry_enabled", Mode::Sync, cmd_set_telemetry_enabled, Lane::Shared,
          {{"enabled", "boolean"}}, "null"},
      {"cmd_feedback_prompt_due", Mode::Sync, cmd_feedback_prompt_due, Lane::Shared, {}, "boolean"},
      {"cmd_mark_feedback_prompt_shown", Mode::Sync, cmd_mark_feedback_prompt_shown, Lane::Shared,
          {}, "null"},
      {"cmd_get_install_id", Mode::Sync, cmd_get_install_id, Lane::Shared, {}, "string"},
      {"cmd_get_ping_metadata", Mode::Sync, cmd_get_ping_metadata, Lane::Shared,
          {}, "PingMetadata"},
  };
}

}  // namespace tess
