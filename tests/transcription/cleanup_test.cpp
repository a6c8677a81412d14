// The clean-up filters: stock phrases over silence and consecutive repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/services_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

TEST(Hallucination, StockPhrasesAndEmptyTextAreDroppedOtherTextStays) {
  struct Case {
    const char* text;
    bool dropped;
  };
  const Case cases[] = {
      {"Thank you.", true},
      {"  THANK YOU!!  ", true},
      {"Thank you, Anna.", false},
      {"[Music]", true},
      {"(silence)", true},
      {"[BLANK_AUDIO]", true},
      {"Thanks for watching!", true},
      {"...", true},
      {"?!", true},
      {"   ", true},
      // The stripping stops at the blank, so neither form is a listed phrase.
      {"Thank you. .", false},
      {"You", true},
      {"You know.", false},
      {"a", false},
      {"Subscribe to my channel.", true},
      {"Please subscribe to my channel now", false},
      {"We talked about sleep.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.dropped) << c.text;
}

TEST(Hallucination, TheKeyIsLowerCasedInEveryScript) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"  ÉTÉ À PARIS.  ", "été à paris"},
      {"ΘΆΛΑΣΣΑ!", "θάλασσα"},
      {"ПРИВЕТ", "привет"},
      {"İYI GÜNLER", "iyi günler"},
      {"Straße", "straße"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised_segment_text(c.text), c.key) << c.text;
  // The same phrase in either case is one key, so a repeat in capitals is still a repeat.
  DelooperState state;
  EXPECT_TRUE(delooper(state, "Ça va."));
  EXPECT_FALSE(delooper(state, "ÇA VA!"));
  delooper_finish(state);
}

// One decoded stretch of 16 kHz audio: speech-loud where `loud` says, silent elsewhere.
struct Stretch {
  std::vector<TimedSegment> segments;
  std::vector<float> samples;
};

Stretch stretch(std::int64_t offset_cs, std::vector<std::pair<std::string, bool>> spoken) {
  Stretch out;
  std::int64_t at = offset_cs;
  for (const auto& [text, loud] : spoken) {
    out.segments.push_back({at, at + 100, text});  // one second each
    for (int i = 0; i < 16000; ++i) {
      out.samples.push_back(loud ? 0.3f * static_cast<float>(std::sin(i * 0.12)) : 0.0f);
    }
    at += 100;
  }
  return out;
}

// A stock phrase is dropped only when nothing else in its stretch is speech, or when the audio
// under it is silent; markers and empty text always go.
TEST(Hallucination, AStockPhraseGoesOnlyAloneInItsChunkOrOverSilence) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> spoken;  // text, audio under it loud
    std::vector<bool> dropped;
  };
  const std::vector<Case> cases = {
      {"alone in its chunk", {{"Thank you.", true}}, {true}},
      {"only stock phrases and markers", {{"Thank you.", true}, {"Bye.", true}, {"[Music]", true}},
       {true, true, true}},
      {"a client's real last turn", {{"See you next week then.", true}, {"Thanks.", true}},
       {false, false}},
      {"a client's real first turn", {{"Thanks.", true}, {"Come in and sit down.", true}},
       {false, false}},
      {"a you cut off from its sentence", {{"I made this for", true}, {"you", true}},
       {false, false}},
      {"over silence among speech", {{"We talked about sleep.", true}, {"Thank you.", false}},
       {false, true}},
      {"markers among speech", {{"[BLANK_AUDIO]", true}, {"We talked.", true}, {"...", true}},
       {true, false, true}},
      {"speech over silence stays", {{"We talked about sleep.", false}}, {false}},
  };
  for (const auto& c : cases) {
    for (std::int64_t offset_cs : {std::int64_t{0}, std::int64_t{12345}}) {
      const Stretch s = stretch(offset_cs, c.spoken);
      EXPECT_EQ(hallucinated_segments(s.segments, s.samples, offset_cs), c.dropped)
          << c.what << " at " << offset_cs;
    }
  }
  // A segment whose times lie past the end of its audio has nothing under it: silence.
  Stretch s = stretch(0, {{"We talked.", true}});
  s.segments.push_back({500, 600, "Thank you."});
  EXPECT_EQ(hallucinated_segments(s.segments, s.samples, 0), (std::vector<bool>{false, true}));
}

// Feeds a run of segments through one de-looper state and keeps what stays.
std::vector<std::string> kept(const std::vector<std::string>& segments) {
  DelooperState state;
  std::vector<std::string> out;
  for (const auto& s : segments) {
    if (delooper(state, s)) out.push_back(s);
  }
  delooper_finish(state);
  return out;
}

TEST(Delooper, ShortRepeatsGoAtOnceLongOnesMayOccurTwice) {
  const std::string long40 = "We will practise the breathing every day";  // 40 characters
  ASSERT_EQ(long40.size(), 40u);
  const std::string key35(35, 'a');
  const std::string key34(34, 'b');
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"I don't know.", "I don't know.", "I don't know."}, {"I don't know."}},
      {{long40, long40, long40, long40}, {long40, long40}},
      {{"Okay.", "okay!"}, {"Okay."}},
      {{"Okay.", "Alright.", "Okay."}, {"Okay.", "Alright.", "Okay."}},
      {{key35, key35}, {key35, key35}},
      {{key34, key34}, {key34}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.in), c.out) << c.in.front();
}

TEST(Delooper, ReportsSuppressedLongRepeatsWhenTheRunEnds) {
  testing::CapturedLog log;
  const std::string long40 = "We will practise the breathing every day";
  DelooperState state;
  for (int i = 0; i < 4; ++i) (void)delooper(state, long40);
  EXPECT_EQ(log.text().find("Transcript de-looper"), std::string::npos);
  EXPECT_TRUE(delooper(state, "Something else entirely."));
  EXPECT_NE(log.text().find("Transcript de-looper: suppressed 2 repeats of a 40-char segment"),
            std::string::npos)
      << log.text();
  // A later run ends in delooper_finish, which reports it the same way.
  for (int i = 0; i < 3; ++i) (void)delooper(state, long40);
  delooper_finish(state);
  EXPECT_NE(log.text().find("suppressed 1 repeats of a 40-char segment"), std::string::npos);
  EXPECT_FALSE(state.last_key.has_value());
}

}  // namespace
}  // namespace tess
