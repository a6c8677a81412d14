// The case overview against the scripted model server: what the model's answer may do to the
// overview already stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include "notes/case_overview.hpp"
#include "notes/note_run_fixture.hpp"
#include "peers/scripted_llama.hpp"

namespace tess::testing {
namespace {

// An empty answer keeps the stored overview; an answer that is only a preamble was not empty,
// so its empty remainder is stored and announced.
TEST(CaseOverviewPeer, AnEmptyAnswerKeepsTheOverviewAndOnlyAPreambleStoresAnEmptyOne) {
  struct Case {
    std::string answer;
    std::string event;
    Json payload_value;  // the reason of a failure, the overview of an update
    std::string stored;
    std::optional<std::uint64_t> context;  // the server's slot and training context
    std::uint64_t bound;                    // the request's answer bound
  };
  const std::vector<Case> cases = {
      {"Here is a case overview:\n", "case-overview-updated", "", "", std::nullopt, 1000},
      {"CASE OVERVIEW:", "case-overview-updated", "", "", std::nullopt, 1000},
      {"   \n", "case-overview-regen-failed",
       "The model returned no overview text. Try again in a moment.", "Earlier overview.",
       std::nullopt, 1000},
      {"", "case-overview-regen-failed",
       "The model returned no overview text. Try again in a moment.", "Earlier overview.", 8192,
       250},
      {"Case overview:\n client sleeps better and worries less.", "case-overview-updated",
       "Client sleeps better and worries less.", "Client sleeps better and worries less.",
       std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    ScriptedReply reply;
    reply.content = c.answer;
    ScriptedLlama peer({reply});
    if (c.context) peer.serve_context(*c.context, *c.context);
    NoteRunFixture t(peer.port(), "", ::getpid());
    auto runner = std::make_shared<CaseOverviewRunner>();
    t.app().state().manage(runner);
    t.records().exec("UPDATE patients SET case_overview = 'Earlier overview.' WHERE id = 'p1';");
    t.add_session("f1", std::nullopt, "finalized");
    t.records().exec("UPDATE sessions SET note_assessment = 'Sleep improving.' WHERE id = 'f1';");

    start_case_overview(*runner, t.app(), "p1", CaseOverviewKind::Manual);
    const auto outcome = t.events().wait_for(c.event, std::chrono::seconds(30));
    std::string seen;
    for (const auto& e : t.events().events()) seen += e.name + " " + e.payload.dump() + "\n";
    ASSERT_TRUE(outcome.has_value()) << c.answer << "\n" << seen << peer.requests().size();
    EXPECT_EQ((*outcome)[c.event == "case-overview-updated" ? "case_overview" : "reason"],
              c.payload_value)
        << c.answer;
    auto stored = t.db().with([](SqlConnection& connection) {
      return connection.query_one<std::string>(
          "SELECT case_overview FROM patients WHERE id = 'p1';");
    });
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, c.stored) << c.answer;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0]["max_tokens"], c.bound) << c.answer;
    runner->stop_all();
  }
}

}  // namespace
}  // namespace tess::testing
