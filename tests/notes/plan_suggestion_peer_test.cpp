// Treatment-plan suggestions against the scripted model server: the request's bounds, the
// stream's limits and the cancel, which the real small model cannot be made to show on demand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "notes/note_run_fixture.hpp"
#include "notes/plan_suggestion.hpp"
#include "peers/scripted_llama.hpp"

namespace tess::testing {
namespace {


// Joins one scripted answer, the app fixture that talks to it and the managed suggestions for a
// single run. The default initializer of suggestions runs before the constructor body, so the
// pointer is already set when it is handed to the app state.
struct PlanRun {
  explicit PlanRun(ScriptedReply answer, NoteRunLimits limits = {})
      : peer({std::move(answer)}), t(peer.port(), "", ::getpid(), limits) {
    t.app().state().manage(suggestions);
  }
  // Filters by prefix, so done, error and every other suggestion event count alike; the cancel
  // test relies on this to show that nothing at all was sent.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : t.events().events()) {
      if (e.name.starts_with("plan-suggestion-")) out.push_back(e.name);
    }
    return out;
  }
  // Must stay declared before t: members are built in declaration order, and t reads the peer's
  // port in its constructor. Destruction runs the other way, so the server outlives the app that
  // uses it.
  ScriptedLlama peer;
  NoteRunFixture t;
  std::shared_ptr<PlanSuggestions> suggestions = std::make_shared<PlanSuggestions>();
};

TEST(PlanSuggestionPeer, TheRequestIsBoundedAndSampledLikeTheNotesAndACutStreamStillEnds) {
  ::setenv("TESSARINE_LLM_TEMPERATURE", "0.2", 1);
  ::setenv("TESSARINE_LLM_SEED", "11", 1);
  NoteRunLimits limits;
  // An unusual number, so finding 77 in the request shows that the limit was passed on and not a
  // default.
  limits.plan_suggestion_tokens = 77;
  ScriptedReply cut = reply("- Keep the thought record.\n- Phone outside the bedroom.");
  cut.cut = true;  // no finish reason and no [DONE]: the answer is what arrived
  PlanRun p(cut, limits);
  suggest_treatment_plan(p.t.app(), "s1", "Client: I slept badly.", {});
  ::unsetenv("TESSARINE_LLM_TEMPERATURE");
  ::unsetenv("TESSARINE_LLM_SEED");

  // The environment is already restored at this point, because a failing ASSERT returns from the
  // test and would leave the variables set for later ones.
  const auto requests = p.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0];
  EXPECT_EQ(body["max_tokens"], 77);
  EXPECT_EQ(body["repeat_penalty"], 1.1);
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.2f);
  EXPECT_EQ(body["seed"], 11);
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("response_format"));  // free text, not a note
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("Client: I slept badly."),
            std::string::npos);
  const auto done = p.t.payloads("plan-suggestion-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], "- Keep the thought record.\n- Phone outside the bedroom.");
  EXPECT_EQ(done[0]["session_id"], "s1");
}

TEST(PlanSuggestionPeer, TheNoteStreamsLimitsEndASuggestionWithTheirSentences) {
  NoteRunLimits quiet_limits;
  // The idle limit of 1 second is shorter than the stall of 3000 ms, so the limit ends the run
  // before the server goes on. The same number appears in the message as "1s".
  quiet_limits.idle = std::chrono::seconds(1);
  ScriptedReply quiet = reply("- A plan.");
  quiet.stall = std::chrono::milliseconds(3000);
  NoteRunLimits small_limits;
  // The scripted answer has 200 bytes against a limit of 40, so the stream passes the limit well
  // before its end.
  small_limits.max_content_bytes = 40;
  struct Case {
    ScriptedReply reply;
    NoteRunLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {quiet, quiet_limits,
       "The AI model went quiet for 1s and generation was stopped. Try regenerating, and close "
       "other heavy apps if it persists."},
      {reply(std::string(200, 'x')), small_limits,
       "Response exceeded 40 bytes — model may be in a loop. Aborting."},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and app, so exactly one error event can be expected each time.
    PlanRun p(c.reply, c.limits);
    suggest_treatment_plan(p.t.app(), "s1", "user", {});
    const auto errors = p.t.payloads("plan-suggestion-error");
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_EQ(errors[0]["error"], c.error);
    EXPECT_TRUE(p.t.payloads("plan-suggestion-done").empty());
  }
}

TEST(PlanSuggestionPeer, AnEmptyAnswerIsAnErrorAndTheBoundFollowsTheServedContext) {
  struct Case {
    std::string answer;
    std::optional<std::uint64_t> context;  // the server's slot and training context
    std::uint64_t bound;
  };
  // A model trained on 8,192 tokens gets a quarter of the bound of the larger tier's 32,768.
  const std::vector<Case> cases = {{"", std::nullopt, 1024}, {" \n\t ", 8192, 256}};
  for (const auto& c : cases) {
    PlanRun p(reply(c.answer));
    // The context has to be set before the suggestion starts, since the bound goes out with the
    // request.
    if (c.context) p.peer.serve_context(*c.context, *c.context);
    suggest_treatment_plan(p.t.app(), "s1", "user", {});
    EXPECT_TRUE(p.t.payloads("plan-suggestion-done").empty()) << c.bound;
    const auto errors = p.t.payloads("plan-suggestion-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"],
              "The notes model returned no suggestions. Try again, or choose a larger notes model "
              "in Settings.");
    ASSERT_EQ(p.peer.requests().size(), 1u);
    EXPECT_EQ(p.peer.requests()[0]["max_tokens"], c.bound);
  }
}

TEST(PlanSuggestionPeer, ACancelledSuggestionEndsAtOnceAndSaysNothingMore) {
  ScriptedReply slow = reply("- A plan that arrives too late.");
  slow.stall = std::chrono::milliseconds(4000);
  PlanRun p(slow);
  p.suggestions->start(p.t.app(), "s1", "user");
  // The suggestion runs on its own thread, so the test waits up to 200 * 10 ms = 2 s for the
  // request to arrive. Cancelling earlier could stop the run before it reached the stalled stream.
  for (int i = 0; i < 200 && p.peer.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(p.peer.requests().size(), 1u);
  // The return value is the number of suggestions stopped; another session's id must leave this
  // one running.
  EXPECT_EQ(p.suggestions->cancel("other"), 0u);
  EXPECT_EQ(p.suggestions->cancel("s1"), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  p.suggestions->stop_all();  // joins the stopped thread
  // The limit of 2 seconds lies below the stall of 4 seconds, so a cancel that waited for the
  // server would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Checked after the join, when the stopped thread can no longer add an event.
  EXPECT_TRUE(p.names().empty()) << p.names().size();
}

}  // namespace
}  // namespace tess::testing
