// The bleed diagnosis on split lanes with known bleed, and the command on a recorded session.
#include "audio_dsp/bleed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio_dsp/bleed_reference.hpp"
#include "audio_dsp/lanes.hpp"
#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "support/records_app.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {


TEST(AnalyzeBleed, FindsTheBleedLagAndCallsItStrong) {
  const auto far = talk(kSpeechRate, 20.0, 3);
  const auto near = talk(kSpeechRate, 20.0, 4, 0.1f);
  // The far end re-enters the microphone 120 ms later at 40 % of its level.
  const auto mic = mixed(near, recaptured(far, 1920.0, 1.0), 0.4f);
  // Both lanes are at 16 kHz, so the 1920 samples of delay must come out as 1920 / 16000 = 120 ms.
  // The last argument is the AEC advance, which the verdict repeats as 0 ms.
  const auto r = analyze_bleed(mic, far, 0.0f);
  EXPECT_FLOAT_EQ(r.bleed_lag_ms, 120.0f);
  EXPECT_GT(r.bleed_correlation, 0.15f);
  EXPECT_FALSE(r.clock_drift_pct.has_value());  // under 30 s
  // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
  EXPECT_EQ(r.verdict.rfind("STRONG bleed (", 0), 0u) << r.verdict;
  EXPECT_NE(r.verdict.find("% correlated) at 120 ms — the far end is re-entering the mic."),
            std::string::npos)
      << r.verdict;
  EXPECT_NE(r.verdict.find("AEC advance is 0 ms;"), std::string::npos);
  EXPECT_FLOAT_EQ(r.duration_sec, 20.0f);
  EXPECT_GT(r.both_active_pct, 10.0f);
  EXPECT_LT(r.both_active_pct, 100.0f);

  // The same far end, inverted: judged by its magnitude, reported with its sign.
  auto inverted = far;
  // Negating one lane flips the sign of every product sum and leaves the energies alone. The peak
  // therefore stays at the same delay with the opposite correlation, and a search for the largest
  // signed value would miss it.
  for (float& x : inverted) x = -x;
  const auto neg = analyze_bleed(mic, inverted, 0.0f);
  EXPECT_FLOAT_EQ(neg.bleed_correlation, -r.bleed_correlation);
  EXPECT_EQ(neg.verdict, r.verdict);

  // Clean lanes: the near end alone in the microphone.
  const auto clean = analyze_bleed(near, far, 0.0f);
  // 0.05 is also the lower bound that the mild bleed test below uses.
  EXPECT_LT(std::abs(clean.bleed_correlation), 0.05f);
  EXPECT_EQ(clean.verdict, "No significant bleed detected — channels are clean.");
}

TEST(AnalyzeBleed, AFarEndLaneOnePercentFastIsClockDrift) {
  const auto far = talk(kSpeechRate, 60.0, 5);
  const auto near = talk(kSpeechRate, 60.0, 6, 0.05f);
  const auto mic = mixed(near, far, 0.3f);
  // The microphone keeps the far end on its own clock and only the far-end lane is resampled. A
  // ratio of 1.01 must be reported as a drift of +1.0 %. At 60 s the lanes are past the 30 s that
  // a drift estimate needs.
  const auto fast = recaptured(far, 0.0, 1.01);
  const auto r = analyze_bleed(mic, fast, 0.0f);
  ASSERT_TRUE(r.clock_drift_pct.has_value());
  EXPECT_NEAR(*r.clock_drift_pct, 1.0f, 0.05f);
  // The microphone does hold the far end at 0.3 of its level, yet the verdict opens with the
  // drift: a clock error is reported ahead of bleed.
  EXPECT_EQ(
      r.verdict.rfind("CLOCK DRIFT: the client's audio lane runs +1.0% off the mic clock — ", 0),
      0u)
      << r.verdict;

  // The same lanes on one clock: a drift near zero and the correlation decides.
  const auto same = analyze_bleed(mic, far, 0.0f);
  ASSERT_TRUE(same.clock_drift_pct.has_value());
  EXPECT_LT(std::abs(*same.clock_drift_pct), 0.5f);
  EXPECT_EQ(same.verdict.rfind("STRONG bleed", 0), 0u) << same.verdict;
}

TEST(AnalyzeBleed, EmptyShortAndSilentOverlaps) {
  const std::vector<float> none;
  // One lane has a second of speech, but the overlap is empty, so both levels fall to the -180 dB
  // floor.
  const auto empty = analyze_bleed(none, talk(kSpeechRate, 1.0, 1), 0.0f);
  EXPECT_EQ(empty.mic_level_dbfs, -180.0f);
  EXPECT_EQ(empty.loop_level_dbfs, -180.0f);
  EXPECT_EQ(empty.both_active_pct, 0.0f);
  EXPECT_EQ(empty.bleed_correlation, 0.0f);
  EXPECT_EQ(empty.bleed_lag_ms, 0.0f);
  EXPECT_EQ(empty.duration_sec, 0.0f);
  EXPECT_EQ(empty.verdict, "No significant bleed detected — channels are clean.");
  const auto j = to_json(empty);
  // A missing drift is written as null and its key stays in the object, as the key list below
  // confirms.
  EXPECT_TRUE(j["clock_drift_pct"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison includes the order. The keys are not alphabetical, so the object must keep them
  // as inserted instead of sorting them.
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_sec", "sample_rate", "mic_level_dbfs",
                                            "loop_level_dbfs", "both_active_pct",
                                            "bleed_correlation", "bleed_lag_ms", "aec_advance_ms",
                                            "clock_drift_pct", "verdict"}));

  const std::vector<float> loud(8000, 0.5f);
  // 8000 samples are half a second, one activity window. At 7999 no window is full and the active
  // share is 0; at 8000 the single window is loud in both lanes and gives 100.
  for (std::size_t n : {1u, 7999u, 8000u}) {
    const std::vector<float> lane(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(n));
    const auto r = analyze_bleed(lane, lane, 0.0f);
    // A constant 0.5 has an RMS of 0.5, about -6.02 dBFS, whatever the length, so even a single
    // sample has a level.
    EXPECT_NEAR(r.mic_level_dbfs, 20.0f * std::log10(0.5f), 1e-4f) << n;
    EXPECT_EQ(r.both_active_pct, n == 8000 ? 100.0f : 0.0f) << n;
    EXPECT_EQ(r.bleed_correlation, 0.0f) << n;  // no correlation up to one window
    EXPECT_EQ(r.bleed_lag_ms, 0.0f) << n;
  }

  // Digital silence in one lane: its floor level and no correlation, never a NaN.
  const auto talking = talk(kSpeechRate, 5.0, 2);
  const auto silent = analyze_bleed(talking, std::vector<float>(talking.size(), 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(silent.loop_level_dbfs, -180.0f);
  EXPECT_EQ(silent.bleed_correlation, 0.0f);
  EXPECT_EQ(silent.verdict, "No significant bleed detected — channels are clean.");

  // Lanes of different lengths: the overlap only.
  EXPECT_FLOAT_EQ(analyze_bleed(talking, std::span(talking).first(24000), 0.0f).duration_sec, 1.5f);
}

TEST(AnalyzeBleed, MildBleedNamesItsShareAndLag) {
  const auto far = talk(kSpeechRate, 20.0, 8);
  const auto near = talk(kSpeechRate, 20.0, 9, 0.3f);
  // 800 samples at 16 kHz are the 50 ms expected in the verdict. The low gain under a louder near
  // end keeps the correlation in the mild band.
  const auto mic = mixed(near, recaptured(far, 800.0, 1.0), 0.08f);
  const auto r = analyze_bleed(mic, far, 0.0f);
  // The band is asserted first, so a change in the fixtures shows up here and not as a puzzling
  // text mismatch. The expected text takes its percentage from the result itself, rounded to a
  // whole number.
  ASSERT_GE(std::abs(r.bleed_correlation), 0.05f);
  ASSERT_LT(std::abs(r.bleed_correlation), 0.15f);
  EXPECT_EQ(r.verdict, fmt::format("Mild bleed ({:.0f}% correlated) at 50 ms. Occasional ghost "
                                   "lines possible; AEC is mostly working.",
                                   100.0f * std::abs(r.bleed_correlation)));
}

// The diagnosis's correlation against the direct sums at every delay, and the peak it reports
// against theirs. The 10-s lanes span several of its transforms; the cases put the bleed on a
// strided delay, between two, at the last one and beyond it, inverted, faint or absent, and cut
// the lanes to lengths that neither the stride nor a transform divides.
TEST(BleedCorrelation, MatchesTheDirectSumsAtEveryDelay) {
  const auto far = talk(kSpeechRate, 10.0, 21);
  const auto near = talk(kSpeechRate, 10.0, 22, 0.1f);
  // The lag is in samples at 16 kHz and may fall between two strided delays. A negative gain gives
  // inverted bleed.
  const auto bled = [&](double lag, float gain) {
    return mixed(near, recaptured(far, lag, 1.0), gain);
  };
  // Copies n samples starting at from. The range must lie inside the lane: the largest one used
  // ends at 116803 of 160000 samples. Cutting both lanes at the same start keeps the lag between
  // them.
  const auto part = [](const std::vector<float>& lane, std::size_t from, std::size_t n) {
    const auto begin = lane.begin() + static_cast<std::ptrdiff_t>(from);
    return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(n));
  };
  const std::vector<float> silence(far.size(), 0.0f);
  struct Case {
    const char* name;
    std::vector<float> mic, far;
    // Left empty where the fixture does not fix the winner: with the bleed between two strided
    // delays, past the longest one, or absent. Those cases are still held to the direct sums.
    // Where no correlation differs from zero, the expected lag is 0.
    std::optional<float> lag_ms;  // where the fixture puts the peak, when on a strided delay
  };
  // The lags follow from samples / 16, so 3000 gives 187.5 ms and 8000 gives 500 ms. The shortest
  // overlap is min(8003, 8001) = 8001 samples, one more than the 8000 at which the reference
  // returns an empty list. The half-second case sits exactly on that limit.
  const Case cases[] = {
      {"bleed 120 ms late", bled(1920.0, 0.4f), far, 120.0f},
      {"bleed at once", bled(0.0, 0.4f), far, 0.0f},
      {"inverted bleed 50 ms late", bled(800.0, -0.3f), far, 50.0f},
      {"bleed between two strided delays", bled(1282.0, 0.4f), far, std::nullopt},
      {"bleed at the longest delay", bled(8000.0, 0.4f), far, 500.0f},
      {"bleed beyond the longest delay", bled(9600.0, 0.4f), far, std::nullopt},
      {"faint bleed", bled(3000.0, 0.02f), far, 187.5f},
      {"no bleed", near, far, std::nullopt},
      {"far lane shorter, odd length", bled(1920.0, 0.4f), part(far, 0, 116803), 120.0f},
      {"shortest overlap", part(bled(400.0, 0.4f), 56000, 8003), part(far, 56000, 8001), 25.0f},
      {"silent microphone", silence, far, 0.0f},
      {"silent far end", bled(1920.0, 0.4f), silence, 0.0f},
      {"half a second", part(bled(400.0, 0.4f), 56000, 8000), part(far, 56000, 8000), 0.0f},
      {"empty", {}, far, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto direct = direct_bleed_correlations(c.mic, c.far);
    const auto correlations = bleed_correlations(c.mic, c.far);
    // Also covers the lanes of half a second or less, where both lists must be empty. It has to
    // stop the test on a mismatch, because the loop below indexes both lists by one counter.
    ASSERT_EQ(correlations.size(), direct.size());
    for (std::size_t d = 0; d < direct.size(); ++d) {
      ASSERT_NEAR(correlations[d], direct[d], 5e-7f) << "delay " << d * kBleedDelayStep;
    }

    // The reported lag must equal the direct one, while the correlation may differ by the rounding
    // allowed above. For an empty list strongest() gives delay 0 and correlation 0, so the short
    // cases pass through the same checks.
    const auto peak = strongest(direct);
    const auto r = analyze_bleed(c.mic, c.far, 0.0f);
    EXPECT_FLOAT_EQ(r.bleed_lag_ms, static_cast<float>(peak.delay) / kSpeechRate * 1000.0f);
    EXPECT_NEAR(r.bleed_correlation, peak.correlation, 5e-7f);
    if (c.lag_ms) {
      EXPECT_FLOAT_EQ(r.bleed_lag_ms, *c.lag_ms);
    }
  }
}

class DiagnoseBleedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every session that add_session inserts refers to this patient.
    records.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  }
  void add_session(const std::string& id, const std::string& recorded_at,
                   std::optional<std::string> audio_path, const std::string& layout) {
    // Without a path the column is left out of the insert, so the row has no recording to name.
    if (audio_path) {
      records.exec(
          "INSERT INTO sessions (id, patient_id, recorded_at, status, audio_path, audio_layout) "
          "VALUES (?1, 'p1', ?2, 'recorded', ?3, ?4);",
          id, recorded_at, *audio_path, layout);
    } else {
      records.exec(
          "INSERT INTO sessions (id, patient_id, recorded_at, status, audio_layout) VALUES (?1, "
          "'p1', ?2, 'recorded', ?3);",
          id, recorded_at, layout);
    }
  }
  RecordsApp records;
};

TEST_F(DiagnoseBleedCommand, AnalysesTheNewestSplitRecording) {
  // Asked before any session exists, which must give an error answer and not an empty analysis.
  auto answer = records.call("cmd_diagnose_bleed");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "No telehealth (split) session found to analyze.");

  // A split file at 48 kHz whose right channel bleeds into the left 60 ms later.
  const auto far = talk(48000, 6.0, 11);
  // 2880 samples at 48 kHz are 60 ms. The count differs from the 16 kHz tests, but the reported
  // lag is in milliseconds and must not depend on the file's rate.
  const auto mic = mixed(talk(48000, 6.0, 12, 0.05f), recaptured(far, 2880.0, 1.0), 0.5f);
  std::filesystem::create_directories(records.data_dir() / "recordings");
  auto writer = WavWriter::create(records.data_dir() / "recordings" / "s2.wav", 48000, 2);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  std::vector<float> frames;
  // The frames are interleaved, microphone left and far end right. Swapped, the bleed would lead
  // the far end instead of following it.
  for (std::size_t i = 0; i < far.size(); ++i) {
    frames.push_back(mic[i]);
    frames.push_back(far[i]);
  }
  ASSERT_TRUE(writer->write(frames).has_value());
  ASSERT_TRUE(writer->finalize().has_value());

  // The file of s1 is not created, and s3 is newer but mono. A good answer therefore shows that s2
  // was picked over both.
  add_session("s1", "2026-01-01 10:00:00", "recordings/old.wav", "split");
  add_session("s2", "2026-01-02 10:00:00", "recordings/s2.wav", "split");
  add_session("s3", "2026-01-03 10:00:00", "recordings/mono.wav", "mono");
  answer = records.call("cmd_diagnose_bleed");
  ASSERT_TRUE(answer.ok) << answer.value;
  // The file holds 48 kHz audio, so the command must have brought the lanes down to 16 kHz before
  // the analysis. The tolerances on duration and lag leave room for that conversion.
  EXPECT_EQ(answer.value["sample_rate"], 16000);
  EXPECT_NEAR(answer.value["duration_sec"].get<double>(), 6.0, 0.01);
  EXPECT_NEAR(answer.value["bleed_lag_ms"].get<double>(), 60.0, 0.5);
  EXPECT_EQ(answer.value["verdict"].get<std::string>().rfind("STRONG bleed", 0), 0u);
  // Six seconds are too short for a drift estimate.
  EXPECT_TRUE(answer.value["clock_drift_pct"].is_null());

  // The newest split session without a file: its own answer, no older one is tried.
  add_session("s4", "2026-01-04 10:00:00", std::nullopt, "split");
  answer = records.call("cmd_diagnose_bleed");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Session has no audio file");
}

TEST_F(DiagnoseBleedCommand, OnlyAFileInsideTheRecordingsFolderIsRead) {
  // A readable split file lies outside the recordings folder, where a stored path may point.
  std::filesystem::create_directories(records.data_dir() / "recordings");
  std::filesystem::create_directories(records.data_dir() / "elsewhere");
  auto writer = WavWriter::create(records.data_dir() / "elsewhere" / "s.wav", 16000, 2);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // 32000 frames of two channels at 16 kHz make two seconds, more than the correlation needs, so a
  // refusal cannot be blamed on the length.
  ASSERT_TRUE(writer->write(std::vector<float>(32000 * 2, 0.1f)).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
  const std::string refused = "The session's audio file is not in the recordings folder";
  // Four ways for a stored path to miss the folder: a sibling folder, a path that starts with
  // recordings/ but climbs out again, a bare file name, and an absolute path to the existing file.
  // The second would pass a plain prefix check on the text.
  const std::pair<std::string, std::string> cases[] = {
      {"elsewhere/s.wav", refused},
      {"recordings/../elsewhere/s.wav", refused},
      {"s.wav", refused},
      {(records.data_dir() / "elsewhere" / "s.wav").string(), refused},
  };
  // The rows of earlier cases stay in the database. A rising day gives each case a unique id and
  // makes its session the newest, so the command meets the path under test. Starting at 10 keeps
  // the day at two digits, as the date format needs.
  int day = 10;
  for (const auto& [stored, error] : cases) {
    SCOPED_TRACE(stored);
    add_session("b" + std::to_string(day), fmt::format("2026-02-{} 10:00:00", day), stored,
                "split");
    ++day;
    auto answer = records.call("cmd_diagnose_bleed");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error);
  }
}

}  // namespace
}  // namespace tess::testing
