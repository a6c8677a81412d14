// The budget of a note run follows the context the served model gives a request: the route, the
// chunk sizes and the answers' bounds, against the scripted model server, which can serve any
// context on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include "notes/case_overview.hpp"
#include "notes/note_run.hpp"
#include "notes/note_run_fixture.hpp"
#include "notes/plan_suggestion.hpp"
#include "notes/prompt/texts.hpp"
#include "peers/scripted_llama.hpp"

namespace tess::testing {
namespace {

const std::string kBudgetSoapAnswer =
    R"({"subjective":"Reported poor sleep and work stress.","objective":"Tired, engaged.",)"
    R"("assessment":"Anxiety about work persists.","plan":"Thought record; no email after ten.",)"
    R"("recap":"- Sleep and stress discussed."})";


std::string long_transcript(int repeats) {
  std::string out;
  for (int i = 0; i < repeats; ++i) out += kTwoMinuteTranscript;
  return out;
}

// What one finished run sent and stored.
struct RunSeen {
  std::string route;
  std::size_t extractions = 0;
  std::vector<std::uint64_t> extract_bounds;
  std::uint64_t note_bound = 0;
};

RunSeen seen(NoteRunFixture& t, ScriptedLlama& peer, const std::string& id) {
  RunSeen out;
  const Json stats = Json::parse(t.session(id).note_gen_stats.value_or("{}"));
  out.route = stats.value("route", "");
  for (const auto& body : peer.requests()) {
    if (body.contains("response_format")) {
      out.note_bound = body["max_tokens"];
    } else {
      ++out.extractions;
      out.extract_bounds.push_back(body["max_tokens"]);
    }
  }
  return out;
}

TEST(NoteBudget, TheTiersValuesAreUpperBoundsAndASmallerContextShrinksEveryBound) {
  struct Case {
    NotesModel tier;
    std::optional<std::uint64_t> context;
    NoteRunLimits given;
    std::uint32_t note, extract, plan, overview;
    std::optional<std::uint64_t> two_pass;
  };
  NoteRunLimits test_bounds;  // what the engine tests use
  test_bounds.note_tokens = 1500;
  test_bounds.two_pass_tokens = 150;
  const std::vector<Case> cases = {
      // Unknown, the tier's own or a larger context: the tier's values.
      {NotesModel::Lite, std::nullopt, {}, 6000, 1500, 1024, 1000, std::nullopt},
      {NotesModel::Lite, 24576, {}, 6000, 1500, 1024, 1000, std::nullopt},
      {NotesModel::Lite, 131072, {}, 6000, 1500, 1024, 1000, std::nullopt},
      {NotesModel::Pro, 32768, {}, 6000, 1500, 1024, 1000, std::nullopt},
      // A model trained on 8192 tokens: the note's answer and the prompt share what there is.
      {NotesModel::Lite, 8192, {}, 2000, 500, 341, 333, 8192 - 2000 - 512},
      {NotesModel::Pro, 8192, {}, 1500, 375, 256, 250, 8192 - 1500 - 512},
      {NotesModel::Pro, 24576, {}, 4500, 1125, 768, 750, 24576 - 4500 - 512},
      // Smaller bounds given by the caller stay; the prompt room follows the answer's bound.
      {NotesModel::Lite, 8192, test_bounds, 1500, 500, 341, 333, 150},
  };
  for (const auto& c : cases) {
    const NoteRunLimits fitted = fit_limits_to_context(c.given, c.tier, c.context);
    const std::string label = fmt::format("{} {}", notes_model_word(c.tier), c.context.value_or(0));
    EXPECT_EQ(fitted.note_tokens, c.note) << label;
    EXPECT_EQ(fitted.extract_tokens, c.extract) << label;
    EXPECT_EQ(fitted.plan_suggestion_tokens, c.plan) << label;
    EXPECT_EQ(fitted.overview_tokens, c.overview) << label;
    EXPECT_EQ(fitted.two_pass_tokens, c.two_pass.has_value() ? c.two_pass : c.given.two_pass_tokens)
        << label;
  }
}

TEST(NoteBudget, TheServedContextDecidesTheRouteTheChunksAndTheBounds) {
  // About 7,500 tokens by the peer's count: one pass in the tier's context, not in the model's.
  const std::string transcript = long_transcript(20);
  struct Case {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> served;  // slot, training context
    std::optional<std::uint64_t> injected;
    std::string route;
    std::uint64_t note_bound;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "single-pass", 6000},
      {std::pair{24576u, 8192u}, std::nullopt, "two-pass", 2000},
      {std::pair{8192u, 8192u}, std::nullopt, "two-pass", 2000},
      {std::pair{24576u, 8192u}, 4096, "two-pass", 1000},
  };
  std::vector<std::size_t> chunks;
  for (const auto& c : cases) {
    ScriptedLlama peer({reply("- Sleep is poor."), reply(kBudgetSoapAnswer)});
    if (c.served) peer.serve_context(c.served->first, c.served->second);
    NoteRunLimits limits;
    limits.context_tokens = c.injected;
    NoteRunFixture t(peer.port(), "", ::getpid(), limits);
    t.use_tier("lite");
    t.add_session("s1", transcript);
    t.run(NoteRunFixture::job("s1"));
    ASSERT_EQ(t.payloads("notes-done").size(), 1u) << t.payloads("notes-error").size();
    const RunSeen run = seen(t, peer, "s1");
    EXPECT_EQ(run.route, c.route) << c.note_bound;
    EXPECT_EQ(run.note_bound, c.note_bound);
    const std::uint32_t share = static_cast<std::uint32_t>(c.note_bound / 4);  // 1500 of 6000
    for (auto bound : run.extract_bounds) {
      EXPECT_GT(bound, 0u);
      EXPECT_LE(bound, share) << c.note_bound;
    }
    chunks.push_back(run.extractions);
  }
  EXPECT_EQ(chunks[0], 0u);
  EXPECT_GE(chunks[1], 2u);
  EXPECT_EQ(chunks[2], chunks[1]);
  EXPECT_GT(chunks[3], chunks[1]) << "a smaller context cuts the session into more chunks";
}

TEST(NoteBudget, ARefusalForLengthIsRetriedOnceInTwoPasses) {
  ScriptedReply too_long;
  too_long.status = 400;
  too_long.raw_body = R"({"error":{"type":"exceed_context_size_error","n_ctx":4096}})";

  // A single-pass request the server refuses: the note comes from two passes.
  {
    ScriptedLlama peer({too_long, reply("- Sleep is poor."), reply(kBudgetSoapAnswer)});
    NoteRunFixture t(peer.port(), "", ::getpid());
    t.add_session("s1", kTwoMinuteTranscript);
    t.run(NoteRunFixture::job("s1"));
    EXPECT_TRUE(t.payloads("notes-error").empty()) << t.payloads("notes-error").at(0);
    ASSERT_EQ(t.payloads("notes-done").size(), 1u);
    const Session s = t.session("s1");
    EXPECT_EQ(s.note_subjective, "Reported poor sleep and work stress.");
    EXPECT_EQ(s.note_pipeline, "legacy-two-pass");
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_TRUE(requests[0].contains("response_format")) << "the first try was one pass";
    EXPECT_FALSE(requests[1].contains("response_format")) << "then the facts of a chunk";
    EXPECT_TRUE(requests.back().contains("response_format")) << "then the synthesis";
    EXPECT_EQ(t.payloads("notes-extraction-progress").size(), requests.size() - 2);
  }
  // A refusal in two passes already, or of the retry itself, is the user's sentence: no loop.
  {
    ScriptedLlama peer({too_long});
    NoteRunFixture t(peer.port(), "", ::getpid());
    t.add_session("s1", kTwoMinuteTranscript);
    t.run(NoteRunFixture::job("s1"));
    ASSERT_EQ(t.payloads("notes-error").size(), 1u);
    EXPECT_EQ(t.payloads("notes-error")[0]["error"], std::string(kSessionTooLong));
    EXPECT_EQ(peer.requests().size(), 2u) << "the one pass, then the first chunk of the retry";
    EXPECT_FALSE(t.session("s1").note_gen_stats.has_value());
  }
}

// The system and user message of a chat request as one text, the way the peer counts its tokens.
std::string prompt_of(const nlohmann::json& body) {
  return body["messages"][0]["content"].get<std::string>() + "\n" +
         body["messages"][1]["content"].get<std::string>();
}

TEST(NoteBudget, ACaseOverviewInASmallContextLeavesOutTheOldestNotes) {
  // Ten finalized notes of about 2,400 bytes each: about 6,000 tokens by the peer's count, all
  // of them in the tier's context; two in a served context of 2,048.
  const auto note_text = [](int i) {
    std::string text = fmt::format("Marker {:02}.", i);
    for (int k = 0; k < 60; ++k) text += " Sleep and work stress discussed again.";
    return text;
  };
  struct Case {
    std::optional<std::uint64_t> served;
    int first_kept;  // the oldest note the prompt should hold at most
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{2048, 9}}) {
    ScriptedLlama peer({reply("The client presents with insomnia and work stress.")});
    if (c.served) peer.serve_context(*c.served, *c.served);
    NoteRunFixture t(peer.port(), "", ::getpid());
    for (int i = 1; i <= 10; ++i) {
      const std::string id = fmt::format("s{:02}", i);
      t.add_session(id, std::nullopt, "finalized", fmt::format("2026-01-{:02} 10:00:00", i));
      t.records().exec("UPDATE sessions SET note_subjective = ?1, note_format = 'soap' WHERE id = ?2;",
                       note_text(i), id);
    }
    OverviewRegen regen;
    generate_case_overview(t.app(), "p1", regen);
    const std::string label = c.served ? "served 2048" : "tier's context";
    ASSERT_EQ(t.payloads("case-overview-updated").size(), 1u) << label;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << label;
    const std::string prompt = prompt_of(requests[0]);
    const std::string user = requests[0]["messages"][1]["content"];
    // The newest note is there whole, the kept ones in their order, the dropped ones all older.
    EXPECT_NE(user.find(note_text(10)), std::string::npos) << label;
    std::size_t last_at = 0;
    int kept = 0;
    for (int i = 1; i <= 10; ++i) {
      const std::size_t at = user.find(fmt::format("Marker {:02}.", i));
      if (at == std::string::npos) {
        EXPECT_EQ(kept, 0) << label << ": note " << i << " was dropped after a newer one was kept";
        continue;
      }
      EXPECT_GE(at, last_at) << label;
      last_at = at;
      ++kept;
    }
    EXPECT_GE(kept, 11 - c.first_kept) << label;
    EXPECT_TRUE(user.starts_with("The following are clinical notes")) << label;
    if (c.served) {
      EXPECT_LT(kept, 10);
      const std::uint64_t room = *c.served - requests[0]["max_tokens"].get<std::uint64_t>() - 512;
      EXPECT_LE(prompt.size() / 4, room) << "the prompt fits beside the answer";
    } else {
      EXPECT_EQ(kept, 10);
    }
  }
}

TEST(NoteBudget, APlanSuggestionInASmallContextLeavesOutTheStartOfTheTranscript) {
  // About 7,500 tokens of transcript by the peer's count, then the session's last line.
  const std::string transcript = "Therapist: First line of the session.\n" + long_transcript(20) +
                                 "Therapist: So the homework is the sleep diary.";
  for (const std::optional<std::uint64_t> served : {std::optional<std::uint64_t>{}, {4096}}) {
    ScriptedLlama peer({reply("- Keep a sleep diary.")});
    if (served) peer.serve_context(*served, *served);
    NoteRunFixture t(peer.port(), "", ::getpid());
    suggest_treatment_plan(t.app(), "s1", transcript, {});
    ASSERT_EQ(t.payloads("plan-suggestion-done").size(), 1u);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string user = requests[0]["messages"][1]["content"];
    if (!served) {
      EXPECT_EQ(user, plan_suggestion_message(transcript)) << "what fits is sent as it is";
      continue;
    }
    // What is sent is the end of the transcript from the start of a line, inside the message's
    // own frame, and it fits beside the answer.
    const std::string head = "SESSION TRANSCRIPT:\n";
    const std::string tail = "\n\nProvide concise treatment plan suggestions as short bullet points.";
    const std::size_t from = user.find(head);
    ASSERT_NE(from, std::string::npos);
    ASSERT_TRUE(user.ends_with(tail));
    const std::string kept =
        user.substr(from + head.size(), user.size() - tail.size() - from - head.size());
    EXPECT_TRUE(transcript.ends_with(kept));
    EXPECT_LT(kept.size(), transcript.size());
    EXPECT_EQ(transcript[transcript.size() - kept.size() - 1], '\n') << "whole lines are left out";
    EXPECT_EQ(kept.find("First line"), std::string::npos);
    const std::uint64_t room = *served - requests[0]["max_tokens"].get<std::uint64_t>() - 512;
    EXPECT_LE(prompt_of(requests[0]).size() / 4, room);
    EXPECT_GT(prompt_of(requests[0]).size() / 4, room * 9 / 10)
        << "no more is left out than the room asks";
  }
}

}  // namespace
}  // namespace tess::testing
