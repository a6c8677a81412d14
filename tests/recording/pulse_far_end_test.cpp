// The far end on a real sound server: the private PulseAudio daemon of the test command, whose
// default sink `speakers` stands for the computer's loudspeakers. Outside programs (`paplay`
// started so that they are no child of this process) play the client's side of a call into it,
// speech made with espeak-ng goes into the microphone, and the real commands record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "db/db.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"
#include "pulse_rig.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double rms(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(e / static_cast<double>(x.size()));
}

class PulseCaptureFarEndTest : public PulseRigTest {
 protected:
  void SetUp() override {
    PulseRigTest::SetUp();
    if (IsSkipped()) return;
    speech = dir / "speech.wav";
    ASSERT_TRUE(speak_to(speech, "I would like to talk about how the week went and what helped."));
    client_tone = dir / "client.wav";
    own_tone = dir / "own.wav";
    ASSERT_TRUE(
        run("sox -n -r 48000 -c 1 '" + client_tone.string() + "' synth 3 sine 1000 vol 0.5"));
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 '" + own_tone.string() + "' synth 3 sine 440 vol 0.5"));
  }
  void TearDown() override {
    run("pactl set-default-sink speakers >/dev/null 2>&1");
    PulseRigTest::TearDown();
  }

  Answer start_telehealth() {
    return call("cmd_start_recording", {{"patientId", "p1"},
                                        {"sessionType", "individual"},
                                        {"numSpeakers", 2},
                                        {"sessionSetting", "telehealth"}});
  }
  // A program of its own, as a call program would be: the shell that starts it exits at once,
  // so it is no descendant of this process. Like a call program it asks for a short latency:
  // with the player's default of two seconds the output renders in blocks that long, and a
  // stream tapped mid-block first delivers at the block's end.
  void play_outside(const fs::path& file, const std::string& sink = "speakers") {
    ASSERT_TRUE(run("sh -c \"" + player(sink) + " '" + file.string() + "' >/dev/null 2>&1 &\""));
  }
  static std::string player(const std::string& sink) {
    return "paplay --latency-msec=20 -d " + sink;
  }
  fs::path speech, client_tone, own_tone;
};

TEST_F(PulseCaptureFarEndTest, ProcessLoopbackRecordsOtherProgramsOnTheRightAndNotThisOne) {
  EnvOverride proc("TESSARINE_PROC_LOOPBACK", nullptr);
  CapturedLog log;
  Answer started = start_telehealth();
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["loopback"], "active");
  EXPECT_NE(log.text().find("Loopback: PROCESS-LOOPBACK capture active"), std::string::npos)
      << log.text();

  // Nothing plays when the recording starts: the client's tone begins mid-recording, and this
  // process plays a tone of its own (through a child) at the same time.
  std::this_thread::sleep_for(700ms);
  play_outside(client_tone);
  std::thread own([&] { run(player("speakers") + " '" + own_tone.string() + "'"); });
  ASSERT_TRUE(run("paplay -d micfeed '" + speech.string() + "'"));
  own.join();
  std::this_thread::sleep_for(800ms);
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(stopped.value["session"]["audio_layout"], "split");

  const auto audio = decode(stopped.value["session"]);
  ASSERT_EQ(audio.channels, 2);
  const auto left = channel(audio.samples, 2, 0);
  const auto right = channel(audio.samples, 2, 1);
  const double client_right = tone_seconds(right, audio.sample_rate, 1000.0, 0.2);
  const double client_left = tone_seconds(left, audio.sample_rate, 1000.0, 0.05);
  const double own_right = tone_seconds(right, audio.sample_rate, 440.0, 0.05);
  std::cout << "far end 1000 Hz: " << client_right << " s on the right, " << client_left
            << " s on the left; own 440 Hz: " << own_right << " s on the right; speech RMS left "
            << rms(left) << ", right " << rms(right) << "\n";
  // The client's tone of amplitude 0.5 plays for 3 s; a loaded machine may start the outside
  // player late or cut a little of it, never most of it.
  EXPECT_GE(client_right, 2.0);
  EXPECT_EQ(client_left, 0.0);
  EXPECT_EQ(own_right, 0.0);
  // The microphone's speech is on the left.
  EXPECT_GT(rms(left), 0.02);
}

TEST_F(PulseCaptureFarEndTest, EndpointLoopbackRecordsTheOutputAndADyingOutputFinalizesAsMono) {
  EnvOverride proc("TESSARINE_PROC_LOOPBACK", "0");
  {
    CapturedLog log;
    Answer started = start_telehealth();
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["loopback"], "active");
    EXPECT_EQ(log.text().find("PROCESS-LOOPBACK"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    play_outside(client_tone);
    ASSERT_TRUE(run("paplay -d micfeed '" + speech.string() + "'"));
    std::this_thread::sleep_for(800ms);
    Answer stopped = call("cmd_stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value["session"]["audio_layout"], "split");
    const auto audio = decode(stopped.value["session"]);
    ASSERT_EQ(audio.channels, 2);
    EXPECT_GE(tone_seconds(channel(audio.samples, 2, 1), audio.sample_rate, 1000.0, 0.2), 2.0);
    EXPECT_EQ(tone_seconds(channel(audio.samples, 2, 0), audio.sample_rate, 1000.0, 0.05), 0.0);
  }

  // Loudspeakers of their own, made the default output, go away mid-session.
  const std::string sink = first_line("pactl load-module module-null-sink sink_name=headset_out");
  ASSERT_FALSE(sink.empty());
  modules.push_back(sink);
  ASSERT_TRUE(run("pactl set-default-sink headset_out"));
  CapturedLog log;
  Answer started = start_telehealth();
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["loopback"], "active");
  play_outside(client_tone, "headset_out");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run("pactl unload-module " + sink));
  modules.clear();
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(log.text().find("Loopback capture error (split session will finalize as mono): "),
            std::string::npos)
      << log.text();
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(stopped.value["session"]["audio_layout"], "mono");
  EXPECT_NE(log.text().find("Loopback died mid-session — finalizing as mono layout"),
            std::string::npos)
      << log.text();
}

TEST_F(PulseCaptureFarEndTest, AnotherProgramRecordingTheMicrophoneIsACallApp) {
  auto detect = [&] {
    Answer a = call("cmd_detect_running_call_apps");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value["apps"], Json::array());
    return a.value["micInUseElsewhere"].get<bool>();
  };
  // Waits for the server to list or drop the stream.
  auto settles_at = [&](bool expected) {
    for (int i = 0; i < 30; ++i) {
      if (detect() == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_FALSE(detect());

  // This application's own recording does not count.
  Answer started = call("cmd_start_recording", {{"patientId", "p1"},
                                                {"sessionType", "individual"},
                                                {"numSpeakers", 2},
                                                {"sessionSetting", "in-person"}});
  ASSERT_TRUE(started.ok) << started.value;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(detect());

  const std::string pid = first_line("sh -c 'parecord --raw /dev/null >/dev/null 2>&1 & echo $!'");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(settles_at(true));
  ::kill(std::stoi(pid), SIGTERM);
  EXPECT_TRUE(settles_at(false));
  ASSERT_TRUE(call("cmd_stop_recording").ok);

  // No sound server: not in use, and the reason in the log.
  EnvOverride gone("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str());
  CapturedLog log;
  EXPECT_FALSE(detect());
  EXPECT_NE(log.text().find("is_microphone_in_use_elsewhere errored, treating as false: "
                            "connect to the sound server: "),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace tess::testing
