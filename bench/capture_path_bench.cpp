// What capturing a recording costs in CPU time, measured two ways in one run.
// - The capture path alone, over ten minutes of 48 kHz stereo input: the fold to mono, the level
//   meter and silence watch, the live-transcription buffer, and AAC encoding into the recording
//   file, block by block as the sound server delivers them (20 ms blocks), in a tight loop over a
//   synthetic tone. This is the lower bound: no sound server, no threads, no transcription.
//   Anchor: the audio's own duration. Printed: the CPU time the path took as a share of that
//   duration (goal: at most 5 % of one core), and the same without the encoder beside it.
// - A real recording on the sound server of the PulseAudio rig (scripts/pulse_rig.sh), through
//   the application's own start and stop commands: a minute of espeak-ng speech is played into
//   the rig's microphone while the recording runs, once with live transcription off (no speech
//   model installed, as before a first download) and once on (tiny.en from the engine cache,
//   decoded with the application's own settings). The clock runs from the start command to the
//   stop's answer, and with live transcription on until the transcript is stored. Printed: this
//   process's CPU time (every thread of it) as a share of one core over that wall time, and the
//   load average, so a busy machine can be told from a costly recording.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include "app/assembly.hpp"
#include "db/db.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"
#include "recording/recording_manager.hpp"
#include "recording/sample_ring.hpp"
#include "support/child_process.hpp"
#include "support/live_session.hpp"
#include "support/speech_model.hpp"
#include "transcription/transcription.hpp"
#include "util/util.hpp"

namespace {

using namespace tess;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 600.0;
constexpr std::size_t kBlockFrames = 960;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Speech-like input: a tone whose loudness rises and falls every few seconds, with pauses.
std::vector<float> synthetic_block(std::size_t index) {
  std::vector<float> block(kBlockFrames * kChannels);
  for (std::size_t f = 0; f < kBlockFrames; ++f) {
    const double t = static_cast<double>(index * kBlockFrames + f) / kRate;
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * t / 6.0));
    const float x = static_cast<float>(0.3 * envelope * std::sin(2 * std::numbers::pi * 220 * t));
    block[f * kChannels] = x;
    block[f * kChannels + 1] = 0.8f * x;
  }
  return block;
}

// The capture path as a mono recording with live transcription sets it up; `writer` none: no
// file. Kept for the run.
std::unique_ptr<MicCallbackState> capture_state(std::shared_ptr<SharedWriter> writer,
                                                std::shared_ptr<ChunkBuffer> lane) {
  MicCallbackState::Config c;
  c.writer = std::move(writer);
  c.primary_lane = std::move(lane);
  c.activity = std::make_shared<CaptureActivity>(kRate);
  c.paused = std::make_shared<std::atomic<bool>>(false);
  c.channels = kChannels;
  c.sample_rate = kRate;
  return std::make_unique<MicCallbackState>(std::move(c));
}

double run_path(bool with_encoder) {
  const auto dir = std::filesystem::temp_directory_path() / ("tess-bench-" + uuid_v4());
  std::filesystem::create_directories(dir);
  std::shared_ptr<SharedWriter> shared;
  if (with_encoder) {
    auto writer = AudioFileWriter::create(dir / "bench.m4a", kRate, 1);
    if (!writer) return -1;
    shared = std::make_shared<SharedWriter>(std::move(*writer));
  }
  auto lane = std::make_shared<ChunkBuffer>(kRate);
  auto owned = capture_state(shared, lane);
  MicCallbackState& state = *owned;

  const auto blocks = static_cast<std::size_t>(kSeconds * kRate / kBlockFrames);
  std::vector<std::vector<float>> pattern;
  for (std::size_t i = 0; i < 300; ++i) pattern.push_back(synthetic_block(i));  // 6 s, repeated
  const double from = cpu_seconds();
  for (std::size_t i = 0; i < blocks; ++i) {
    state.on_mic_data(pattern[i % pattern.size()]);
    // The flusher empties the lane about every 30 s.
    if (i % 1500 == 1499) (void)take_remaining_samples(*lane);
  }
  if (shared) {
    auto slot = shared->writer.lock();
    if (slot && **slot) (void)std::move(***slot).finalize();
  }
  const double used = cpu_seconds() - from;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return used;
}

void BM_CapturePath(benchmark::State& st) {
  for (auto _ : st) {
    const double full = run_path(true);
    const double without_encoder = run_path(false);
    st.counters["cpu_share_pct"] = 100.0 * full / kSeconds;
    st.counters["cpu_share_no_encoder_pct"] = 100.0 * without_encoder / kSeconds;
    std::printf(
        "capture path: %.3f s CPU for %.0f s of 48 kHz stereo = %.2f %% of one core "
        "(without AAC encoding: %.2f %%; goal: at most 5 %%)\n",
        full, kSeconds, 100.0 * full / kSeconds, 100.0 * without_encoder / kSeconds);
  }
}
BENCHMARK(BM_CapturePath)->Iterations(1)->Unit(benchmark::kSecond);

// ---- The sound server's callback: the work it did against the copy it does ---------------
// Anchor: the callback's time per 20 ms block as it was, when it ran the whole capture path
// (fold to mono, meter, live lane, AAC encoding and sealing into the file) on the sound
// server's thread; against it, what the callback does now, the copy of the block into the
// capture writer's ring. Printed: the 50th, 99th and 99.9th percentile of each over ten minutes
// of blocks, and their ratio at the 99th.

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CallbackTime(benchmark::State& st) {
  for (auto _ : st) {
    const auto dir = std::filesystem::temp_directory_path() / ("tess-bench-" + uuid_v4());
    std::filesystem::create_directories(dir);
    auto writer = AudioFileWriter::create(dir / "bench.m4a", kRate, 1);
    if (!writer) {
      st.SkipWithError("no encoder");
      return;
    }
    auto shared = std::make_shared<SharedWriter>(std::move(*writer));
    auto lane = std::make_shared<ChunkBuffer>(kRate);
    auto owned = capture_state(shared, lane);
    MicCallbackState& state = *owned;
    SampleRing ring(kBlockFrames * kChannels * 4);
    std::vector<float> taken;

    std::vector<std::vector<float>> pattern;
    for (std::size_t i = 0; i < 300; ++i) pattern.push_back(synthetic_block(i));
    const auto blocks = static_cast<std::size_t>(kSeconds * kRate / kBlockFrames);
    std::vector<double> whole_us, copy_us;
    whole_us.reserve(blocks);
    copy_us.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      const auto& block = pattern[i % pattern.size()];
      auto t0 = std::chrono::steady_clock::now();
      state.on_mic_data(block);
      auto t1 = std::chrono::steady_clock::now();
      (void)ring.push(block);
      auto t2 = std::chrono::steady_clock::now();
      whole_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      copy_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      (void)ring.pop(taken, kChannels);  // the writer's side, outside the clock
      if (i % 1500 == 1499) (void)take_remaining_samples(*lane);
    }
    {
      auto slot = shared->writer.lock();
      if (slot && **slot) (void)std::move(***slot).finalize();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const double whole99 = percentile(whole_us, 0.99);
    const double copy99 = percentile(copy_us, 0.99);
    st.counters["callback_p99_us_whole_path"] = whole99;
    st.counters["callback_p99_us_ring_copy"] = copy99;
    std::printf(
        "capture callback per 20 ms block: whole path p50 %.1f us, p99 %.1f us, p99.9 %.1f us; "
        "ring copy p50 %.2f us, p99 %.2f us, p99.9 %.2f us; p99 ratio %.0fx\n",
        percentile(whole_us, 0.5), whole99, percentile(whole_us, 0.999),
        percentile(copy_us, 0.5), copy99, percentile(copy_us, 0.999),
        copy99 > 0 ? whole99 / copy99 : 0.0);
  }
}
BENCHMARK(BM_CallbackTime)->Iterations(1)->Unit(benchmark::kSecond);

// ---- A real recording on the sound-server rig ---------------------------------------------

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kTinyModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / "ggml-tiny.en.bin";
constexpr double kSpeechSeconds = 60.0;

// Counts the live transcript's segments and notes how the live transcription ended; every other
// event is dropped unread, so the sink costs the recording next to nothing.
class LiveEvents : public EventSink {
 public:
  void deliver(const std::string& name, const std::string&) override {
    if (name != "transcription-segment" && name != "transcription-done" &&
        name != "transcription-error") {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "transcription-segment") ++segments_;
    if (name == "transcription-done") ended_ = "done";
    if (name == "transcription-error") ended_ = "error";
    changed_.notify_all();
  }
  // How the live transcription ended ("done" or "error"), or nothing after `limit`.
  std::optional<std::string> wait_end(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_.has_value(); });
    return ended_;
  }
  std::size_t segments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t segments_ = 0;
  std::optional<std::string> ended_;
};

// The back end as the setup hook assembles it for recording, over a scratch folder: the
// database, the sound server, the recording manager and the transcription state.
struct RigApp {
  explicit RigApp(const fs::path& dir)
      : events(std::make_shared<LiveEvents>()),
        app(Folders{dir / "data", dir / "logs", dir / "config"}, events,
            std::make_shared<WindowOps>()) {
    fs::create_directories(dir / "data");
    auto opened = open_database_connection(dir / "data", {builtin_migrations(), nullptr});
    if (!opened) {
      failure = opened.error().display();
      return;
    }
    db = std::make_shared<AppDb>(std::move(*opened));
    app.state().manage(db);
    app.state().manage(
        std::make_shared<platform::AudioBackendState>(platform::make_pulse_backend()));
    app.state().manage(std::make_shared<RecordingManager>());
    register_transcription(app);
    auto patient = db->with([](SqlConnection& c) {
      return c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");
    });
    if (!patient) failure = patient.error();
  }
  // Calls a command through the application's table and waits for its answer.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::once_flag>();
    app_dispatcher().call(app, name, Payload(std::move(args)),
                          [promise, answered](bool ok, Json value) {
                            std::call_once(*answered,
                                           [&] { promise->set_value({ok, std::move(value)}); });
                          });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return {false, Json("no answer from " + name)};
    }
    return future.get();
  }

  std::shared_ptr<LiveEvents> events;
  AppHandle app;
  std::shared_ptr<AppDb> db;
  std::string failure;  // empty when the set-up worked
};

double wall_seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A minute of the generated therapy session (espeak-ng sentences with pauses) as a WAV file in
// `dir` for paplay; nothing when the speech tools failed.
fs::path speech_file(const fs::path& dir) {
  auto audio = tess::testing::session_audio(dir);
  if (audio.size() < static_cast<std::size_t>(kSpeechSeconds * 16000)) return {};
  audio.resize(static_cast<std::size_t>(kSpeechSeconds * 16000));
  const fs::path out = dir / "speech-minute.wav";
  if (!write_file_bytes(out, tess::testing::float_wav(audio))) return {};
  return out;
}

// The argument: live transcription off (0) or on (1).
void BM_RigRecording(benchmark::State& st) {
  if (std::getenv("TESSARINE_TEST_PULSE") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    return st.SkipWithError(
        "no sound-server rig: run under `source scripts/pulse_rig.sh && pulse_rig_start`");
  }
  const bool live = st.range(0) != 0;
  const auto scratch = fs::temp_directory_path() / ("tess-bench-rig-" + uuid_v4());
  fs::create_directories(scratch);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{scratch};
  const fs::path speech = speech_file(scratch);
  if (speech.empty()) return st.SkipWithError("espeak-ng and sox gave no minute of speech");
  for (auto _ : st) {
    const fs::path run_dir = scratch / uuid_v4();
    RigApp rig(run_dir);
    if (!rig.failure.empty()) return st.SkipWithError(rig.failure.c_str());
    if (live) {
      if (!fs::exists(kTinyModel)) {
        return st.SkipWithError("tiny.en is missing: run scripts/engines.sh");
      }
      const auto placed = tess::testing::install_speech_model(rig.app, kTinyModel);
      if (placed.empty() || !set_config_value(*rig.db, "whisper_model", placed)) {
        return st.SkipWithError("the speech model could not be installed");
      }
    }

    const double cpu_from = cpu_seconds();
    const auto wall_from = Clock::now();
    auto [started, start_answer] = rig.call("cmd_start_recording",
                                            {{"patientId", "p1"},
                                             {"sessionType", "individual"},
                                             {"numSpeakers", 2},
                                             {"sessionSetting", "in-person"}});
    if (!started) return st.SkipWithError(start_answer.dump().c_str());
    // The stream is running before the speech starts, and the speech's end is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool played = tess::testing::run_program({"paplay", "-d", "micfeed", speech.string()},
                                                   run_dir / "paplay.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto [stopped, stop_answer] = rig.call("cmd_stop_recording");
    if (!played) return st.SkipWithError("paplay could not play into the rig's micfeed");
    if (!stopped) return st.SkipWithError(stop_answer.dump().c_str());
    const double stop_wall = wall_seconds(wall_from);
    std::optional<std::string> ended;
    if (live) ended = rig.events->wait_end(std::chrono::seconds(120));
    const double cpu = cpu_seconds() - cpu_from;
    const double wall = wall_seconds(wall_from);

    if (live && ended != "done") {
      return st.SkipWithError(ended ? "the live transcription ended in an error"
                                    : "the live transcription did not end within two minutes");
    }
    // With it off nothing may be transcribed; with it on the speech must have been heard.
    const std::size_t segments = rig.events->segments();
    if (live ? segments == 0 : segments != 0) {
      return st.SkipWithError(live ? "live transcription gave no segment"
                                   : "segments arrived with live transcription off");
    }
    double load[3] = {0, 0, 0};
    const bool have_load = ::getloadavg(load, 3) == 3;
    st.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    st.counters["cpu_s"] = cpu;
    st.counters["wall_s"] = wall;
    st.counters["segments"] = static_cast<double>(segments);
    st.counters["load_1m"] = load[0];
    if (live) {
      st.counters["stop_to_stored_s"] = wall - stop_wall;
      st.counters["decode_workers"] = static_cast<double>(decode_thread_count());
      // Each decode chooses its engine threads as it starts; this is the choice at the end.
      st.counters["engine_threads_at_end"] = live_chunk_decode_threads();
    }
    std::printf(
        "rig recording, live transcription %s: %.2f s CPU over %.1f s wall = %.1f %% of one core "
        "(%zu segments); load average %s%.2f %.2f %.2f; %u cores\n",
        live ? "on" : "off", cpu, wall, 100.0 * cpu / wall, segments,
        have_load ? "" : "(unknown) ", load[0], load[1], load[2],
        std::thread::hardware_concurrency());
  }
}
BENCHMARK(BM_RigRecording)
    ->ArgName("live")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
