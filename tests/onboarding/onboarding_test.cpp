/*
 * Runs the first-start commands against test apps: the licence text and its acceptance, the
 * onboarding status, and the command that completes onboarding. Acceptance and the app lock live
 * in the credential store, completion and the retention policies among the settings in the
 * database, so the tests make each store fail in turn. A status read from a failing store answers
 * as if nothing had been done, whereas a failed write is reported as an error. The time format and
 * the server health probe are also tested on their own.
 */
#include "onboarding/onboarding.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app_lock/app_lock.hpp"
#include "support/http_peer.hpp"
#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::HttpPeer;
using testing::MemorySecretStore;
using testing::ServicesApp;
using testing::TestApp;

TEST(Eula, TextIsMarkdownWithATitleAndSectionsInCrlfLines) {
  ServicesApp s;
  auto a = s.call("cmd_get_eula_text");
  ASSERT_TRUE(a.ok);
  const std::string text = a.value;
  EXPECT_TRUE(text.starts_with("# ")) << text.substr(0, 40);
  EXPECT_NE(text.find("\r\n### "), std::string::npos);
  // Every line feed must follow a carriage return. The position is checked to be above 0 first,
  // because the next line reads the byte before it.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    ASSERT_EQ(text[at - 1], '\r') << "line ending at " << at;
  }
  EXPECT_EQ(s.call("cmd_get_eula_text").value, a.value);
}

TEST(Eula, LifecycleFromNewInstallationToAcceptance) {
  ServicesApp s;
  // An argument the command does not know is ignored.
  auto fresh = s.call("cmd_get_eula_status", {{"unrelated", 1}});
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(
      fresh.value.dump(),
      R"({"current_version":"1.0","accepted_version":null,"accepted_at":null,"needs_acceptance":true})");

  auto accepted = s.call("cmd_accept_eula");
  ASSERT_TRUE(accepted.ok) << accepted.value;
  EXPECT_EQ(accepted.value["accepted_version"], "1.0");
  EXPECT_EQ(accepted.value["needs_acceptance"], false);
  const std::string at = accepted.value["accepted_at"];
  // A fraction of 3, 6 or 9 digits may be present, and the offset is written as +00:00, not Z.
  EXPECT_TRUE(std::regex_match(
      at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << at;
  // The same answer from a separate call shows that the acceptance was stored.
  EXPECT_EQ(s.call("cmd_get_eula_status").value, accepted.value);
  EXPECT_EQ(read_app_credential(s.credentials(), kEulaAcceptedAtAccount), at);

  // The stored version is compared as it stands: "1.0 " with a trailing space is reported back but
  // does not count as 1.0.
  for (const char* other : {"1.0 ", "0.9", "1"}) {
    ASSERT_TRUE(
        write_app_credential(s.credentials(), kEulaAcceptedVersionAccount, other).has_value());
    auto status = s.call("cmd_get_eula_status").value;
    EXPECT_EQ(status["accepted_version"], other);
    EXPECT_EQ(status["needs_acceptance"], true) << other;
  }
}

TEST(Eula, UnreadableStoreReadsAsNotAccepted) {
  ServicesApp s;
  s.break_secrets_file();
  auto status = s.call("cmd_get_eula_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["accepted_version"], nullptr);
  EXPECT_EQ(status.value["needs_acceptance"], true);
}

// Acceptance stores two items, and either may be refused. In both cases the version must stay
// unset, because it is what decides whether acceptance is still needed.
TEST(Eula, AFailedAcceptanceLeavesItUnaccepted) {
  for (const char* refused : {"eula_accepted_at", "eula_accepted_version"}) {
    TestApp t;
    auto memory = std::make_unique<MemorySecretStore>();
    // Set before the move below, after which memory no longer points to the store.
    memory->refused = {refused};
    t.app().state().manage(std::make_shared<CredentialStore>(std::move(memory)));
    auto a = t.call("cmd_accept_eula");
    EXPECT_FALSE(a.ok) << refused;
    EXPECT_EQ(a.value, Json("Platform secure storage failure: the keyring refused the item"));
    auto status = t.call("cmd_get_eula_status").value;
    EXPECT_EQ(status["needs_acceptance"], true) << refused;
    EXPECT_EQ(status["accepted_version"], nullptr) << refused;
  }
}

// The fraction has the fewest groups of three digits that lose nothing: 123456700 ns needs nine
// digits, since 700 ns are left after the microseconds, and 5 ms gives .005 with its zeros kept.
TEST(Rfc3339, FractionOnlyWhenNotZeroWithThreeSixOrNineDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / March / 4} + hours{9} + minutes{15} + seconds{2};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-03-04T09:15:02+00:00"},
      {milliseconds{123}, "2026-03-04T09:15:02.123+00:00"},
      {microseconds{123456}, "2026-03-04T09:15:02.123456+00:00"},
      {nanoseconds{123456700}, "2026-03-04T09:15:02.123456700+00:00"},
      {nanoseconds{1}, "2026-03-04T09:15:02.000000001+00:00"},
      {milliseconds{5}, "2026-03-04T09:15:02.005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.extra), c.text);
  EXPECT_EQ(
      rfc3339_utc(sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59}),
      "1999-12-31T23:59:59+00:00");
}

TEST(HealthProbe, OnlyA2xxAnswerInTimeIsReady) {
  HttpPeer ready("GET", "/health", 200);
  EXPECT_TRUE(probe_server_health(static_cast<std::uint16_t>(ready.port())));
  ASSERT_EQ(ready.received().size(), 1u);
  EXPECT_EQ(ready.received()[0].method, "GET");
  EXPECT_EQ(ready.received()[0].path, "/health");

  HttpPeer failing("GET", "/health", 500);
  EXPECT_FALSE(probe_server_health(static_cast<std::uint16_t>(failing.port())));

  // This peer would answer 200, but only after 1500 ms; the probe gives up at 300 ms.
  HttpPeer slow("GET", "/health", 200, std::chrono::milliseconds(1500));
  EXPECT_FALSE(
      probe_server_health(static_cast<std::uint16_t>(slow.port()), std::chrono::milliseconds(300)));

  EXPECT_FALSE(probe_server_health(static_cast<std::uint16_t>(testing::closed_port())));
}

// The stored text must be "1" to mean completed; "true" does not count. With the database poisoned
// the command still succeeds and reports false, although "1" was stored before.
TEST(OnboardingStatus, CompletedOnlyForOneAndNothingInstalledWithoutSources) {
  ServicesApp s;
  auto fresh = s.call("cmd_get_onboarding_status");
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(
      fresh.value.dump(),
      R"({"completed":false,"has_whisper_model":false,"llama_ready":false,"has_llama_model":false})");
  s.set("onboarding_complete", "true");
  EXPECT_EQ(s.call("cmd_get_onboarding_status").value["completed"], false);
  s.set("onboarding_complete", "1");
  EXPECT_EQ(s.call("cmd_get_onboarding_status").value["completed"], true);
  s.poison_db();
  auto broken = s.call("cmd_get_onboarding_status");
  EXPECT_TRUE(broken.ok);
  EXPECT_EQ(broken.value["completed"], false);
}

TEST(OnboardingStatus, NotesServerIsReadyOnlyWhileTheSupervisedServerAnswers) {
  HttpPeer server("GET", "/health", 200);
  ServicesApp s;
  auto sources = std::make_shared<OnboardingSources>();
  std::optional<std::uint16_t> running;
  // running is captured by reference, so each assignment below changes what the next status call
  // sees. The source for has_llama_model stays unset, which reads as false.
  sources->running_server_port = [&running](AppHandle&) { return running; };
  sources->has_whisper_model = [](AppHandle&) { return true; };
  s.app().state().manage(sources);

  // Another program answers on the port, but no supervised server runs.
  EXPECT_EQ(s.call("cmd_get_onboarding_status").value["llama_ready"], false);
  EXPECT_TRUE(server.received().empty()) << "nothing is probed without a supervised server";
  running = static_cast<std::uint16_t>(server.port());
  auto ready = s.call("cmd_get_onboarding_status").value;
  EXPECT_EQ(ready["llama_ready"], true);
  EXPECT_EQ(ready["has_whisper_model"], true);
  EXPECT_EQ(ready["has_llama_model"], false);
  // A supervised server that does not answer is not ready either.
  running = static_cast<std::uint16_t>(testing::closed_port());
  EXPECT_EQ(s.call("cmd_get_onboarding_status").value["llama_ready"], false);
}

// The defaults fill gaps only: a policy of keep_forever and an app lock already at "true" both
// survive, while the missing items get their values.
TEST(CompleteOnboarding, StoresCompletionAndOnlyMissingDefaults) {
  ServicesApp s;
  s.set("audio_retention_policy", "keep_forever");
  auto a = s.call("cmd_complete_onboarding");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(s.setting("onboarding_complete"), "1");
  EXPECT_EQ(s.setting("audio_retention_policy"), "keep_forever");
  EXPECT_EQ(s.setting("transcript_retention_policy"), "delete_after_finalized");
  EXPECT_EQ(get_app_lock_stored(s.credentials()).text, "false");

  ServicesApp locked;
  ASSERT_TRUE(put_app_lock_stored(locked.credentials(), "true").has_value());
  ASSERT_TRUE(locked.call("cmd_complete_onboarding").ok);
  EXPECT_EQ(get_app_lock_stored(locked.credentials()).text, "true");
  EXPECT_EQ(locked.setting("audio_retention_policy"), "delete_after_note");
  // Again: nothing already stored changes.
  locked.set("transcript_retention_policy", "delete_after_30_days");
  ASSERT_TRUE(locked.call("cmd_complete_onboarding").ok);
  EXPECT_EQ(locked.setting("transcript_retention_policy"), "delete_after_30_days");
}

// A failing write ends the command, and its error is the answer. Writes made before it are kept
// rather than rolled back.
TEST(CompleteOnboarding, FirstFailingWriteIsTheAnswer) {
  ServicesApp s;
  s.poison_db();
  auto a = s.call("cmd_complete_onboarding");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json(std::string(kPoisonedLock)));
  EXPECT_TRUE(get_app_lock_stored(s.credentials()).not_found()) << "stopped before the app lock";

  ServicesApp refusing;
  // The trigger refuses one key alone, so the writes before it go through. The app lock reading
  // "false" afterwards shows that it is written ahead of the transcript policy.
  ASSERT_TRUE(refusing.db().with([](SqlConnection& c) {
    return c.execute_batch(
        "CREATE TRIGGER refuse_retention BEFORE INSERT ON app_config WHEN NEW.key = "
        "'transcript_retention_policy' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }));
  auto failed = refusing.call("cmd_complete_onboarding");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, Json("refused by test"));
  EXPECT_EQ(refusing.setting("onboarding_complete"), "1");
  EXPECT_EQ(refusing.setting("audio_retention_policy"), "delete_after_note");
  EXPECT_EQ(get_app_lock_stored(refusing.credentials()).text, "false");
}

// The command succeeds and answers null in place of a step.
TEST(Onboarding, DevStepNamesNoStep) {
  TestApp t;
  auto a = t.call("cmd_dev_onboarding_step");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json(nullptr));
}

}  // namespace
}  // namespace tess
