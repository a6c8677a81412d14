// The clean-up filters: stock phrases over silence and consecutive repeats.
#include <gtest/gtest.h>

#include <string>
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
