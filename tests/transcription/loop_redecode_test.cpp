// A decoder loop in a decoded stretch: the stretch under the repeats decoded again without the
// carried text, what that gives kept, and a stretch that still cannot be transcribed marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "peers/looped_first_pass.hpp"
#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

using testing::espeak_speech;
using testing::kTinyModel;
using testing::looped_first_pass;
using testing::ScratchDir;
using testing::words_of;

const std::string kBefore = "We talked about your sleep and the evenings at home last week.";
const std::string kUnder =
    "Shall we meet again next Tuesday at half past ten? I will put it in my calendar tonight.";

std::string joined(const DecodeResult& result) {
  std::string text;
  for (const auto& s : result.segments) text += s.text + "\n";
  return text;
}

std::int64_t cs_of(std::size_t samples) { return static_cast<std::int64_t>(samples / 160); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(InaudibleMarker, NamesTheStretchInHoursMinutesAndSeconds) {
  EXPECT_EQ(inaudible_marker(33800, 38200), "[inaudible 00:05:38\u201300:06:22]");
  EXPECT_EQ(inaudible_marker(0, 99), "[inaudible 00:00:00\u201300:00:00]");
  EXPECT_EQ(inaudible_marker(360000 + 6100, 370000), "[inaudible 01:01:01\u201301:01:40]");
  // The marker is no stock phrase or non-speech marker that a later filter would drop.
  EXPECT_FALSE(is_hallucination(inaudible_marker(100, 5000)));
}

TEST(SegmentWords, SameWordsWhateverThePunctuationAndCase) {
  EXPECT_EQ(segment_words("I'm glad that you're still in the room."),
            segment_words("i'm glad, that you're still in the room"));
  EXPECT_EQ(segment_words("  Okay -- fine!  "), "okay fine");
  EXPECT_NE(segment_words("Okay, fine."), segment_words("Okay, fine then."));
}

// The speech under a loop comes back: the first pass wrote the line before the stretch four
// more times over it; the stretch is decoded again by the real engine, which hears its words.
TEST(LoopRedecode, TheWordsUnderALoopComeBack) {
  ScratchDir dir;
  auto before = espeak_speech(dir.path(), kBefore, {"-v", "en-us", "-s", "150"});
  const auto under = espeak_speech(dir.path(), kUnder, {"-v", "en-us", "-s", "150"});
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(under.empty());
  std::vector<float> samples = before;
  samples.resize(samples.size() + 8000, 0.0f);
  const std::size_t stretch_start = samples.size();
  samples.insert(samples.end(), under.begin(), under.end());
  samples.resize(samples.size() + 8000, 0.0f);
  auto model = WhisperModel::load(kTinyModel);
  ASSERT_TRUE(model.has_value()) << model.error();

  const std::int64_t offset = 6000;  // the stretch lies a minute into the recording
  const auto looped = looped_first_pass({offset, offset + cs_of(before.size()), kBefore}, 4,
                                        offset + cs_of(stretch_start),
                                        offset + cs_of(samples.size()));
  DecodeOptions options;
  options.n_threads = 2;
  const auto kept = settled_segments(looped, samples, offset,
                                     stretch_decoder(*model, samples, offset, options));
  const std::string text = joined(kept);
  // Kept in the test's report: the stretch as the first pass wrote it and as decoded again.
  RecordProperty("first_pass", joined(looped));
  RecordProperty("settled", text);
  EXPECT_EQ(count_of(text, kBefore), 1u) << text;
  EXPECT_EQ(text.find("[inaudible"), std::string::npos) << text;
  const auto heard = words_of(text);
  for (const std::string word : {"tuesday", "half", "past", "ten", "calendar"}) {
    EXPECT_NE(std::find(heard.begin(), heard.end(), word), heard.end()) << word << " in " << text;
  }
  EXPECT_LE(testing::word_error_rate(kBefore + " " + kUnder, text), 0.25) << text;
  // The words decoded again sit in the stretch, in the recording's time.
  ASSERT_GE(kept.segments.size(), 2u);
  EXPECT_GE(kept.segments[1].start_cs, offset + cs_of(before.size()) - 1);
  EXPECT_LE(kept.segments.back().end_cs, offset + cs_of(samples.size()) + 1);
  EXPECT_EQ(kept.token_pieces.size(), kept.segments.size());
}

// Noise under the loop: decoded again, with the temperature fall-back too, it gives no words, so
// the stretch is marked rather than closed up; the line before it stays once.
TEST(LoopRedecode, AStretchThatCannotBeDecodedIsMarked) {
  ScratchDir dir;
  std::vector<float> samples = espeak_speech(dir.path(), kBefore, {"-v", "en-us", "-s", "150"});
  ASSERT_FALSE(samples.empty());
  const std::size_t line_end = samples.size();
  std::mt19937 rng(7);
  std::normal_distribution<float> hiss(0.0f, 0.05f);
  for (int i = 0; i < 16000 * 20; ++i) samples.push_back(hiss(rng));
  auto model = WhisperModel::load(kTinyModel);
  ASSERT_TRUE(model.has_value()) << model.error();

  const std::int64_t from = cs_of(line_end);
  const std::int64_t to = cs_of(samples.size());
  const auto looped = looped_first_pass({0, from, kBefore}, 5, from, to);
  DecodeOptions options;
  options.n_threads = 2;
  const auto kept =
      settled_segments(looped, samples, 0, stretch_decoder(*model, samples, 0, options));
  RecordProperty("settled", joined(kept));
  ASSERT_EQ(kept.segments.size(), 2u) << joined(kept);
  EXPECT_EQ(kept.segments[0].text, kBefore);
  EXPECT_EQ(kept.segments[1].text, inaudible_marker(from, to));
  EXPECT_EQ(kept.segments[1].start_cs, from);
  EXPECT_EQ(kept.segments[1].end_cs, to);

  // The same loop over silence has nothing under it to mark.
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(line_end), samples.end(), 0.0f);
  const auto quiet =
      settled_segments(looped, samples, 0, stretch_decoder(*model, samples, 0, options));
  ASSERT_EQ(quiet.segments.size(), 1u) << joined(quiet);
  EXPECT_EQ(quiet.segments[0].text, kBefore);
}

// A long line really said twice comes back the same when decoded again: both stay, unmarked;
// the whole decode of the real engine goes through the same settling.
TEST(LoopRedecode, ALineSaidTwiceStaysTwice) {
  ScratchDir dir;
  const std::string line = "I keep going over everything I had not finished at work.";
  auto once = espeak_speech(dir.path(), line, {"-v", "en-us", "-s", "150"});
  ASSERT_FALSE(once.empty());
  std::vector<float> samples = once;
  samples.resize(samples.size() + 12000, 0.0f);
  samples.insert(samples.end(), once.begin(), once.end());
  samples.resize(samples.size() + 8000, 0.0f);
  auto model = WhisperModel::load(kTinyModel);
  ASSERT_TRUE(model.has_value()) << model.error();
  DecodeOptions options;
  options.n_threads = 2;
  auto decoded = decode_samples(*model, samples, 0, options);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto kept = settled_segments(std::move(*decoded), samples, 0,
                                     stretch_decoder(*model, samples, 0, options));
  const std::string text = joined(kept);
  EXPECT_EQ(text.find("[inaudible"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "keep going over"), 2u) << text;
}

}  // namespace
}  // namespace tess
