// The note's wait, worked out from the server's measured speed and the prompt's size.
#include <gtest/gtest.h>

#include "notes/note_run.hpp"

namespace tess {
namespace {

NoteGenStats call(std::string stage, std::uint64_t prompt_n, std::uint64_t prompt_ms,
                  std::uint64_t predicted_n, std::uint64_t predicted_ms) {
  NoteGenStats s;
  s.stage = std::move(stage);
  s.prompt_n = prompt_n;
  s.prompt_ms = prompt_ms;
  s.predicted_n = predicted_n;
  s.predicted_ms = predicted_ms;
  return s;
}

TEST(NoteEstimate, RatesComeFromCallsLongEnoughToTimeAndMoveHalfwayFromTheLastOnes) {
  struct Case {
    const char* name;
    std::optional<ServerSpeed> before;
    std::vector<NoteGenStats> calls;
    ServerSpeed after;
  };
  const std::vector<Case> cases = {
      {"one note call", std::nullopt, {call("single", 4000, 10000, 300, 10000)}, {400, 30, 300, 0}},
      {"a long session: every call counts for the rates, the answers by their kind",
       std::nullopt,
       {call("extract:1/2", 3000, 10000, 100, 4000), call("extract:2/2", 3000, 5000, 140, 4000),
        call("synthesis", 2000, 5000, 260, 12000)},
       {8000.0 / 20.0, 500.0 / 20.0, 260, 120}},
      {"a prompt met in the cache and a cut answer time nothing",
       ServerSpeed{300, 20, 250, 0},
       {call("single", 10, 5, 3, 1)},
       {300, 20, (250 + 3) / 2.0, 0}},
      {"a new measurement moves halfway",
       ServerSpeed{300, 20, 200, 0},
       {call("revision", 5000, 10000, 400, 10000)},
       {400, 30, 300, 0}},
      {"no calls keep what was known", ServerSpeed{300, 20, 200, 90}, {}, {300, 20, 200, 90}},
  };
  for (const auto& c : cases) {
    const ServerSpeed got = blend_server_speed(c.before, c.calls);
    EXPECT_DOUBLE_EQ(got.prompt_tps, c.after.prompt_tps) << c.name;
    EXPECT_DOUBLE_EQ(got.generation_tps, c.after.generation_tps) << c.name;
    EXPECT_DOUBLE_EQ(got.note_answer_tokens, c.after.note_answer_tokens) << c.name;
    EXPECT_DOUBLE_EQ(got.extract_answer_tokens, c.after.extract_answer_tokens) << c.name;
  }
}

TEST(NoteEstimate, TheWaitFollowsThePromptsTokensAndTheRoute) {
  const ServerSpeed speed{400, 20, 300, 100};
  NotePrompt single;
  single.route = SinglePassRoute{};
  single.word_count = 1000;
  // Counted by the server: 3600 + 400 tokens at 400/s, 300 answer tokens at 20/s.
  auto counted = estimate_note_wait(speed, single, TokenCounts{3600, 400});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->prompt_tokens, 4000u);
  EXPECT_EQ(counted->answer_tokens, 300u);
  EXPECT_DOUBLE_EQ(counted->seconds, 10.0 + 15.0);
  // Without counts the words stand for the transcript.
  auto by_words = estimate_note_wait(speed, single, std::nullopt);
  ASSERT_TRUE(by_words);
  EXPECT_EQ(by_words->prompt_tokens, 2000u);

  // Three chunks: each with its instructions and the earlier facts, then the synthesis over the
  // facts; three fact lists written besides the note.
  NotePrompt two;
  TwoPassRoute route;
  route.chunks = {"a", "b", "c"};
  two.route = route;
  auto long_session = estimate_note_wait(speed, two, TokenCounts{30000, 500});
  ASSERT_TRUE(long_session);
  EXPECT_EQ(long_session->prompt_tokens, 30000u + 500u + 3 * 300u + (0 + 1 + 2) * 100u + 300u);
  EXPECT_EQ(long_session->answer_tokens, 300u + 300u);
  EXPECT_GT(long_session->seconds, counted->seconds);
  // Stored facts: only the synthesis, over them.
  route.chunks.clear();
  route.cached_extractions = std::string(4000, 'f');
  two.route = route;
  auto cached = estimate_note_wait(speed, two, TokenCounts{30000, 500});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->prompt_tokens, 500u + 1000u);
  EXPECT_EQ(cached->answer_tokens, 300u);

  // Until both rates are measured there is no estimate.
  EXPECT_FALSE(estimate_note_wait(ServerSpeed{400, 0, 300, 0}, single, TokenCounts{1, 1}));
  EXPECT_FALSE(estimate_note_wait(ServerSpeed{}, single, TokenCounts{1, 1}));
}


// A run's pieces at a fixed pace on a clock the test moves: what the teller says, in order.
struct PacedRun {
  std::chrono::steady_clock::time_point at{};
  std::vector<WaitSaying> said;
  WaitTeller teller;
  PacedRun(std::optional<ServerSpeed> speed, std::uint32_t cap)
      : teller(speed, cap, [this](const WaitSaying& s) { said.push_back(s); },
               [this] { return at; }) {}
  // `n` pieces, one every 1/rate seconds.
  void write(int n, double rate) {
    for (int i = 0; i < n; ++i) {
      teller.token();
      at += std::chrono::microseconds(static_cast<long long>(1e6 / rate));
    }
  }
  std::vector<std::string_view> reasons() const {
    std::vector<std::string_view> out;
    for (const auto& s : said) out.push_back(s.reason);
    return out;
  }
};

TEST(NoteWaitTeller, TheWaitIsSaidAgainAtTheAnswersPaceWhenItRunsLongAndOnTheRetry) {
  const ServerSpeed stored{1000, 20, 300, 0};
  PacedRun run(stored, 2000);
  run.teller.start(NoteEstimate{30, 4000, 300});
  run.teller.attempt(0);
  // The answer comes at 100 pieces a second, five times the stored pace: said again once its
  // pace is measured over half a second, not on the first burst.
  run.write(50, 100);
  ASSERT_EQ(run.reasons(), (std::vector<std::string_view>{"start"}));
  run.write(10, 100);
  ASSERT_EQ(run.reasons(), (std::vector<std::string_view>{"start", "writing"}));
  EXPECT_NEAR(run.said[1].seconds, (300.0 - 51) / 100, 0.2);
  // Past its usual length it may run on to the cap: said once, as the cap's wait.
  run.write(300, 100);
  ASSERT_EQ(run.reasons().back(), "long");
  EXPECT_NEAR(run.said.back().seconds, (2000.0 - 346) / 100, 0.5);
  const std::size_t before_cap = run.said.size();
  // Running on at the same pace says nothing new: the count-down holds.
  run.write(1500, 100);
  EXPECT_EQ(run.said.size(), before_cap);
  // The retry: the usual answer at the pace just measured.
  run.teller.attempt(1);
  ASSERT_EQ(run.reasons().back(), "retry");
  EXPECT_NEAR(run.said.back().seconds, 3.0, 0.1);
  // The retry's pace halves: said again, near the truth.
  run.write(40, 50);
  EXPECT_EQ(run.reasons().back(), "writing");
  EXPECT_NEAR(run.said.back().seconds, (300.0 - 26) / 50, 0.5);
}

TEST(NoteWaitTeller, WithoutAStoredSpeedTheFirstSayingIsTheAnswersOwnPace) {
  PacedRun run(std::nullopt, 6000);
  run.teller.attempt(0);
  run.write(20, 40);
  EXPECT_TRUE(run.said.empty());
  run.write(2, 40);
  ASSERT_EQ(run.reasons(), (std::vector<std::string_view>{"writing"}));
  // No answer of this machine's is known yet: a typical one is counted on.
  EXPECT_NEAR(run.said[0].seconds, (400.0 - 21) / 40, 0.3);
  // A retry with no pace known says nothing it could not stand by.
  PacedRun silent(std::nullopt, 6000);
  silent.teller.attempt(0);
  silent.teller.attempt(1);
  EXPECT_TRUE(silent.said.empty());
}

}  // namespace
}  // namespace tess
