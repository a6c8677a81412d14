/*
 * Runs the privacy mode and last seen release commands through ServicesApp, and compares their
 * answers with the raw setting text underneath. The cases go from a new installation through
 * stored and refused values to a database that fails.
 */
#include <gtest/gtest.h>

#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::ServicesApp;

TEST(Preferences, NewInstallationAnswersNullAndOff) {
  ServicesApp s;
  EXPECT_EQ(s.call("cmd_get_last_seen_release").value, Json(nullptr));
  auto privacy = s.call("cmd_get_privacy_mode");
  ASSERT_TRUE(privacy.ok);
  EXPECT_EQ(privacy.value, Json(false));
}

TEST(Preferences, PrivacyModeStoresTrueOrFalseAndReadsOnlyExactTrue) {
  ServicesApp s;
  // Going back to true shows that an existing row is overwritten in both directions.
  for (bool enabled : {true, false, true}) {
    ASSERT_TRUE(s.call("cmd_set_privacy_mode", {{"enabled", enabled}}).ok);
    EXPECT_EQ(s.setting("privacy_mode"), enabled ? "true" : "false");
    EXPECT_EQ(s.call("cmd_get_privacy_mode").value, Json(enabled));
  }
  // Reading is strict, with no trimming or case folding: anything but the exact text true means
  // off, and is not an error.
  for (const char* stored : {"1", "True", "TRUE", " true", "true ", "yes", ""}) {
    s.set("privacy_mode", stored);
    EXPECT_EQ(s.call("cmd_get_privacy_mode").value, Json(false)) << '"' << stored << '"';
  }
  auto wrong = s.call("cmd_set_privacy_mode", {{"enabled", "true"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, Json("invalid args `enabled` for command `cmd_set_privacy_mode`: invalid "
                              "type: string \"true\", expected a boolean"));
  // The empty text is the last value the loop above stored, so finding it shows that the refused
  // call wrote nothing.
  EXPECT_EQ(s.setting("privacy_mode"), "");
}

TEST(Preferences, LastSeenReleaseIsStoredVerbatimAndEmptyIsKept) {
  ServicesApp s;
  // The empty string comes back as "", which stays distinct from the null of an installation that
  // never stored a release.
  for (const char* version : {"1.4.0", " 1.5.0-beta ", "not a version", ""}) {
    ASSERT_TRUE(s.call("cmd_set_last_seen_release", {{"version", version}}).ok);
    EXPECT_EQ(s.setting("last_seen_release_version"), version);
    EXPECT_EQ(s.call("cmd_get_last_seen_release").value, Json(version));
  }
  auto missing = s.call("cmd_set_last_seen_release");
  EXPECT_EQ(missing.value, Json("invalid args `version` for command `cmd_set_last_seen_release`: "
                                "command cmd_set_last_seen_release missing required key version"));
}

TEST(Preferences, SettingsFailuresAnswerTheirTextUnchanged) {
  ServicesApp s;
  // After this, reads and writes alike must fail with the same lock text, passed through without a
  // prefix.
  s.poison_db();
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"cmd_get_last_seen_release", Json::object()},
           {"cmd_set_last_seen_release", {{"version", "1.4.0"}}},
           {"cmd_get_privacy_mode", Json::object()},
           {"cmd_set_privacy_mode", {{"enabled", true}}}}) {
    auto a = s.call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, Json(std::string(kPoisonedLock))) << name;
  }
}

// The engine's message goes to the log; the answer is a sentence.
TEST(Preferences, MissingTableAnswersASentence) {
  ServicesApp s;
  // Here the lock works and the query itself fails, which takes the other error path: a general
  // sentence instead of the original text.
  ASSERT_TRUE(
      s.db().with([](SqlConnection& c) { return c.execute_batch("DROP TABLE app_config;"); }));
  auto a = s.call("cmd_get_privacy_mode");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("The database could not complete this. The details are in the log."));
}

}  // namespace
}  // namespace tess
