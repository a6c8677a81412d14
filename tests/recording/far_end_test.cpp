// Far-end capture without a sound server: the start's decisions, the queue, the resampler, the
// floor statistics, and the process-loopback thread against a scripted playback capture.
#include "recording/far_end.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "db/db.hpp"
#include "support/fake_audio.hpp"
#include "support/records_app.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"

namespace tess::testing {
namespace {

using namespace std::chrono_literals;

// Playback that the test hands out block by block; counts how often it was drained.
struct ScriptedPlayback final : platform::PlaybackCapture {
  // Held by both the test and the capture, so the test can still fill and inspect it after handing
  // the capture over. The mutex guards the fields because take may run on the loopback thread.
  struct Shared {
    std::mutex mutex;
    std::vector<float> pending;
    int takes = 0;
  };
  explicit ScriptedPlayback(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Appends to out without clearing it, and empties pending under the same lock. An empty pending
  // therefore tells a test that its block was picked up. A call that finds nothing still counts in
  // takes.
  void take(std::vector<float>& out) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->takes;
    out.insert(out.end(), s_->pending.begin(), s_->pending.end());
    s_->pending.clear();
  }
  std::shared_ptr<Shared> s_;
};

// The fake server with an output monitor and per-program playback capture that can be slow or
// refused.
class FarEndBackend : public FakeAudioBackend {
 public:
  std::expected<std::optional<platform::OutputMonitor>, std::string> default_output_monitor()
      override {
    // No output device is a successful answer holding an empty optional, distinct from an error
    // string.
    if (!monitor) return std::optional<platform::OutputMonitor>{};
    return std::optional(*monitor);
  }
  std::expected<std::unique_ptr<platform::PlaybackCapture>, std::string> open_playback_capture(
      platform::PlaybackFilter keep) override {
    // Stored before the delay and the refusal, so the filter can be inspected whatever the
    // outcome. The delay blocks the calling thread, as a slow server would.
    filter = keep;
    std::this_thread::sleep_for(open_delay);
    if (refuse) return std::unexpected(*refuse);
    return std::unique_ptr<platform::PlaybackCapture>(new ScriptedPlayback(playback));
  }

  std::optional<platform::OutputMonitor> monitor;
  std::optional<std::string> refuse;
  std::chrono::milliseconds open_delay{0};
  platform::PlaybackFilter filter;
  std::shared_ptr<ScriptedPlayback::Shared> playback = std::make_shared<ScriptedPlayback::Shared>();
};

// Runs start_loopback_capture against the fake server, with a config database that starts fresh
// for each test. The flags and the activity are members so that a test can watch what a started
// capture does to them.
class FarEndStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the fake as the app's audio backend; this has to happen before the first start.
    app().state().manage(std::make_shared<platform::AudioBackendState>(backend));
  }
  AppHandle& app() { return records.test().app(); }
  LoopbackHandle start(std::string_view setting, std::string mic_name = "Desk Mic",
                       std::uint32_t rate = 48000) {
    return start_loopback_capture(app(), records.db(), setting, {"mic", std::move(mic_name)}, rate,
                                  paused, died, activity);
  }
  RecordsApp records;
  std::shared_ptr<FarEndBackend> backend = std::make_shared<FarEndBackend>();
  SharedFlag paused = std::make_shared<std::atomic<bool>>(false);
  SharedFlag died = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureActivity> activity = std::make_shared<CaptureActivity>(48000);
};

TEST_F(FarEndStartTest, TheDecisionsBeforeAnyStreamInTheirOrder) {
  // These variables change the outcomes checked below, so they are pinned here and overridden
  // again in narrower scopes.
  EnvOverride no_rig("TESSARINE_RIG_ALLOW_VIRTUAL_MIC", nullptr);
  EnvOverride no_fallback("TESSARINE_SPEAKERS_FALLBACK", nullptr);
  EXPECT_EQ(start("in-person").status, LoopbackStatus::NotTelehealth);
  // The setting is compared with its case: only "telehealth" gets past this first decision.
  EXPECT_EQ(start("Telehealth").status, LoopbackStatus::NotTelehealth);

  ASSERT_TRUE(set_config_value(records.db(), "capture_system_audio_on_telehealth", "false"));
  EXPECT_EQ(start("telehealth").status, LoopbackStatus::SettingOff);
  // Only the exact text "false" switches capture off. "FALSE" leaves it on, and it stays stored
  // for the rest of the test.
  ASSERT_TRUE(set_config_value(records.db(), "capture_system_audio_on_telehealth", "FALSE"));
  EXPECT_EQ(start("telehealth").status, LoopbackStatus::Active);

  for (const char* name : {"VB-Audio Virtual Cable", "CABLE Output", "Monitor Loopback",
                           "BlackHole 2ch", "VoiceMeeter Out"}) {
    EXPECT_EQ(start("telehealth", name).status, LoopbackStatus::VirtualMic) << name;
  }
  {
    // The variable's presence is what counts, not its value: even "0" keeps the loopback with a
    // virtual microphone.
    EnvOverride rig("TESSARINE_RIG_ALLOW_VIRTUAL_MIC", "0");
    CapturedLog log;
    EXPECT_EQ(start("telehealth", "VB-Audio Point").status, LoopbackStatus::Active);
    EXPECT_NE(log.text().find("TESSARINE_RIG_ALLOW_VIRTUAL_MIC set: keeping loopback despite "
                              "virtual mic 'VB-Audio Point'"),
              std::string::npos);
  }
  // Unlike the rig variable, this one goes by its value, and neither "1" nor upper case selects
  // the fallback.
  for (const char* value : {"1", "FORCE"}) {
    EnvOverride fallback("TESSARINE_SPEAKERS_FALLBACK", value);
    EXPECT_EQ(start("telehealth").status, LoopbackStatus::Active) << value;
  }
  EnvOverride fallback("TESSARINE_SPEAKERS_FALLBACK", "force");
  const auto handle = start("telehealth");
  EXPECT_EQ(handle.status, LoopbackStatus::SpeakersFallback);
  // With the fallback there is no capture to own, so the buffer, the stop flag and the stream are
  // all empty.
  EXPECT_FALSE(handle.far_end);
  EXPECT_FALSE(handle.stop_flag);
  EXPECT_FALSE(handle.stream);
}

TEST_F(FarEndStartTest, ProcessLoopbackFirstThenTheOutputMonitorThenNothing) {
  {
    CapturedLog log;
    auto handle = start("telehealth");
    EXPECT_EQ(handle.status, LoopbackStatus::Active);
    // The handle shows which path was taken: a stop flag for the process-loopback thread, a stream
    // for the output monitor. Both paths fill far_end.
    ASSERT_TRUE(handle.stop_flag && handle.far_end);
    EXPECT_FALSE(handle.stream);
    // The filter leaves this process and its children out, and takes any other program.
    ASSERT_TRUE(backend->filter);
    EXPECT_FALSE(backend->filter(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(backend->filter(1u));
    // A playback stream whose process is unknown is kept, not dropped.
    EXPECT_TRUE(backend->filter(std::nullopt));
    // Ends the loopback thread before the next part changes the backend it was started from.
    handle.stop_flag->store(true);
  }

  // Refused: the monitor of the output instead; with TESSARINE_PROC_LOOPBACK=0 only the monitor.
  backend->add_device("speakers.monitor", "Monitor of Speakers", 44100, 2);
  backend->monitor =
      platform::OutputMonitor{{"speakers.monitor", "Monitor of Speakers"}, {44100, 2}};
  backend->refuse = "Access denied";
  {
    CapturedLog log;
    auto handle = start("telehealth");
    EXPECT_EQ(handle.status, LoopbackStatus::Active);
    EXPECT_TRUE(handle.stream && handle.far_end);
    EXPECT_FALSE(handle.stop_flag);
    EXPECT_NE(log.text().find("Process-loopback unavailable (Access denied); falling back to "
                              "endpoint loopback"),
              std::string::npos);
    EXPECT_NE(log.text().find("Loopback render rate 44100 differs from mic rate 48000; "
                              "resampling loopback to the mic rate."),
              std::string::npos);
    // Stereo at 44100 reaches the queue as mono at the microphone's rate.
    const std::vector<float> stereo(2 * 4410, 0.25f);
    // 4410 stereo frames are 0.1 s at 44100 Hz, which makes 4800 mono samples at 48000 Hz. One
    // sample of slack allows for where the resampler's position falls.
    ASSERT_TRUE(backend->deliver(stereo));
    EXPECT_NEAR(static_cast<double>(handle.far_end->samples.lock().value()->size()), 4800.0, 1.0);
    backend->remove_device("speakers.monitor");
    EXPECT_TRUE(died->load());
  }
  {
    EnvOverride endpoint_only("TESSARINE_PROC_LOOPBACK", "0");
    // With the refusal lifted, process loopback would succeed if it were tried. Together with the
    // missing monitor, StartFailed thus shows that the variable kept it from being tried.
    backend->refuse.reset();
    backend->monitor.reset();
    CapturedLog log;
    auto handle = start("telehealth");
    EXPECT_EQ(handle.status, LoopbackStatus::StartFailed);
    EXPECT_FALSE(handle.far_end);
    EXPECT_EQ(log.text().find("PROCESS-LOOPBACK"), std::string::npos);
    EXPECT_NE(log.text().find("Could not start system-audio loopback: No default audio output "
                              "device. Recording mic only."),
              std::string::npos);
  }
}

TEST(ProcessLoopback, AStartThatTimesOutNeverCapturesLater) {
  auto backend = std::make_shared<FarEndBackend>();
  // The open takes 300 ms against a 50 ms limit, so the start gives up while the open is still
  // running. The capture then arrives after the caller has been told of the failure.
  backend->open_delay = 300ms;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto far_end = std::make_shared<FarEndBuffer>();
  JobRuntime jobs;
  auto started = start_process_loopback(
      jobs, backend, stop,
      std::make_unique<ProcessLoopbackContext>(nullptr, nullptr, nullptr, far_end, 48000), 50ms);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "process-loopback startup timed out");
  // The timed-out start raises the stop flag itself; the late thread has to see it before taking
  // anything.
  EXPECT_TRUE(stop->load());
  {
    std::lock_guard<std::mutex> lock(backend->playback->mutex);
    backend->playback->pending.assign(4800, 0.5f);
  }
  // Long enough for the 300 ms open to finish and for a capture that ignored the flag to drain the
  // samples waiting above.
  std::this_thread::sleep_for(600ms);
  std::lock_guard<std::mutex> lock(backend->playback->mutex);
  EXPECT_EQ(backend->playback->takes, 0);
  EXPECT_TRUE(far_end->samples.lock().value()->empty());
}

TEST(ProcessLoopback, PlaybackIsConvertedToTheMicRateMeteredAndDroppedWhilePaused) {
  auto backend = std::make_shared<FarEndBackend>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto far_end = std::make_shared<FarEndBuffer>();
  auto activity = std::make_shared<CaptureActivity>(16000);
  TestApp t;
  std::optional<SignalReceiver> done;
  ASSERT_TRUE(start_process_loopback(t.app().jobs(), backend, stop,
                                     std::make_unique<ProcessLoopbackContext>(
                                         &t.app(), paused, activity, far_end, 16000),
                                     kProcessLoopbackStartup, &done)
                  .has_value());
  // Replaces what is pending, so drained must run between two feeds or the first block could be
  // lost.
  auto feed = [&](std::size_t n) {
    std::lock_guard<std::mutex> lock(backend->playback->mutex);
    backend->playback->pending.assign(n, 0.5f);
  };
  // Polls for up to about half a second, releasing the lock between looks so the capture can take
  // the block. Pending empties before the samples are converted and queued, hence the extra 30 ms.
  // On a timeout it simply returns and the checks after it fail.
  auto drained = [&] {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(backend->playback->mutex);
        if (backend->playback->pending.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(30ms);
  };
  // 48 kHz to 16 kHz: a third as many samples.
  feed(3000);
  drained();
  EXPECT_EQ(far_end->samples.lock().value()->size(), 1000u);
  // One second of far end: the level event and the "far end heard" snapshot.
  activity->mic_samples.store(777);
  // 48000 samples become 16000, one second at the microphone's rate. With the 1000 from before
  // that is 17000: one full metering period and a remainder, hence exactly one level event.
  feed(48000);
  drained();
  EXPECT_EQ(activity->far_end_heard_at.load(), 777u);
  std::vector<Json> levels;
  for (const auto& e : t.events().events()) {
    if (e.name == "loopback-level") levels.push_back(e.payload);
  }
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0]["level"].get<double>(), 0.5, 1e-3);
  // 17000 samples went in, far more than the queue holds, so it sits at its capacity.
  EXPECT_EQ(far_end->samples.lock().value()->size(), kFarEndCapacity);

  paused->store(true);
  far_end->samples.lock().value()->clear();
  feed(4800);
  drained();
  EXPECT_TRUE(far_end->samples.lock().value()->empty());
  {
    std::lock_guard<std::mutex> lock(backend->playback->mutex);
    // Draining goes on while paused so that old playback does not pile up and arrive after the
    // resume.
    EXPECT_TRUE(backend->playback->pending.empty());  // still drained
  }
  stop->store(true);
  ASSERT_TRUE(done.has_value());
  // The signal closes when the loopback thread ends, so this also bounds how long a stop may take.
  EXPECT_EQ(done->wait_for(1s), SignalWait::Closed);
}

TEST(FarEndQueue, KeepsTheNewestFourThousandEightHundred) {
  FarEndBuffer buffer;
  std::vector<float> block(6000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  append_far_end(buffer, block);
  auto q = buffer.samples.lock();
  ASSERT_EQ((*q)->size(), 4800u);
  // 6000 samples into 4800 places push out the oldest 1200, numbers 0 to 1199.
  EXPECT_EQ((*q)->front(), 1200.0f);
  EXPECT_EQ((*q)->back(), 5999.0f);
}

TEST(FarEndResampler, InterpolatesOneSampleLateAndKeepsItsPlace) {
  FarEndResampler r(44100.0 / 48000.0);
  // Input samples to advance per output sample; below 1 means the output has the higher rate.
  EXPECT_NEAR(r.step, 0.91875, 1e-12);
  // Each value equals its index, so an output value reveals the input position it was read from.
  // Two blocks of 441 at a step of 0.91875 give 882 / 0.91875 = 960 samples, provided the position
  // carries over between calls.
  std::vector<float> ramp(441);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  std::vector<float> out;
  r.process(ramp, out);
  r.process(ramp, out);
  // 10 ms in gives 10 ms out at the higher rate; position v gives input v − 1.
  EXPECT_NEAR(static_cast<double>(out.size()), 960.0, 1.0);
  EXPECT_FLOAT_EQ(out[0], 0.0f);  // the sample before the first is the (zero) last one
  // The third output lies at position 1.8375 and, one sample late, reads 0.8375.
  EXPECT_NEAR(out[2], 2 * 0.91875 - 1.0, 1e-4);

  FarEndResampler third(3.0);
  std::vector<float> down;
  third.process(std::vector<float>(300, 1.0f), down);
  EXPECT_EQ(down.size(), 100u);
}

TEST(FarEndFloor, OneLinePerMinuteAndAPartialWindowOfTenSecondsOrMore) {
  // Seconds 0, 5, 10 and so on are silent, which gives 5 zero buffers in 25 seconds and 12 in 60.
  // Nine seconds fall short of the ten a partial line needs.
  struct Case {
    int seconds;
    const char* expected;  // nothing when no line
  } cases[] = {{25,
                "Loopback floor (partial 25s window): min RMS 0.000000 max RMS 0.200000 "
                "zero-buffers 5/25"},
               {9, nullptr},
               {60,
                "Loopback floor (60s window): min RMS 0.000000 max RMS 0.200000 "
                "zero-buffers 12/60"}};
  for (const auto& c : cases) {
    CapturedLog log;
    auto activity = std::make_shared<CaptureActivity>(1000);
    {
      // The inner scope matters: the partial line is written when the meter is destroyed, which
      // must happen before the log is read.
      FarEndMeter meter(nullptr, activity, 1000);
      for (int s = 0; s < c.seconds; ++s) {
        // Every fifth second is silent; a silent second never counts as heard.
        const float v = s % 5 == 0 ? 0.0f : 0.2f;
        activity->mic_samples.store(static_cast<std::uint64_t>(s) * 1000);
        meter.period_step(std::vector<float>(1000, v));
      }
    }
    const std::string text = log.text();
    if (c.expected == nullptr) {
      EXPECT_EQ(text.find("Loopback floor"), std::string::npos) << c.seconds;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    // A full minute leaves nothing for the partial flush.
    if (c.seconds == 60) {
      EXPECT_EQ(text.find("partial"), std::string::npos) << text;
    }
    // Steps back one second if the last one was silent. The present cases end on loud seconds 24,
    // 8 and 59, so 24000, 8000 and 59000 are expected; a 26-second case would end on a silent
    // second and also give 24000.
    const int last_loud = (c.seconds - 1) % 5 == 0 ? c.seconds - 2 : c.seconds - 1;
    const auto last_heard = static_cast<std::uint64_t>(last_loud) * 1000;
    EXPECT_EQ(activity->far_end_heard_at.load(), last_heard) << c.seconds;
  }
}

}  // namespace
}  // namespace tess::testing
