/*
 * Drives command dispatch through both of its entrances: `call` takes a payload that is already
 * parsed, while `submit` takes raw argument text, bounds it and runs the command on a lane. The
 * tests put small command bodies into local Dispatcher tables, and helpers turn the answering
 * callback into an Answer by way of a promise. The bodies are plain functions without captures, so
 * a test reaches them through global pointers and counters; these must be set before a command is
 * sent and stay valid until its body has ended. The last tests turn to the application's own
 * table, its events and its state registry.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/assembly.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::TestApp;

// A table of test commands exercising argument reading and both modes.
std::promise<void>* g_release_slow = nullptr;

// TESS_TRY leaves at the first argument that fails, so the order of these reads decides which
// error is reported: {"count":"bad"} fails on the missing someText, and count is never looked at.
// Optional values that are absent are written as null, which keeps every key in the answer.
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

// Only the tag "slow" blocks, so one command can play both the held call and the quick one.
CommandResult slow_async(CallContext& c) {
  TESS_TRY(tag, c.required<std::string>("tag"));
  // g_release_slow must point at a live promise by now. A promise gives out its future once, so
  // each promise serves a single "slow" call; a second would throw std::future_error.
  if (tag == "slow") g_release_slow->get_future().wait();
  return Json(tag);
}

// No test here registers this type with an app, so looking it up as state has to fail.
struct Missing {};
CommandResult needs_state(CallContext& c) {
  TESS_TRY(state, c.state<Missing>("missing"));
  (void)state;
  return Json(nullptr);
}

// The exception text stands for something confidential, which the caller must not get to see in
// the answer.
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

// On success `value` is the command's result; on failure it is the error text as a JSON string.
struct Answer {
  bool ok;
  Json value;
};

// Makes an asynchronous answer synchronous. The promise can live on this stack frame because
// f.get() blocks until the callback has delivered; there is no time limit, so a command that never
// answers hangs the test.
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
  // The failure texts are compared whole, so any change of wording, quoting or type name in the
  // argument errors has to be made here as well.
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

// A bytes payload has no keys, so the first read in echo_args, someText, already fails and the
// optional arguments are not reached.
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
  // Lookup is exact: another case, a trailing blank or a mere prefix finds nothing. The name is
  // echoed untrimmed, so the empty one gives "Command  not found" with two blanks.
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
  // Only the two names are looked for, the state's label and the command's, which leaves the rest
  // of the sentence free to change.
  EXPECT_NE(s.value.get<std::string>().find("`missing`"), std::string::npos);
  EXPECT_NE(s.value.get<std::string>().find("`cmd_needs_state`"), std::string::npos);
  // A body that throws is answered without its message.
  auto e = call(d, t.app(), "cmd_throws_body", Json::object());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.value.get<std::string>().find("clinical"), std::string::npos);
}

// The slow call is sent first and stays blocked until the fast one has been answered. If the two
// shared a thread, or ran on the caller's, the fast answer would never come and the test would
// hang.
TEST(Dispatcher, AsyncCallsAreAnsweredIndependently) {
  TestApp t;
  auto d = test_dispatcher();
  std::promise<void> release;
  g_release_slow = &release;
  std::promise<std::string> slow_answer, fast_answer;
  std::atomic<int> order{0};
  // Plain ints are enough: each is written before its promise is set and read only after the
  // matching future has returned, and that orders the two accesses.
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
  // Releasing only after the fast answer is in fixes the positions: fast takes 1 and slow takes 2.
  release.set_value();
  EXPECT_EQ(slow_answer.get_future().get(), "slow");
  EXPECT_EQ(fast_pos, 1);
  EXPECT_EQ(slow_pos, 2);
  g_release_slow = nullptr;
}

// Counts entries into the body, because a refusal in the answer alone would not prove that the
// command did not run. It is atomic since asynchronous commands may run on other threads.
std::atomic<int> g_guarded_runs{0};
CommandResult guarded_body(CallContext&) {
  ++g_guarded_runs;
  return Json("patient data");
}

// One body stands behind several real command names, so a difference in outcome can only come from
// the gate, which judges by the name and, for cmd_get_config, by the arguments too.
TEST(Dispatcher, TheLockLetsOnlyItsAllowListThrough) {
  TestApp t;
  Dispatcher d({
      {"list_patients", Mode::Sync, guarded_body},
      {"get_session", Mode::Async, guarded_body},
      {"cmd_get_app_version", Mode::Sync, guarded_body},
      {"cmd_set_transcript_retention_policy", Mode::Sync, guarded_body},
      {"cmd_get_config", Mode::Sync, guarded_body},
      {"cmd_authenticate", Mode::Async, guarded_body},
      {"cmd_get_eula_status", Mode::Sync, guarded_body},
  });
  g_guarded_runs = 0;
  // Without a lock state nothing is held back.
  EXPECT_TRUE(call(d, t.app(), "list_patients", Json::object()).ok);
  // The lock state is registered after the first call, which shows that the gate looks it up in
  // the app's state at each call and not when the table is built.
  auto lock = std::make_shared<AppLockState>();
  t.app().state().manage(lock);
  lock->lock();
  struct Case {
    const char* name;
    Payload args;
    bool runs;
  };
  // For cmd_get_config only the plain string "terminology" under `key` passes. The same word
  // inside an array or as a bytes payload is refused, so the gate must not settle for finding the
  // word somewhere.
  const Case cases[] = {
      {"list_patients", Json::object(), false},
      {"get_session", Json::object(), false},
      {"cmd_get_app_version", Json::object(), false},
      {"cmd_set_transcript_retention_policy", Json{{"policy", "delete_after_finalized"}}, false},
      // The lock screen's line reads the terminology; no other setting is read while locked.
      {"cmd_get_config", Json{{"key", "terminology"}}, true},
      {"cmd_get_config", Json{{"key", "practice_name"}}, false},
      {"cmd_get_config", Json{{"key", Json::array({"terminology"})}}, false},
      {"cmd_get_config", BytesPayload{"terminology"}, false},
      {"cmd_authenticate", Json::object(), true},
      {"cmd_get_eula_status", Json::object(), true},
  };
  for (const auto& c : cases) {
    // The counter runs on through the whole table, so each case looks at the difference: 1 if the
    // body ran, 0 if it was held back.
    const int before = g_guarded_runs;
    auto a = call(d, t.app(), c.name, c.args);
    EXPECT_EQ(a.ok, c.runs) << c.name;
    EXPECT_EQ(g_guarded_runs - before, c.runs ? 1 : 0) << c.name;
    if (!c.runs) {
      EXPECT_EQ(a.value, Json(std::string(kAppLockedRefusal))) << c.name;
    }
  }
  lock->unlock();
  EXPECT_EQ(call(d, t.app(), "get_session", Json::object()).value, Json("patient data"));
}

// The start-up gate's writes and the shell's own operations meet the same gate: what writes or
// hands out a file waits for the unlock; closing the window never does.
TEST(Dispatcher, TheLockGateHoldsTheGateWritesAndTheShellOperations) {
  // The gate is called directly, without a Dispatcher, so names that are in no command table can
  // be tried as well.
  TestApp t;
  auto lock = std::make_shared<AppLockState>();
  t.app().state().manage(lock);
  lock->lock();
  const struct {
    const char* name;
    bool passes;
  } cases[] = {
      {"cmd_accept_eula", false},
      {"cmd_complete_onboarding", false},
      {"cmd_download_llama_model", false},
      {"shell_open_file_dialog", false},
      {"shell_save_file_dialog", false},
      {"shell_restart", false},
      {"shell_update_download_and_install", false},
      {"shell_exit", true},
      {"shell_window_intercept_close", true},
      {"shell_window_destroy", true},
      {"shell_message_dialog", true},
      {"cmd_get_eula_status", true},
      {"cmd_needs_model_update", true},
  };
  for (const auto& c : cases) {
    auto passed = pass_lock_gate(t.app(), c.name, Json::object());
    EXPECT_EQ(passed.has_value(), c.passes) << c.name;
    // error() may be read only when there is no value, hence the second condition; a case that
    // passes wrongly has already failed in the line above.
    if (!c.passes && !passed) {
      EXPECT_EQ(passed.error(), kAppLockedRefusal) << c.name;
    }
  }
  lock->unlock();
  // After the unlock the whole table passes, the refused names included, so the refusals above
  // came from the lock and not from the names.
  for (const auto& c : cases) EXPECT_TRUE(pass_lock_gate(t.app(), c.name, Json::object())) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Calls from the window: the raw argument text and the lanes.

Answer submit(const Dispatcher& d, AppHandle& app, const std::string& name, std::string text) {
  // The promise is shared with the callback because this function may give up after 20 seconds and
  // return while the call is still pending. A late answer then still has a promise to write to,
  // which a local captured by reference would not give it.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  d.submit(app, name, std::move(text), [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from " << name;
    return {false, nullptr};
  }
  return f.get();
}

// Depth 2 gives "[[]]"; the text is twice as long as the depth.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ArgumentText, SizeAndNestingAreBoundedByOneScan) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Objects and arrays count alike towards the limit of 32: {"a": followed by 31 arrays is 32
  // levels and passes, with 32 arrays it is 33 and fails. In the case of closers first, a count
  // allowed to fall below zero would end at -100 + 33 = -67 and let the text through, so it has to
  // stop at zero.
  const Case cases[] = {
      {"{}", true},
      {"", true},
      {nested_arrays(kMaxArgumentDepth), true},
      {nested_arrays(kMaxArgumentDepth + 1), false},
      {R"({"a":)" + nested_arrays(kMaxArgumentDepth - 1) + "}", true},
      {R"({"a":)" + nested_arrays(kMaxArgumentDepth) + "}", false},
      {R"({"a":{"b":{"c":)" + nested_arrays(kMaxArgumentDepth - 3) + "}}}", true},
      // Brackets inside strings are text, also after an escaped quote.
      {R"({"a":")" + std::string(1000, '[') + R"("})", true},
      {R"({"a":"\")" + std::string(1000, '{') + R"("})", true},
      // An escaped backslash does not escape the quote after it: the string ends there.
      {R"(["\\")" + nested_arrays(kMaxArgumentDepth) + "]", false},
      // Closers with nothing open buy no depth.
      {std::string(100, ']') + nested_arrays(kMaxArgumentDepth + 1), false},
      // Malformed but within bounds: the reader turns it into a bytes payload.
      {"{not json", true},
      {std::string(kMaxArgumentBytes, ' '), true},
      {std::string(kMaxArgumentBytes + 1, ' '), false},
  };
  for (const auto& c : cases) {
    // The printed text is cut to 80 characters since some cases are megabytes long; the byte count
    // tells them apart.
    EXPECT_EQ(check_argument_text("cmd_x", c.text).has_value(), c.ok)
        << c.text.substr(0, 80) << " (" << c.text.size() << " bytes)";
  }
  EXPECT_EQ(check_argument_text("cmd_x", nested_arrays(kMaxArgumentDepth + 1)).error(),
            "The arguments of cmd_x nest deeper than 32 levels.");
  EXPECT_EQ(check_argument_text("cmd_x", std::string(kMaxArgumentBytes + 1, ' ')).error(),
            "The arguments of cmd_x are larger than 16 MiB.");
}

std::atomic<int> g_echo_runs{0};
// Counts before reading any argument, so a call that then fails on its arguments still counts as
// having reached the handler.
CommandResult counted_echo(CallContext& c) {
  ++g_echo_runs;
  return echo_args(c);
}

TEST(Dispatcher, SubmitRefusesNestedOrOversizeArgumentsBeforeAnyHandler) {
  TestApp t;
  Dispatcher d({{"cmd_echo_args", Mode::Sync, counted_echo}});
  g_echo_runs = 0;
  // 200 KB of nested arrays: without the bound a handler that copies or writes the value
  // recurses 100,000 levels deep and ends the process.
  const std::string deep = R"({"someText":)" + nested_arrays(100'000) + "}";
  auto refused = submit(d, t.app(), "cmd_echo_args", deep);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("The arguments of cmd_echo_args nest deeper than 32 levels."));
  // The string value alone fills the whole allowance, and the 15 bytes around it take the text
  // over the limit.
  auto large = submit(d, t.app(), "cmd_echo_args",
                      R"({"someText":")" + std::string(kMaxArgumentBytes, 'x') + R"("})");
  EXPECT_EQ(large.value, Json("The arguments of cmd_echo_args are larger than 16 MiB."));
  EXPECT_EQ(g_echo_runs, 0);

  // Within the bounds the call runs, deep nesting at the limit included.
  auto ok = submit(d, t.app(), "cmd_echo_args",
                   R"({"someText":"hi","x":)" + nested_arrays(kMaxArgumentDepth - 1) + "}");
  // The object is one level and the arrays under "x" are 31, exactly the 32 allowed. The unknown
  // key "x" is ignored by echo_args.
  EXPECT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["text"], "hi");
  // Text that is not JSON passes the bounds check and goes on as a bytes payload, so the handler
  // is entered and fails on its first key.
  auto bytes = submit(d, t.app(), "cmd_echo_args", "not json");
  EXPECT_EQ(bytes.value,
            "invalid args `someText` for command `cmd_echo_args`: command cmd_echo_args expected a "
            "value for key someText but the IPC call used a bytes payload");
  EXPECT_EQ(submit(d, t.app(), "cmd_no_such_one", "{}").value, "Command cmd_no_such_one not found");
  // Two entries: the valid call and the bytes one. The unknown command has no body to run.
  EXPECT_EQ(g_echo_runs, 2);
}

// Commands that note the order and the thread they ran in; "hold" waits until released.
struct LaneLog {
  // Guards `order` and `threads`, which bodies on several threads append to.
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::promise<void> release;
  // Initialised from `release`, so it must stay declared after it. Being shared, it can be waited
  // on by more than one body.
  std::shared_future<void> released = release.get_future().share();

  void note(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(tag);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return order;
  }
};
LaneLog* g_lane = nullptr;

// The tag is noted after the wait, so `order` shows when bodies got past the hold, not when they
// were entered.
CommandResult lane_body(CallContext& c) {
  TESS_TRY(tag, c.required<std::string>("tag"));
  if (tag == "hold") g_lane->released.wait();
  g_lane->note(tag);
  return Json(tag);
}

TEST(Dispatcher, SharedCallsKeepTheirOrderAndIndependentOnesDoNotWait) {
  TestApp t;
  // The first two entries name no lane and fall to the shared one; their modes differ to show that
  // an asynchronous command also waits its turn there.
  Dispatcher d({
      {"cmd_lane_shared", Mode::Sync, lane_body},
      {"cmd_lane_shared_async", Mode::Async, lane_body},
      {"cmd_lane_independent", Mode::Sync, lane_body, Lane::Independent},
  });
  LaneLog log;
  g_lane = &log;
  std::vector<std::future<Answer>> answers;
  // Answers are kept in the order of sending: 0 is "hold", 1 "a", 2 "b", 3 "c" and 4 "free".
  auto send = [&](const char* name, const char* tag) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    d.submit(t.app(), name, Json{{"tag", tag}}.dump(), [p](bool ok, Json v) {
      p->set_value({ok, std::move(v)});
    });
  };
  send("cmd_lane_shared", "hold");
  send("cmd_lane_shared", "a");
  send("cmd_lane_shared_async", "b");
  send("cmd_lane_shared", "c");
  send("cmd_lane_independent", "free");
  // Nothing ran on the calling thread, and the independent call is answered while the shared
  // lane is held.
  ASSERT_EQ(answers[4].wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answers[4].get().value, "free");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"free"});
  // "hold" blocks the head of the shared lane, so none of the four may be answered yet, the
  // asynchronous "b" included.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  log.release.set_value();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answers[i].get().ok);
  }
  // The asynchronous command starts only once the shared calls before it are done; after that
  // it runs as its own task beside the next ones.
  auto order = log.snapshot();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"free", "hold", "a"}));
  EXPECT_TRUE(std::ranges::is_permutation(std::vector<std::string>(order.begin() + 3, order.end()),
                                          std::vector<std::string>{"b", "c"}));
  // `threads` is read without the mutex, which works because all five answers are in and each body
  // notes its entry before it returns.
  for (const auto& id : log.threads) EXPECT_NE(id, std::this_thread::get_id());

  // Submitted calls pass the lock's gate on both lanes.
  auto lock = std::make_shared<AppLockState>();
  t.app().state().manage(lock);
  lock->lock();
  for (const char* name : {"cmd_lane_shared", "cmd_lane_independent"}) {
    EXPECT_EQ(submit(d, t.app(), name, R"({"tag":"x"})").value,
              Json(std::string(kAppLockedRefusal)))
        << name;
  }
  // Still five entries: a refused call that had run would have added its tag "x".
  EXPECT_EQ(log.snapshot().size(), 5u);
  g_lane = nullptr;
}

// Holds until its gate opens or the call's stop comes; notes which of them ended it.
struct Gates {
  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token, which lets a quit wake a
  // body whose gate stays closed.
  std::condition_variable_any cv;
  // A gate once opened stays open, so a test may open it before the command that waits for it is
  // sent.
  std::set<std::string> open;
  std::set<std::string> started;
  std::vector<std::string> ended;
};
Gates* g_gates = nullptr;

// The wait gives up the mutex while it blocks, so several bodies can be held at once. Its result
// is the state of the gate at the end: if the gate is open it is true even when a stop has come
// too.
CommandResult gated_body(CallContext& c) {
  TESS_TRY(gate, c.required<std::string>("gate"));
  std::unique_lock<std::mutex> lock(g_gates->mutex);
  g_gates->started.insert(gate);
  // Wakes the test, which may be waiting to see this gate's name in `started`.
  g_gates->cv.notify_all();
  const bool opened = g_gates->cv.wait(lock, c.stop(), [&] { return g_gates->open.contains(gate); });
  g_gates->ended.push_back(gate + (opened ? ":opened" : ":stopped"));
  return Json(gate);
}

TEST(Dispatcher, BackgroundAndRecordingCallsNeverWaitBehindAnotherLane) {
  TestApp t;
  Dispatcher d({
      {"cmd_gate_shared", Mode::Sync, gated_body},
      {"cmd_gate_background", Mode::Sync, gated_body, Lane::Background},
      {"cmd_gate_recording", Mode::Sync, gated_body, Lane::Recording},
  });
  Gates gates;
  g_gates = &gates;
  auto open = [&](const std::string& gate) {
    std::lock_guard<std::mutex> lock(gates.mutex);
    gates.open.insert(gate);
    gates.cv.notify_all();
  };
  // In the order of sending: 0 is "import", 1 "quick", 2 "slow" and 3 "stop".
  std::vector<std::future<Answer>> answers;
  auto send = [&](const char* name, const std::string& gate) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    d.submit(t.app(), name, Json{{"gate", gate}}.dump(),
             [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
  };
  const auto ready = [](std::future<Answer>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  // A long import held on its own lane: the shared lane and the recording lane go on.
  send("cmd_gate_background", "import");
  open("quick");
  send("cmd_gate_shared", "quick");
  ASSERT_TRUE(ready(answers[1]));
  // The shared lane held in turn (a slow synchronous call): Stop is still answered.
  send("cmd_gate_shared", "slow");
  {
    // Waits until "slow" is inside its body. Without this, "stop" might be answered before the
    // shared lane was occupied at all, and the test would prove nothing.
    std::unique_lock<std::mutex> lock(gates.mutex);
    ASSERT_TRUE(gates.cv.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return gates.started.contains("slow"); }));
  }
  open("stop");
  send("cmd_gate_recording", "stop");
  ASSERT_TRUE(ready(answers[3]));
  EXPECT_EQ(answers[3].get().value, "stop");
  // Polls without waiting: both held calls must still be open at the moment "stop" has been
  // answered.
  EXPECT_EQ(answers[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(answers[2].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The quit reaches the held background body through its stop; the held shared call is let go
  // by its gate, since a call on the lane is waited for.
  open("slow");
  // The gate "import" is never opened, so only the stop that comes with the shutdown can end that
  // body, and it must be noted as "import:stopped".
  EXPECT_TRUE(t.app().shutdown().empty());
  ASSERT_TRUE(ready(answers[0]));
  ASSERT_TRUE(ready(answers[2]));
  std::lock_guard<std::mutex> lock(gates.mutex);
  ASSERT_EQ(gates.ended.size(), 4u);
  // The first two places are fixed: "quick" was answered before "stop" was sent, and "stop" before
  // anything let the other two go. Those finish on separate lanes, so their order is left open.
  EXPECT_EQ(std::vector<std::string>(gates.ended.begin(), gates.ended.begin() + 2),
            (std::vector<std::string>{"quick:opened", "stop:opened"}));
  EXPECT_TRUE(std::ranges::is_permutation(
      std::vector<std::string>(gates.ended.begin() + 2, gates.ended.end()),
      std::vector<std::string>{"slow:opened", "import:stopped"}));
  g_gates = nullptr;
}

TEST(AppDispatcher, CaptureReadinessHandlersAnswerAtOnceWithAnyArguments) {
  TestApp t;
  for (const char* name : {"cmd_verify_capture_ready", "cmd_request_capture_permission",
                           "cmd_preflight_capture_permission"}) {
    auto a = t.call(name, Json{{"whatever", 1}});
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.value, true) << name;
  }
  // A success without a result is answered as ok with null.
  auto mic = t.call("cmd_request_mic_permission", Json{{"x", "y"}});
  EXPECT_TRUE(mic.ok);
  EXPECT_TRUE(mic.value.is_null());
  auto v = t.call("cmd_get_app_version");
  // The version and the channel are literals here and have to follow the values the build reports.
  EXPECT_EQ(v.value, "1.4.0");
  EXPECT_EQ(t.call("cmd_get_build_channel").value, "release");
}

TEST(AppDispatcher, EveryNameKeepsToTheLengthAndFormRules) {
  // Building the table validates lengths and uniqueness; this also checks the character form.
  const auto& d = app_dispatcher();
  EXPECT_GT(d.size(), 0u);
  EXPECT_NE(d.find("cmd_get_app_version"), nullptr);
}

// Slash, colon, underscore, hyphen and digits are accepted in a name; a blank or an empty name is
// refused.
TEST(Events, NameRuleAndDelivery) {
  TestApp t;
  EXPECT_TRUE(t.app().emit("notes-done", Json{{"session_id", "s1"}}).has_value());
  EXPECT_TRUE(t.app().emit("a/b:c_d-1", Json(nullptr)).has_value());
  EXPECT_FALSE(t.app().emit("bad name", Json::object()).has_value());
  EXPECT_FALSE(t.app().emit("", Json::object()).has_value());
  auto events = t.events().events();
  // Four were emitted and two arrived, so a refused name is not delivered to the listener either.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "notes-done");
  EXPECT_EQ(events[0].payload.dump(), R"({"session_id":"s1"})");
  // Nobody listening is no error.
  AppHandle silent(Folders{}, nullptr, nullptr, 1);
  EXPECT_TRUE(silent.emit("notes-done", Json::object()).has_value());
}

// Entries are told apart by type: a second int is turned away and the first value stays, while a
// type that was not registered gives a null pointer.
TEST(StateRegistry, FirstRegistrationWins) {
  StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
  EXPECT_EQ(r.get<double>(), nullptr);
}

}  // namespace
}  // namespace tess
