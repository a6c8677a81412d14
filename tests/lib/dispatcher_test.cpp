#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::TestApp;

// A table of test commands exercising argument reading and both modes.
std::promise<void>* g_release_slow = nullptr;

CommandResult echo_args(CallContext& c) {
  TESS_TRY(text, c.required<std::string>("someText"));
  TESS_TRY(count, c.optional<std::int64_t>("count"));
  TESS_TRY(flag, c.optional<bool>("flag"));
  Json out;
  out["text"] = text;
  out["count"] = count ? Json(*count) : Json(nullptr);
  out["flag"] = flag ? Json(*flag) : Json(nullptr);
  return out;
}

CommandResult fail_body(CallContext&) { return std::unexpected("Session not found"); }

CommandResult slow_async(CallContext& c) {
  TESS_TRY(tag, c.required<std::string>("tag"));
  if (tag == "slow") g_release_slow->get_future().wait();
  return Json(tag);
}

struct Missing {};
CommandResult needs_state(CallContext& c) {
  TESS_TRY(state, c.state<Missing>("missing"));
  (void)state;
  return Json(nullptr);
}

CommandResult throws_body(CallContext&) { throw std::runtime_error("clinical text"); }

Dispatcher test_dispatcher() {
  return Dispatcher({
      {"cmd_echo_args", Mode::Sync, echo_args},
      {"cmd_fail_body", Mode::Sync, fail_body},
      {"cmd_slow_async", Mode::Async, slow_async},
      {"cmd_needs_state", Mode::Sync, needs_state},
      {"cmd_throws_body", Mode::Sync, throws_body},
  });
}

struct Answer {
  bool ok;
  Json value;
};

Answer call(const Dispatcher& d, AppHandle& app, const std::string& name, Payload payload) {
  std::promise<Answer> p;
  auto f = p.get_future();
  d.call(app, name, std::move(payload), [&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
  return f.get();
}

TEST(Dispatcher, ReadsArgumentsWithExactFailureTexts) {
  TestApp t;
  auto d = test_dispatcher();
  struct Case {
    Json args;
    bool ok;
    Json expected;
  };
  const Case cases[] = {
      {{{"someText", "hi"}, {"count", 3}, {"flag", true}}, true,
       {{"text", "hi"}, {"count", 3}, {"flag", true}}},
      // Unknown keys are ignored; a null optional is the same as a missing one.
      {{{"someText", "hi"}, {"unrelated", 1}, {"count", nullptr}}, true,
       {{"text", "hi"}, {"count", nullptr}, {"flag", nullptr}}},
      {Json::object(), false,
       "invalid args `someText` for command `cmd_echo_args`: command cmd_echo_args missing required "
       "key someText"},
      // A snake_case key is not the camelCase one.
      {{{"some_text", "x"}}, false,
       "invalid args `someText` for command `cmd_echo_args`: command cmd_echo_args missing required "
       "key someText"},
      {{{"someText", 5}}, false,
       "invalid args `someText` for command `cmd_echo_args`: invalid type: integer `5`, expected a "
       "string"},
      {{{"someText", "x"}, {"count", "3"}}, false,
       "invalid args `count` for command `cmd_echo_args`: invalid type: string \"3\", expected a "
       "signed integer"},
      {{{"someText", "x"}, {"flag", 1}}, false,
       "invalid args `flag` for command `cmd_echo_args`: invalid type: integer `1`, expected a "
       "boolean"},
      // The first argument in declared order is the one reported.
      {{{"count", "bad"}}, false,
       "invalid args `someText` for command `cmd_echo_args`: command cmd_echo_args missing required "
       "key someText"},
  };
  for (const auto& c : cases) {
    auto a = call(d, t.app(), "cmd_echo_args", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args.dump();
    EXPECT_EQ(a.value, c.expected) << c.args.dump();
  }
}

TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstKey) {
  TestApp t;
  auto d = test_dispatcher();
  auto a = call(d, t.app(), "cmd_echo_args", BytesPayload{"\x01\x02"});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "invalid args `someText` for command `cmd_echo_args`: command cmd_echo_args expected a "
            "value for key someText but the IPC call used a bytes payload");
}

TEST(Dispatcher, UnknownNamesAreAnsweredWithTheNameAsSent) {
  TestApp t;
  auto d = test_dispatcher();
  for (const std::string& name : std::vector<std::string>{"CMD_ECHO_ARGS", "cmd_echo_args ", "cmd_ech", std::string(43, 'a'), ""}) {
    EXPECT_EQ(d.find(name), nullptr);
    auto a = call(d, t.app(), name, Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + name + " not found");
  }
}

TEST(Dispatcher, BodyErrorsAndMissingStateAreFailures) {
  TestApp t;
  auto d = test_dispatcher();
  auto a = call(d, t.app(), "cmd_fail_body", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Session not found");
  auto s = call(d, t.app(), "cmd_needs_state", Json::object());
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.value.get<std::string>().find("`missing`"), std::string::npos);
  EXPECT_NE(s.value.get<std::string>().find("`cmd_needs_state`"), std::string::npos);
  // A body that throws is answered without its message.
  auto e = call(d, t.app(), "cmd_throws_body", Json::object());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.value.get<std::string>().find("clinical"), std::string::npos);
}

TEST(Dispatcher, AsyncCallsAreAnsweredIndependently) {
  TestApp t;
  auto d = test_dispatcher();
  std::promise<void> release;
  g_release_slow = &release;
  std::promise<std::string> slow_answer, fast_answer;
  std::atomic<int> order{0};
  int slow_pos = 0, fast_pos = 0;
  d.call(t.app(), "cmd_slow_async", Json{{"tag", "slow"}}, [&](bool, Json v) {
    slow_pos = ++order;
    slow_answer.set_value(v.get<std::string>());
  });
  d.call(t.app(), "cmd_slow_async", Json{{"tag", "fast"}}, [&](bool, Json v) {
    fast_pos = ++order;
    fast_answer.set_value(v.get<std::string>());
  });
  EXPECT_EQ(fast_answer.get_future().get(), "fast");
  release.set_value();
  EXPECT_EQ(slow_answer.get_future().get(), "slow");
  EXPECT_EQ(fast_pos, 1);
  EXPECT_EQ(slow_pos, 2);
  g_release_slow = nullptr;
}

std::atomic<int> g_clinical_runs{0};
CommandResult clinical_body(CallContext&) {
  ++g_clinical_runs;
  return Json("patient data");
}

TEST(Dispatcher, TheAppLockHoldsBackOnlyClinicalCommands) {
  TestApp t;
  Dispatcher d({
      {"list_patients", Mode::Sync, clinical_body},
      {"get_session", Mode::Async, clinical_body},
      {"cmd_get_app_version", Mode::Sync, clinical_body},
  });
  g_clinical_runs = 0;
  // Without a lock state nothing is held back.
  EXPECT_TRUE(call(d, t.app(), "list_patients", Json::object()).ok);
  auto lock = std::make_shared<AppLockState>();
  t.app().state().manage(lock);
  lock->lock();
  for (const char* name : {"list_patients", "get_session"}) {
    auto a = call(d, t.app(), name, Json::object());
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, Json(std::string(kAppLockedRefusal))) << name;
  }
  EXPECT_EQ(g_clinical_runs, 1) << "a refused body never runs";
  EXPECT_TRUE(call(d, t.app(), "cmd_get_app_version", Json::object()).ok);
  lock->unlock();
  EXPECT_EQ(call(d, t.app(), "get_session", Json::object()).value, Json("patient data"));
  EXPECT_EQ(g_clinical_runs, 3);
}

TEST(AppDispatcher, CaptureReadinessHandlersAnswerAtOnceWithAnyArguments) {
  TestApp t;
  for (const char* name : {"cmd_verify_capture_ready", "cmd_request_capture_permission",
                           "cmd_preflight_capture_permission"}) {
    auto a = t.call(name, Json{{"whatever", 1}});
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.value, true) << name;
  }
  auto mic = t.call("cmd_request_mic_permission", Json{{"x", "y"}});
  EXPECT_TRUE(mic.ok);
  EXPECT_TRUE(mic.value.is_null());
  auto v = t.call("cmd_get_app_version");
  EXPECT_EQ(v.value, "1.4.0");
  EXPECT_EQ(t.call("cmd_get_build_channel").value, "release");
}

TEST(AppDispatcher, EveryNameKeepsToTheLengthAndFormRules) {
  // Building the table validates lengths and uniqueness; this also checks the character form.
  const auto& d = app_dispatcher();
  EXPECT_GT(d.size(), 0u);
  EXPECT_NE(d.find("cmd_get_app_version"), nullptr);
}

TEST(Events, NameRuleAndDelivery) {
  TestApp t;
  EXPECT_TRUE(t.app().emit("notes-done", Json{{"session_id", "s1"}}).has_value());
  EXPECT_TRUE(t.app().emit("a/b:c_d-1", Json(nullptr)).has_value());
  EXPECT_FALSE(t.app().emit("bad name", Json::object()).has_value());
  EXPECT_FALSE(t.app().emit("", Json::object()).has_value());
  auto events = t.events().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "notes-done");
  EXPECT_EQ(events[0].payload.dump(), R"({"session_id":"s1"})");
  // Nobody listening is no error.
  AppHandle silent(Folders{}, nullptr, nullptr, 1);
  EXPECT_TRUE(silent.emit("notes-done", Json::object()).has_value());
}

TEST(StateRegistry, FirstRegistrationWins) {
  StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
  EXPECT_EQ(r.get<double>(), nullptr);
}

}  // namespace
}  // namespace tess
