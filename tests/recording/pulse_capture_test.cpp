// Recording from a real sound server: the private PulseAudio daemon of the test command, whose
// default source is a remap of the null sink `micfeed`. Speech made with espeak-ng is played
// into that sink while the real commands record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "db/db.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "pulse_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"
#include "support/services_app.hpp"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Mean energy of consecutive frames of 1 / kFramesPerSecond s. Frames this long keep the envelope
// comparable when a loaded machine stretches the playing by a few milliseconds here and there.
constexpr std::size_t kFramesPerSecond = 10;
std::vector<double> envelope(std::span<const float> mono, std::uint32_t rate) {
  const std::size_t frame = rate / kFramesPerSecond;
  std::vector<double> out;
  for (std::size_t at = 0; at + frame <= mono.size(); at += frame) {
    double e = 0;
    for (std::size_t i = at; i < at + frame; ++i) e += static_cast<double>(mono[i]) * mono[i];
    out.push_back(e / static_cast<double>(frame));
  }
  return out;
}

std::vector<float> to_mono(const DecodedAudio& a) {
  if (a.channels <= 1) return a.samples;
  return channel(a.samples, a.channels, 0);
}

double correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

struct Lag {
  std::size_t frames = 0;
  double r = -1;
};
// The offset (in envelope frames) at which the source's envelope matches the recording best.
Lag best_lag(std::span<const double> recording, std::span<const double> source) {
  Lag best;
  for (std::size_t lag = 0; lag + source.size() <= recording.size(); ++lag) {
    const double r = correlation(recording.subspan(lag, source.size()), source);
    if (r > best.r) best = {lag, r};
  }
  return best;
}

class PulseCaptureTest : public PulseRigTest {
 protected:
  void SetUp() override {
    PulseRigTest::SetUp();
    if (IsSkipped()) return;
    speech = dir / "speech.wav";
    ASSERT_TRUE(
        speak_to(speech, "The patient reports sleeping better this week and fewer worries."));
    auto source = read_wav_file(speech);
    ASSERT_TRUE(source.has_value());
    speech_audio = *source;
  }

  // The recording's position: microphone frames captured so far.
  std::uint64_t captured_frames() {
    auto slot = manager->active.lock();
    return slot && **slot ? (**slot)->activity->mic_samples.load() : 0;
  }
  Answer start() {
    return call("cmd_start_recording", {{"patientId", "p1"},
                                        {"sessionType", "individual"},
                                        {"numSpeakers", 2},
                                        {"sessionSetting", "in-person"}});
  }
  void play(const std::string& sink) {
    ASSERT_TRUE(run("paplay -d " + sink + " '" + speech.string() + "'"));
  }
  // A null sink and a source that remaps its monitor, with a description of its own.
  void add_microphone(const std::string& sink, const std::string& source,
                      const std::string& description) {
    char buf[64] = {};
    std::string cmd = "pactl load-module module-null-sink sink_name=" + sink;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    if (std::fgets(buf, sizeof buf, p) != nullptr)
      modules.push_back(std::string(buf, std::strcspn(buf, "\n")));
    ::pclose(p);
    cmd = "pactl load-module module-remap-source source_name=" + source + " master=" + sink +
          ".monitor \"source_properties='device.description=\\\"" + description + "\\\"'\"";
    p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    buf[0] = 0;
    if (std::fgets(buf, sizeof buf, p) != nullptr) {
      remaps[source] = std::string(buf, std::strcspn(buf, "\n"));
      modules.insert(modules.begin(), remaps[source]);
    }
    ASSERT_EQ(::pclose(p), 0) << cmd;
  }
  double seconds_of_sound(const DecodedAudio& a) {
    std::size_t loud = 0;
    for (double e : envelope(to_mono(a), a.sample_rate)) loud += e > 1e-4;
    return static_cast<double>(loud) / kFramesPerSecond;
  }

  fs::path speech;
  DecodedAudio speech_audio;
  std::map<std::string, std::string> remaps;  // their modules go first in `modules`
};

TEST_F(PulseCaptureTest, SpeechPlayedIntoTheMicrophoneIsInTheEncryptedRecordingWhereItWasPlayed) {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, float>> levels;
  records.test().events().set_hook([&](const RecordedEvent& e) {
    if (e.name != "recording-level") return;
    std::lock_guard<std::mutex> lock(mutex);
    levels.emplace_back(Clock::now(), e.payload["level"].get<float>());
  });

  Answer started = start();
  ASSERT_TRUE(started.ok) << started.value;
  // The recording's clock starts at the first block the microphone delivers, which under load
  // can be seconds after the start returns; the wall time is measured from the same moment.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (captured_frames() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(captured_frames(), 0u) << "the microphone delivered nothing";
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto play_from = Clock::now();
  const std::uint64_t played_at_frame = captured_frames();
  play("micfeed");
  const auto play_to = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  auto elapsed = call("cmd_get_recording_elapsed");
  ASSERT_TRUE(elapsed.ok);
  EXPECT_GE(elapsed.value.get<int>(), 3);
  auto active = call("cmd_get_active_recording");
  ASSERT_TRUE(active.ok);
  EXPECT_EQ(active.value["session"]["id"], started.value["session_id"]);
  auto snapshot = call("cmd_get_activity_snapshot");
  ASSERT_TRUE(snapshot.ok);
  EXPECT_EQ(snapshot.value["recording"]["session"]["id"], started.value["session_id"]);

  // Speech while paused is not recorded, and the pause is not counted.
  ASSERT_TRUE(call("cmd_pause_recording").ok);
  const auto pause_from = Clock::now();
  play("micfeed");
  const auto paused_for = Clock::now() - pause_from;
  ASSERT_TRUE(call("cmd_resume_recording").ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto wall = Clock::now() - t0;
  const std::uint64_t captured = captured_frames();
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  records.test().events().set_hook(nullptr);

  const auto& session = stopped.value["session"];
  EXPECT_EQ(session["status"], "recorded");
  const double unpaused = std::chrono::duration<double>(wall - paused_for).count();
  // Whole seconds of the unpaused time (the server's buffering blurs the edges a little).
  EXPECT_NEAR(session["duration_sec"].get<double>(), std::floor(unpaused), 1.0);

  const auto decoded = decode(session);
  ASSERT_GT(decoded.sample_rate, 0u);
  const double recorded_s = static_cast<double>(decoded.samples.size()) /
                            (decoded.sample_rate * std::max<std::uint16_t>(decoded.channels, 1));
  // The file holds what was captured (the server may start delivering late under load).
  EXPECT_NEAR(recorded_s, static_cast<double>(captured) / decoded.sample_rate, 0.3);
  EXPECT_LE(recorded_s, unpaused + 0.3);
  // The speech once, not twice: the paused playing left no trace.
  const double speech_s =
      static_cast<double>(speech_audio.samples.size()) / speech_audio.sample_rate;
  EXPECT_LT(seconds_of_sound(decoded), speech_s + 0.6);

  // The envelope of the recording follows the source's, starting where it was played.
  const auto source_env = envelope(to_mono(speech_audio), speech_audio.sample_rate);
  const auto recorded_env = envelope(to_mono(decoded), decoded.sample_rate);
  const auto lag = best_lag(recorded_env, source_env);
  // Measured from 0.62 to 0.99 on an idle machine (the sound server's delivery jitter blurs the
  // recorded envelope); speech missing from the recording or recorded elsewhere gives near zero.
  std::printf("envelope correlation %.3f\n", lag.r);
  EXPECT_GT(lag.r, 0.45);
  const double played_at = static_cast<double>(played_at_frame) / decoded.sample_rate;
  EXPECT_NEAR(static_cast<double>(lag.frames) / kFramesPerSecond, played_at, 0.5);

  // Level events: near zero before the speech, high while it played.
  float before = 0, during = 0;
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(levels.empty());
  for (const auto& [at, level] : levels) {
    if (at < play_from - std::chrono::milliseconds(300)) before = std::max(before, level);
    if (at > play_from && at < play_to) during = std::max(during, level);
  }
  EXPECT_LT(before, 0.02f);
  EXPECT_GT(during, 0.3f);
}

TEST_F(PulseCaptureTest, DevicesAreFoundByTheirDescriptionAndAGoneDeviceFallsBackOrEnds) {
  add_microphone("feed_headset", "headset_mic", "Headset Mic");
  add_microphone("feed_desk", "desk_mic", "Desk Mic");
  auto listed = call("cmd_list_audio_devices");
  ASSERT_TRUE(listed.ok) << listed.value;
  std::map<std::string, bool> names;
  for (const auto& d : listed.value) names[d["name"]] = d["is_default"];
  EXPECT_EQ(names.count("Headset Mic"), 1u);
  EXPECT_EQ(names.count("Desk Mic"), 1u);
  EXPECT_EQ(names["RigMicrophone"], true);
  EXPECT_FALSE(names["Headset Mic"]);
  for (const auto& [name, is_default] : names) {
    EXPECT_EQ(name.rfind("Monitor of", 0), std::string::npos) << name;
  }

  // The stored device records: speech played into its sink is heard, speech into the default
  // microphone's sink is not.
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "Headset Mic"}}).ok);
  ASSERT_TRUE(start().ok);
  play("micfeed");
  play("feed_headset");
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  const double speech_s =
      static_cast<double>(speech_audio.samples.size()) / speech_audio.sample_rate;
  const double heard = seconds_of_sound(decode(stopped.value["session"]));
  EXPECT_GT(heard, 0.5);
  EXPECT_LT(heard, speech_s + 0.6);

  // The device goes away while recording: the error is logged and what was recorded is kept.
  {
    CapturedLog log;
    ASSERT_TRUE(start().ok);
    play("feed_headset");
    ASSERT_TRUE(run("pactl unload-module " + remaps["headset_mic"]));
    std::erase(modules, remaps["headset_mic"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(log.text().find("Audio capture error: "), std::string::npos);
    Answer kept = call("cmd_stop_recording");
    ASSERT_TRUE(kept.ok) << kept.value;
    EXPECT_EQ(kept.value["session"]["status"], "recorded");
    EXPECT_GT(seconds_of_sound(decode(kept.value["session"])), 0.5);
  }

  // With the stored device gone the default microphone records.
  ASSERT_TRUE(start().ok);
  play("micfeed");
  Answer fallback = call("cmd_stop_recording");
  ASSERT_TRUE(fallback.ok) << fallback.value;
  EXPECT_GT(seconds_of_sound(decode(fallback.value["session"])), 0.5);
  EXPECT_EQ(call("cmd_get_audio_device").value, "Headset Mic");
}

}  // namespace
}  // namespace tess::testing
