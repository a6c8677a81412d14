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
// - The sound server's callback as it was (the whole capture path) against what it is now (the
//   copy into the capture writer's ring), per block; and ten minutes recorded on the rig under
//   six busy loops and a slow disk, read back and checked for every sample (see below).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#include "app_command.hpp"
#include "db/db.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "recording/sample_ring.hpp"
#include "support/audio_fixtures.hpp"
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

// The callback's time per block both ways, over ten minutes of the tone, the file in `dir`.
struct CallbackTimes {
  std::vector<double> whole_us, copy_us;
  std::string failure;  // empty when it ran
};

CallbackTimes time_callback(const std::filesystem::path& dir) {
  CallbackTimes out;
  std::filesystem::create_directories(dir);
  auto writer = AudioFileWriter::create(dir / "bench.m4a", kRate, 1);
  if (!writer) {
    out.failure = "no encoder";
    return out;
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
  out.whole_us.reserve(blocks);
  out.copy_us.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto& block = pattern[i % pattern.size()];
    auto t0 = std::chrono::steady_clock::now();
    state.on_mic_data(block);
    auto t1 = std::chrono::steady_clock::now();
    (void)ring.push(block);
    auto t2 = std::chrono::steady_clock::now();
    out.whole_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    out.copy_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    (void)ring.pop(taken, kChannels);  // the writer's side, outside the clock
    if (i % 1500 == 1499) (void)take_remaining_samples(*lane);
  }
  {
    auto slot = shared->writer.lock();
    if (slot && **slot) (void)std::move(***slot).finalize();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

void BM_CallbackTime(benchmark::State& st) {
  for (auto _ : st) {
    const auto times =
        time_callback(std::filesystem::temp_directory_path() / ("tess-bench-" + uuid_v4()));
    if (!times.failure.empty()) return st.SkipWithError(times.failure.c_str());
    const double whole99 = percentile(times.whole_us, 0.99);
    const double copy99 = percentile(times.copy_us, 0.99);
    st.counters["callback_p99_us_whole_path"] = whole99;
    st.counters["callback_p99_us_ring_copy"] = copy99;
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf(
        "capture callback per 20 ms block: whole path p50 %.1f us, p99 %.1f us, p99.9 %.1f us; "
        "ring copy p50 %.2f us, p99 %.2f us, p99.9 %.2f us; p99 ratio %.0fx; load average "
        "%.2f\n",
        percentile(times.whole_us, 0.5), whole99, percentile(times.whole_us, 0.999),
        percentile(times.copy_us, 0.5), copy99, percentile(times.copy_us, 0.999),
        copy99 > 0 ? whole99 / copy99 : 0.0, load[0]);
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
  explicit RigApp(const fs::path& dir,
                  std::shared_ptr<platform::AudioBackend> backend = platform::make_pulse_backend())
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
    app.state().manage(std::make_shared<platform::AudioBackendState>(std::move(backend)));
    app.state().manage(std::make_shared<RecordingManager>());
    register_transcription(app);
    auto patient = db->with([](SqlConnection& c) {
      return c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");
    });
    if (!patient) failure = patient.error();
  }
  // Calls a command through the application's table and waits for its answer.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return call_app_command(app, name, std::move(args), std::chrono::seconds(60));
  }

  // An in-person session of the patient, recorded through the start command.
  std::pair<bool, Json> start_recording() {
    return call("cmd_start_recording", {{"patientId", "p1"},
                                        {"sessionType", "individual"},
                                        {"numSpeakers", 2},
                                        {"sessionSetting", "in-person"}});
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

// A fresh folder under the temporary one, removed with everything in it at the end.
struct ScratchDir {
  explicit ScratchDir(const std::string& prefix)
      : dir(fs::temp_directory_path() / (prefix + uuid_v4())) {
    fs::create_directories(dir);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const fs::path dir;
};

constexpr const char* kNoRig =
    "no sound-server rig: run under `source scripts/pulse_rig.sh && pulse_rig_start`";
bool have_rig() {
  return std::getenv("TESSARINE_TEST_PULSE") != nullptr && std::getenv("PULSE_SERVER") != nullptr;
}

// The argument: live transcription off (0) or on (1).
void BM_RigRecording(benchmark::State& st) {
  if (!have_rig()) return st.SkipWithError(kNoRig);
  const bool live = st.range(0) != 0;
  const ScratchDir cleanup("tess-bench-rig-");
  const fs::path& scratch = cleanup.dir;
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
    auto [started, start_answer] = rig.start_recording();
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

// ---- Ten minutes on the rig under load: every sample kept ----------------------------------
// A recording through the application's own start and stop commands on the sound-server rig,
// of a 440 Hz tone of amplitude 0.5 that the sound server's sine generator (module-sine) plays
// into the rig's microphone for the whole time (a source without a moment of silence, and no
// player process that the load could starve), while six busy loops take the cores this process runs on and the disk is
// slow: this process's input and output are in the idle class (what `ionice -c3` sets), and two
// `dd` loops rewrite a gigabyte file each beside the recording, one with direct writes (the
// device kept busy) and one through the page cache with a sync at the end of each pass (dirty
// pages that throttle every writer of the disk, the capture writer's file included). The
// argument: the load on (1) or none added (0). TESSARINE_CAPTURE_SECONDS shortens the
// recording from its ten minutes for a trial.
// The stored recording is read back through the application's reader (decrypted, decoded) and
// checked:
// - its length against the wall time, from the first block the sound server delivered (where
//   the recording's clock starts) to the stop command, within 0.1 s;
// - against the frames the sound server handed the callback, which the ring and the writer must
//   keep whole: the file holds at least as many;
// - for gaps: the longest run of digital silence (|x| < 1e-4, a tone of amplitude 0.5 crosses
//   that for at most one sample) within the delivered samples, at most 20 ms (behind them lies
//   only the encoder's padding of its last frame);
// - the writer's count of dropped samples in the log, and the file's write errors, none.
// Printed besides: the callback's own time on the sound server's thread during the recording
// (the ring copy, p50/p99/p99.9), the whole capture path against the ring copy timed under the
// same load after the stop (time_callback), and the load average. A lost sample fails the
// benchmark.

constexpr float kSilenceLevel = 1e-4f;
constexpr double kLongestGapAllowed = 0.020;
constexpr double kLengthTolerance = 0.1;
constexpr int kBusyLoops = 6;

double capture_seconds() {
  if (const char* text = std::getenv("TESSARINE_CAPTURE_SECONDS")) {
    const double seconds = std::atof(text);
    if (seconds > 0) return seconds;
  }
  return kSeconds;
}

// Background load: each program in a process group of its own, so that a shell loop ends with
// the program it is running; all of it killed at stop() or at the end.
class LoadGroup {
 public:
  bool spawn(const std::vector<std::string>& argv, const fs::path& log) {
    children_.push_back(std::make_unique<tess::testing::ChildProcess>(
        argv, std::vector<std::string>{}, log, true));
    return children_.back()->started();
  }
  void stop() { children_.clear(); }

 private:
  std::vector<std::unique_ptr<tess::testing::ChildProcess>> children_;
};

// The sound server as the application sees it, with the time each capture callback takes and
// the frames it is handed noted on the way; everything else is passed through. The notes go
// into room reserved before the stream starts, so the server's thread never allocates for them,
// and are read after the stream is gone.
class TimedBackend final : public platform::AudioBackend {
 public:
  explicit TimedBackend(std::shared_ptr<platform::AudioBackend> inner) : inner_(std::move(inner)) {
    callback_us.reserve(1u << 20);
  }
  std::expected<std::optional<platform::AudioSource>, std::string> default_input_device()
      override {
    return inner_->default_input_device();
  }
  std::expected<std::vector<platform::AudioSource>, std::string> input_devices() override {
    return inner_->input_devices();
  }
  std::expected<platform::AudioFormat, std::string> default_input_config(
      const platform::AudioSource& device) override {
    return inner_->default_input_config(device);
  }
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> open_input(
      const platform::AudioSource& device, platform::AudioFormat format,
      platform::CaptureCallbacks callbacks) override {
    const std::size_t frame = std::max<std::size_t>(format.channels, 1);
    callbacks.on_data = [this, frame, inner = std::move(callbacks.on_data)](
                            std::span<const float> block) {
      const auto t0 = Clock::now();
      inner(block);
      const auto t1 = Clock::now();
      if (callback_us.size() < callback_us.capacity()) {
        callback_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      frames.fetch_add(block.size() / frame);
    };
    return inner_->open_input(device, format, std::move(callbacks));
  }
  std::expected<std::optional<platform::OutputMonitor>, std::string> default_output_monitor()
      override {
    return inner_->default_output_monitor();
  }
  std::expected<std::unique_ptr<platform::PlaybackCapture>, std::string> open_playback_capture(
      platform::PlaybackFilter keep) override {
    return inner_->open_playback_capture(std::move(keep));
  }
  std::expected<std::vector<platform::RecordStreamInfo>, std::string>
  default_source_record_streams() override {
    return inner_->default_source_record_streams();
  }

  std::vector<double> callback_us;
  std::atomic<std::uint64_t> frames{0};

 private:
  std::shared_ptr<platform::AudioBackend> inner_;
};

// The longest run of samples below the silence level, and where it starts.
struct SilenceRun {
  std::size_t length = 0;
  std::size_t at = 0;
};
SilenceRun longest_silence(std::span<const float> x) {
  SilenceRun best;
  std::size_t run = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    run = std::abs(x[i]) < kSilenceLevel ? run + 1 : 0;
    if (run > best.length) best = {run, i + 1 - run};
  }
  return best;
}

// The writer's count of dropped samples in the log (the sum of its lines; none is 0).
std::uint64_t dropped_in_log(const fs::path& log_file) {
  const std::string text = tess::testing::read_bytes(log_file);
  constexpr std::string_view kLine = "Capture writer fell behind: ";
  std::uint64_t dropped = 0;
  for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
    dropped += std::strtoull(text.c_str() + at + kLine.size(), nullptr, 10);
  }
  return dropped;
}

// This thread's input and output in the idle class while it lives (when `on`), as `ionice -c3`
// would start it; the threads it starts inherit the class.
struct IdleIo {
  static constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  explicit IdleIo(bool on)
      : set(on && ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) == 0) {}
  IdleIo(const IdleIo&) = delete;
  IdleIo& operator=(const IdleIo&) = delete;
  ~IdleIo() {
    if (set) (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, 0);
  }
  const bool set;
};

void BM_RigKeepsEverySample(benchmark::State& st) {
  if (!have_rig()) return st.SkipWithError(kNoRig);
  const bool loaded = st.range(0) != 0;
  const double seconds = capture_seconds();
  const ScratchDir cleanup("tess-bench-keep-");
  const fs::path& scratch = cleanup.dir;
  // Every thread started from here on, the application's, inherits the idle class; the class
  // the process had comes back at the end.
  IdleIo idle_io(loaded);
  if (loaded && !idle_io.set) return st.SkipWithError("the idle input/output class was refused");

  for (auto _ : st) {
    const fs::path run_dir = scratch / uuid_v4();
    fs::create_directories(run_dir / "logs");
    if (auto installed = log::install(run_dir / "logs", false); !installed) {
      return st.SkipWithError(installed.error().c_str());
    }
    struct LogOff {
      ~LogOff() { log::uninstall(); }
    } log_off;
    auto backend = std::make_shared<TimedBackend>(platform::make_pulse_backend());
    RigApp rig(run_dir, backend);
    if (!rig.failure.empty()) return st.SkipWithError(rig.failure.c_str());
    auto manager = rig.app.state().shared<RecordingManager>();

    // The tone flows before the stream opens and until it is gone: the sound server's own
    // sine generator plays it into the microphone's sink, so no player starved by the load can
    // leave a gap in it.
    const fs::path pactl_log = run_dir / "pactl.log";
    if (!tess::testing::run_program(
            {"pactl", "load-module", "module-sine", "sink=micfeed", "frequency=440"}, pactl_log)) {
      return st.SkipWithError("the sound server's sine generator did not load");
    }
    struct ToneOff {
      fs::path log;
      ~ToneOff() { (void)tess::testing::run_program({"pactl", "unload-module", "module-sine"}, log); }
    } tone_off{pactl_log};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    LoadGroup load;
    if (loaded) {
      for (int i = 0; i < kBusyLoops; ++i) {
        if (!load.spawn({"sh", "-c", "while :; do :; done"}, run_dir / "load.log")) {
          return st.SkipWithError("a busy loop did not start");
        }
      }
    }
    auto [started, start_answer] = rig.start_recording();
    if (!started) return st.SkipWithError(start_answer.dump().c_str());
    const std::string session_id = start_answer.value("session_id", "");
    const fs::path recordings = run_dir / "data" / "recordings";
    // The disk loads write in the best-effort class, above the idle one of this process.
    if (loaded) {
      for (const auto& [name, flags] :
           {std::pair{"direct.load", "oflag=direct"}, std::pair{"synced.load", "conv=fsync"}}) {
        const std::string dd = "while :; do ionice -c2 dd if=/dev/zero of='" + (recordings / name).string() +
                               "' bs=1M count=1024 conv=notrunc " + flags +
                               " status=none; done";
        if (!load.spawn({"sh", "-c", dd}, run_dir / "load.log")) {
          return st.SkipWithError("the disk load did not start");
        }
      }
    }

    // The recording's clock starts with the first block the server delivers.
    std::optional<Clock::time_point> first_block;
    for (int i = 0; i < 1000 && !first_block; ++i) {
      if (auto slot = manager->active.lock(); slot && **slot && (**slot)->activity) {
        first_block = (**slot)->activity->audio_started_at();
      }
      if (!first_block) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!first_block) return st.SkipWithError("no block arrived within ten seconds");
    std::this_thread::sleep_until(*first_block + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds)));
    const auto stop_at = Clock::now();
    auto [stopped, stop_answer] = rig.call("cmd_stop_recording");
    if (!stopped) return st.SkipWithError(stop_answer.dump().c_str());
    const double wall = std::chrono::duration<double>(stop_at - *first_block).count();
    double load_avg[3] = {0, 0, 0};
    (void)::getloadavg(load_avg, 3);
    // The whole path against the ring copy, under the same load, with its file beside the loads.
    const auto times = time_callback(recordings / "callback-time");
    load.stop();
    std::error_code ec;
    fs::remove(recordings / "direct.load", ec);
    fs::remove(recordings / "synced.load", ec);

    fs::path stored;
    for (const auto& entry : fs::directory_iterator(recordings, ec)) {
      if (entry.path().filename().string().starts_with(session_id)) stored = entry.path();
    }
    if (session_id.empty() || stored.empty()) return st.SkipWithError("no stored recording");
    auto audio = load_recording_mono(
        stored, [](const fs::path& app_data) -> std::expected<AudioKey, std::string> {
          return load_encryption_key(app_data);
        });
    if (!audio) return st.SkipWithError(audio.error().c_str());

    const double rate = audio->sample_rate;
    const auto kept = static_cast<std::uint64_t>(audio->samples.size());
    const auto expected = static_cast<std::uint64_t>(std::llround(wall * rate));
    const std::uint64_t delivered = backend->frames.load();
    const double stored_s = static_cast<double>(kept) / rate;
    // Behind the delivered samples the file holds only the encoder's padding of its last frame.
    const SilenceRun gap = longest_silence(std::span<const float>(audio->samples)
                                               .first(std::min<std::size_t>(kept, delivered)));
    const double gap_ms = 1000.0 * static_cast<double>(gap.length) / rate;
    const std::uint64_t dropped = dropped_in_log(run_dir / "logs" / std::string(log::kFileName));
    const std::uint64_t write_errors = stop_answer.value("write_errors", std::uint64_t{0});
    const auto& cb = backend->callback_us;

    st.counters["samples_expected"] = static_cast<double>(expected);
    st.counters["samples_delivered"] = static_cast<double>(delivered);
    st.counters["samples_kept"] = static_cast<double>(kept);
    st.counters["stored_minus_wall_ms"] = 1000.0 * (stored_s - wall);
    st.counters["longest_silence_ms"] = gap_ms;
    st.counters["dropped_samples"] = static_cast<double>(dropped);
    st.counters["callback_p99_us"] = percentile(cb, 0.99);
    st.counters["load_1m"] = load_avg[0];
    std::printf(
        "rig recording %s, %.1f s from the first block to the stop: samples expected %llu (wall "
        "x %.0f Hz), delivered by the server %llu, kept in the file %llu; stored %.3f s, %+.1f "
        "ms against the wall time; longest silence %.2f ms at %.3f s; dropped samples in the "
        "log %llu; write errors %llu; the file holds %lld sample(s) more than delivered (the "
        "encoder's padding of its last frame)\n",
        loaded ? "under six busy loops and a slow disk" : "without added load", wall,
        static_cast<unsigned long long>(expected), rate,
        static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(kept),
        stored_s, 1000.0 * (stored_s - wall), gap_ms, static_cast<double>(gap.at) / rate,
        static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(write_errors),
        static_cast<long long>(kept) - static_cast<long long>(delivered));
    std::printf(
        "  the callback on the server's thread (%zu blocks): p50 %.2f us, p99 %.2f us, p99.9 "
        "%.2f us, max %.1f us\n",
        cb.size(), percentile(cb, 0.5), percentile(cb, 0.99), percentile(cb, 0.999),
        percentile(cb, 1.0));
    if (times.failure.empty()) {
      std::printf(
          "  per 20 ms block under the same load: whole path p50 %.1f us, p99 %.1f us, p99.9 "
          "%.1f us; ring copy p50 %.2f us, p99 %.2f us, p99.9 %.2f us\n",
          percentile(times.whole_us, 0.5), percentile(times.whole_us, 0.99),
          percentile(times.whole_us, 0.999), percentile(times.copy_us, 0.5),
          percentile(times.copy_us, 0.99), percentile(times.copy_us, 0.999));
    }
    std::printf("  load average %.2f %.2f %.2f at the stop; %u cores\n", load_avg[0], load_avg[1],
                load_avg[2], std::thread::hardware_concurrency());

    if (dropped > 0 || write_errors > 0 || kept < delivered) {
      return st.SkipWithError("the capture lost samples (dropped or not written)");
    }
    if (std::abs(stored_s - wall) > kLengthTolerance) {
      return st.SkipWithError("the stored length differs from the wall time by more than 0.1 s");
    }
    if (gap_ms > 1000.0 * kLongestGapAllowed) {
      return st.SkipWithError("the stored audio has a gap the source did not play");
    }
  }
}
BENCHMARK(BM_RigKeepsEverySample)
    ->ArgName("load")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
