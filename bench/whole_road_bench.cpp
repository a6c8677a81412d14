// The whole road from Stop to a draft on the real engines, for an imported recording and for a
// live one.
//
// BM_WholeRoad: a generated two-voice dialogue of the chosen length is imported as a recording,
// transcribed, labelled by speaker and drafted as a note, as the application does after an import.
//
// The benchmarks' argument is the length in minutes (5, 15, 30 or 50). The dialogue is made with
// espeak-ng in two voices, the therapist's and the client's lines alternating with short pauses,
// each line said at one of four speeds so that no stretch of audio repeats. The notes server is
// started before the clock runs, as a recording's start pre-warms it. Printed per size:
// - import_s: the import (decode, encrypt, store); not part of Stop to draft;
// - transcribe_s, label_s: the transcription job up to "Identifying speakers…", then up to
//   transcription-done (labelling and the transcript's write);
// - note_s: the note run up to notes-done; route_two_pass and chunks: the route it took;
// - stop_to_draft_s: transcribe_s + label_s + note_s; *_rtf: each stage's seconds per second of
//   audio;
// - app_peak_mb, server_peak_mb: the peak resident memory of this process and of the server;
// - load_1m: the load average when the run ended; cores.
//
// BM_WholeRoadLive: the same dialogue played in real time into the sound-server rig's microphone
// (`source scripts/pulse_rig.sh && pulse_rig_start`) and recorded through the application's own
// `cmd_start_recording` and `cmd_stop_recording`, live transcription on with the base speech
// model; the recording's start warms the notes server and the head of the note's prompt through
// the application's own start hook. After Stop: the live worker's rest of the transcript, the
// labels, then the note as the clinician asks for it. Each stage beside its engine alone, on the
// same input at the same threads, after the road: whisper.cpp's own CLI (TESSARINE_WHISPER_CLI,
// built from the set-up's whisper.cpp tree) over the stored recording, and every chat request
// the note run sent posted again straight to the server, each from a prompt cache that holds
// none of it. The note's requests are recorded by a relay between the application and the
// server (one local hop per streamed piece). Printed as each stage ends, so a run cut short
// still tells how far it came.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "app_command.hpp"
#include "audio_io/audio_io.hpp"
#include "lib/dispatcher.hpp"
#include "llama_bench_app.hpp"
#include "notes/note_run.hpp"
#include "platform/audio_backend.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "speaker_id/speaker_id.hpp"
#include "support/child_process.hpp"
#include "transcription/transcription.hpp"
#include "util/cpu.hpp"
#include "util/http_client.hpp"
#include "../tests/support/engines.hpp"

namespace tess {
namespace {

// The engines' threads wait as the application's do (it starts itself again the same way).
[[maybe_unused]] const bool kWaitsAsTheApplication = (tess::start_with_passive_engine_waits(), true);

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kModels = kEngines / "models";

// One turn of each speaker, in order; the dialogue goes round them as often as its length asks.
const char* kTherapistLines[] = {
    "Thank you for coming in today. How has the week been since we last met?",
    "It sounds like the deadlines at work left very little room for rest.",
    "When you were lying awake, what thoughts kept coming back to you?",
    "Let us look at the evening routine together, step by step.",
    "What would it be like to put the phone in another room at ten?",
    "You mentioned your sister called on Sunday. How did that conversation go?",
    "I notice your voice gets quieter when you talk about your father.",
    "For next week, could you keep a short sleep diary each morning?",
};
const char* kClientLines[] = {
    "Honestly it was rough. I was sleeping maybe five hours a night.",
    "I kept going over everything I had not finished and felt my chest tighten.",
    "Mostly that my manager thinks I am not good enough for the new role.",
    "I usually answer emails in bed until I fall asleep, which is late.",
    "It would be hard at first, but I think it might help me switch off.",
    "She asked about the move again and I snapped at her, then felt guilty.",
    "He was never happy with anything I did, and I suppose I still expect that.",
    "Yes, I can do that. I will write down when I go to bed and when I wake.",
};
constexpr int kSpeeds[] = {150, 160, 170, 180};

struct Dialogue {
  std::vector<float> samples;  // 16 kHz mono
  double seconds = 0;
};

// The dialogue of at least `minutes` minutes, or an error text.
std::expected<Dialogue, std::string> make_dialogue(const fs::path& scratch, int minutes) {
  std::vector<std::vector<float>> lines;  // therapist and client alternating, per speed
  for (int speed : kSpeeds) {
    for (std::size_t i = 0; i < std::size(kTherapistLines); ++i) {
      for (const auto& [text, voice] : {std::pair{kTherapistLines[i], "en-us"},
                                        std::pair{kClientLines[i], "en-us+f3"}}) {
        auto speech = testing::speak_16k(scratch, text, {"-v", voice, "-s", std::to_string(speed)});
        if (!speech) return std::unexpected(speech.error());
        speech->resize(speech->size() + 16000 * 6 / 10, 0.0f);  // the pause before the reply
        lines.push_back(std::move(*speech));
      }
    }
  }
  Dialogue d;
  const std::size_t wanted = static_cast<std::size_t>(minutes) * 60 * 16000;
  for (std::size_t i = 0; d.samples.size() < wanted; i = (i + 1) % lines.size()) {
    d.samples.insert(d.samples.end(), lines[i].begin(), lines[i].end());
  }
  d.seconds = static_cast<double>(d.samples.size()) / 16000;
  return d;
}

// When each stage of the road ended, from the application's own events.
class RoadClock : public EventSink {
 public:
  void deliver(const std::string& name, const std::string& payload_json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (name == "transcription-segment") {
      const Json payload = Json::parse(payload_json, nullptr, false);
      if (payload.is_object()) segments_.push_back({now, payload.value("text", std::string())});
      return;
    }
    if (name == "transcription-status" &&
        payload_json.find("Identifying speakers") != std::string::npos && !labelling_) {
      labelling_ = now;
    } else if (name == "transcription-done") {
      transcribed_ = now;
    } else if (name == "notes-done") {
      drafted_ = now;
    } else if (name == "notes-extraction-progress") {
      ++chunks_;
    } else if (name == "transcription-error" || name == "notes-error") {
      error_ = name + " " + payload_json.substr(0, 300);
    } else {
      return;
    }
    changed_.notify_all();
  }
  // Waits for the transcript, or an error; false on an error or after the time allowed.
  bool wait_transcribed(std::chrono::minutes allowed) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, allowed, [&] { return transcribed_ || error_; }) && !error_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> labelling_, transcribed_, drafted_;
  std::optional<std::string> error_;
  int chunks_ = 0;
  struct Segment {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Segment> segments_;
};

// Links a model into the app's folders under the name the app looks for, or copies it.
bool place(const fs::path& model, const fs::path& placed) {
  std::error_code ec;
  fs::create_directories(placed.parent_path(), ec);
  fs::remove(placed, ec);
  fs::create_hard_link(model, placed, ec);
  if (ec) fs::copy_file(model, placed, ec);
  return !ec;
}

// The peak resident memory of a process in MB from its status file, 0 when unreadable.
double peak_mb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The road's application: the notes server installed and warm, the base speech model and the
// speaker models placed, the dialogue written as a WAV file, one client to record for.
// Recording as the application records: the sound server's microphone, the recording manager,
// and the application's own start (the notes server started, and the note's prompt warmed).
void record_through_the_rig(BenchApp& b) {
  b.app->state().manage(
      std::make_shared<platform::AudioBackendState>(platform::make_pulse_backend()));
  b.app->state().manage(std::make_shared<RecordingManager>());
  b.app->state().manage(std::make_shared<RecordingStartHook>(recording_start_hook()));
}

struct Road {
  explicit Road(int minutes)
      : Road([minutes](const fs::path& scratch) { return make_dialogue(scratch, minutes); }) {}
  // `make` gives the dialogue; `before_register` runs before the transcription registers its
  // states, so that what it registers first wins.
  explicit Road(const std::function<std::expected<Dialogue, std::string>(const fs::path&)>& make,
                const std::function<void(AppHandle&)>& before_register = {})
      : clock(std::make_shared<RoadClock>()), b(clock) {
    ::setenv("TESSARINE_WHISPER_GPU", "0", 1);
    data = *b.app->folders().app_data;
    const fs::path scratch = b.home / "scratch";
    fs::create_directories(scratch);
    if (before_register) before_register(*b.app);
    auto made = make(scratch);
    if (!made) {
      failure = made.error();
      return;
    }
    dialogue = std::move(*made);
    wav_path = scratch / "dialogue.wav";
    auto wav = WavWriter::create(wav_path, 16000, 1);
    if (!wav || !wav->write(dialogue.samples) || !wav->finalize()) {
      failure = "the dialogue could not be written";
      return;
    }
    register_transcription(*b.app);
    auto models = whisper_models_dir(*b.app);
    const fs::path speakers = speaker_models_dir(data);
    if (!models || !place(kModels / "ggml-base.bin", *models / "ggml-base.bin") ||
        !place(kModels / "campplus_cn_en_common.onnx", speakers / kEmbeddingModelFile) ||
        !place(kModels / "pyannote-segmentation-3.0.onnx", speakers / kSegmentationModelFile)) {
      failure = "the engines' models could not be placed: run scripts/setup.sh";
      return;
    }
    (void)set_config_value(*b.db, "whisper_model", (*models / "ggml-base.bin").string());
    NoteRunLimits limits;
    limits.note_tokens = 1200;  // the small model can repeat itself up to any bound
    b.app->state().manage(std::make_shared<NoteRunSettings>(NoteRunSettings{limits}));
    (void)b.db->with([](SqlConnection& c) {
      return c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'Bench Patient');");
    });
  }
  std::shared_ptr<RoadClock> clock;
  BenchApp b;
  fs::path data, wav_path;
  Dialogue dialogue;
  std::string failure;  // empty when the set-up worked
};

// The memory, load and machine counters every road prints.
void set_machine_counters(benchmark::State& state, BenchApp& b) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["app_peak_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
  if (auto* llama = b.app->state().get<LlamaProcess>()) {
    state.counters["server_peak_mb"] = peak_mb(std::to_string(llama->serving_pid()));
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// How far a road came when it ended without a draft.
std::string road_failure(RoadClock& clock, Clock::time_point from) {
  return fmt::format("{} ({} s to the transcript, {} extraction step(s) of a two-pass note seen)",
                     clock.error_.value_or("the road ended without a draft"),
                     clock.transcribed_ ? static_cast<int>(seconds(from, *clock.transcribed_)) : -1,
                     clock.chunks_);
}

void BM_WholeRoad(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  Road road(minutes);
  if (!road.failure.empty()) return state.SkipWithError(road.failure.c_str());
  BenchApp& b = road.b;
  auto& clock = road.clock;
  // The server is warm before Stop, as a recording's start makes it.
  if (auto ready = ensure_llama(*b.app, *b.db); !ready) {
    return state.SkipWithError(ready.error().c_str());
  }

  double import_s = 0, transcribe_s = 0, label_s = 0, note_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto imported = import_recording(
        *b.app, *b.db, RecordingImport{"p1", road.wav_path.string(), "in-person", "2026-12-01"});
    if (!imported) return state.SkipWithError(imported.error().c_str());
    const auto t1 = Clock::now();
    if (auto started = start_transcription_job(imported->id, *b.app, false); !started) {
      return state.SkipWithError(started.error().c_str());
    }
    if (!clock->wait_transcribed(std::chrono::minutes(10 + 6 * minutes))) {
      return state.SkipWithError(clock->error_.value_or("no transcript in time").c_str());
    }
    run_note_generation(*b.app, NoteGenJob{imported->id, {}, {}, false, false}, {});
    std::lock_guard<std::mutex> lock(clock->mutex_);
    if (!clock->drafted_ || !clock->labelling_) {
      // How far the road came, so a run that took its half hour still says which route it took.
      return state.SkipWithError(road_failure(*clock, t1).c_str());
    }
    import_s = seconds(t0, t1);
    transcribe_s = seconds(t1, *clock->labelling_);
    label_s = seconds(*clock->labelling_, *clock->transcribed_);
    note_s = seconds(*clock->transcribed_, *clock->drafted_);
  }
  const double audio_s = road.dialogue.seconds;
  state.counters["audio_min"] = audio_s / 60;
  state.counters["import_s"] = import_s;
  state.counters["transcribe_s"] = transcribe_s;
  state.counters["label_s"] = label_s;
  state.counters["note_s"] = note_s;
  state.counters["stop_to_draft_s"] = transcribe_s + label_s + note_s;
  state.counters["transcribe_rtf"] = transcribe_s / audio_s;
  state.counters["label_rtf"] = label_s / audio_s;
  state.counters["note_rtf"] = note_s / audio_s;
  state.counters["route_two_pass"] = clock->chunks_ > 0 ? 1 : 0;
  state.counters["chunks"] = clock->chunks_;
  set_machine_counters(state, b);
}
// One run per size; choose one with --benchmark_filter=BM_WholeRoad/5/ (or 15, 30, 50).
BENCHMARK(BM_WholeRoad)
    ->Arg(5)
    ->Arg(15)
    ->Arg(30)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- The road of a live recording -----------------------------------------------------------

// A relay between the application and the notes server that keeps every chat request's body as
// it passed: the note's requests, to be posted again straight to the server. Chat answers are
// passed on piece by piece as the server streams them; every other request is passed whole.
// It lives as long as the process (one road a run): its server's stop left the listening thread
// waiting in accept after a relayed note, so it is never stopped.
class ChatRelay {
 public:
  explicit ChatRelay(std::uint16_t upstream) : upstream_(upstream) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(req.body);
      }
      HttpRequest up = upstream_request(req);
      res.set_chunked_content_provider("text/event-stream",
                                       [up](std::size_t, httplib::DataSink& sink) {
                                         HttpStreamHandlers handlers;
                                         handlers.on_data = [&sink](std::string_view piece) {
                                           return sink.write(piece.data(), piece.size());
                                         };
                                         (void)http_stream(up, {}, handlers);
                                         sink.done();
                                         return true;
                                       });
    });
    const auto whole = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client client("127.0.0.1", upstream_);
      client.set_read_timeout(600, 0);
      httplib::Headers headers;
      for (const char* name : {"Authorization", "Content-Type"}) {
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
      }
      auto answer = req.method == "POST"
                        ? client.Post(req.path.c_str(), headers, req.body,
                                      req.get_header_value("Content-Type").c_str())
                        : client.Get(req.path.c_str(), headers);
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
    };
    server_.Get(".*", whole);
    server_.Post(".*", whole);
    port_ = server_.bind_to_any_port("127.0.0.1");
    std::thread([this] { server_.listen_after_bind(); }).detach();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  HttpRequest upstream_request(const httplib::Request& req) const {
    HttpRequest up;
    up.method = "POST";
    up.url = fmt::format("http://127.0.0.1:{}{}", upstream_, req.path);
    for (const char* name : {"Authorization", "Content-Type"}) {
      if (req.has_header(name)) up.headers.emplace_back(name, req.get_header_value(name));
    }
    up.body = req.body;
    up.direct = true;
    return up;
  }

  std::uint16_t upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// Calls a command through the application's table, as the window does, and waits for its answer.
std::expected<Json, std::string> call_command(AppHandle& app, const std::string& name,
                                              Json args = Json::object()) {
  auto [ok, value] = call_app_command(app, name, std::move(args), std::chrono::seconds(120));
  if (!ok) return std::unexpected(name + ": " + value.dump());
  return value;
}

double load_1m() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// whisper.cpp's own CLI over a recording stored by the application, decrypted and brought to
// 16 kHz as the application reads it, with the application's decode parameters (greedy, one
// candidate, English, its no-speech threshold, non-speech tokens suppressed, no flash attention)
// and `threads`; the CLI's wall seconds, or an error text.
std::expected<double, std::string> whisper_cli_seconds(const fs::path& cli, const fs::path& stored,
                                                       const fs::path& scratch, int threads) {
  const AudioKeyLoader load_key = [](const fs::path& folder) { return load_encryption_key(folder); };
  auto mono = load_recording_mono(stored, load_key);
  if (!mono) return std::unexpected("the stored recording: " + mono.error());
  auto at_16k = resample_to_16k(mono->samples, mono->sample_rate);
  if (!at_16k) return std::unexpected(at_16k.error());
  const fs::path wav_path = scratch / "stored-16k.wav";
  auto wav = WavWriter::create(wav_path, 16000, 1);
  if (!wav || !wav->write(*at_16k) || !wav->finalize()) {
    return std::unexpected(std::string("the stored recording could not be written for the CLI"));
  }
  const auto t0 = Clock::now();
  const bool ran = testing::run_program(
      {cli.string(), "-m", (kModels / "ggml-base.bin").string(), "-f", wav_path.string(), "-t",
       std::to_string(threads), "-l", "en", "-bs", "1", "-bo", "1", "-nth", "0.85", "-sns", "-ng", "-nfa", "-np",
       "-nt"},
      scratch / "whisper-cli.log");
  const double s = seconds(t0, Clock::now());
  if (!ran) return std::unexpected(std::string("whisper-cli failed: see its log"));
  return s;
}

struct DirectNote {
  double seconds = 0, prompt_tokens = 0, prompt_ms = 0, answer_tokens = 0, answer_ms = 0;
  double cached_tokens = 0;  // the prompt's head the server already held
};

// Each recorded chat request posted again straight to the server, in order, each after the
// server's prompt cache was given an unrelated prompt: the seconds and the server's own timings.
std::expected<DirectNote, std::string> post_directly(std::uint16_t port, const std::string& key,
                                                     const std::vector<std::string>& bodies) {
  DirectNote out;
  for (const auto& body : bodies) {
    if (!flush_prompt_cache(port, key)) {
      return std::unexpected(std::string("the server's prompt cache could not be replaced"));
    }
    const auto t0 = Clock::now();
    auto timings = post_chat(port, key, body);
    out.seconds += seconds(t0, Clock::now());
    if (!timings) return std::unexpected("a direct chat request failed: " + timings.error());
    out.prompt_tokens += timings->prompt_n;
    out.prompt_ms += timings->prompt_ms;
    out.answer_tokens += timings->predicted_n;
    out.answer_ms += timings->predicted_ms;
  }
  return out;
}

// The note run's own calls as the server timed them, summed: the same fields as DirectNote's.
DirectNote note_run_timings(AppDb& db, const std::string& session_id) {
  DirectNote out;
  auto s = load_session(db, session_id);
  if (!s || !*s || !(*s)->note_gen_stats) return out;
  const Json stats = Json::parse(*(*s)->note_gen_stats, nullptr, false);
  if (!stats.is_object() || !stats.contains("calls")) return out;
  for (const auto& call : stats["calls"]) {
    out.prompt_tokens += call.value("prompt_n", 0.0);
    out.cached_tokens += call.value("cache_n", 0.0);
    out.prompt_ms += call.value("prompt_ms", 0.0);
    out.answer_tokens += call.value("predicted_n", 0.0);
    out.answer_ms += call.value("predicted_ms", 0.0);
  }
  return out;
}

double per_second(double n, double ms) { return ms > 0 ? n * 1000.0 / ms : 0; }

void BM_WholeRoadLive(benchmark::State& state) {
  if (std::getenv("TESSARINE_TEST_PULSE") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    return state.SkipWithError(
        "no sound-server rig: run under `source scripts/pulse_rig.sh && pulse_rig_start`");
  }
  const char* cli_env = std::getenv("TESSARINE_WHISPER_CLI");
  if (cli_env == nullptr || !fs::exists(cli_env)) {
    return state.SkipWithError(
        "TESSARINE_WHISPER_CLI must name whisper-cli built from the set-up's whisper.cpp tree");
  }
  const int minutes = static_cast<int>(state.range(0));
  Road road(minutes);
  if (!road.failure.empty()) return state.SkipWithError(road.failure.c_str());
  BenchApp& b = road.b;
  auto& clock = road.clock;
  record_through_the_rig(b);
  const int threads = live_chunk_decode_threads();
  const auto say = [&](const std::string& line) {
    std::fprintf(stderr, "[live %d min] %s (load %.2f)\n", minutes, line.c_str(), load_1m());
  };

  for (auto _ : state) {
    auto started = call_command(*b.app, "cmd_start_recording",
                                {{"patientId", "p1"},
                                 {"sessionType", "individual"},
                                 {"numSpeakers", 2},
                                 {"sessionSetting", "in-person"}});
    if (!started) return state.SkipWithError(started.error().c_str());
    // The start's pre-warm runs beside the recording; the note waits for nothing but itself.
    if (auto ready = ensure_llama(*b.app, *b.db); !ready) {
      return state.SkipWithError(ready.error().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    say(fmt::format("playing {:.1f} min into the rig, live decode at {} thread(s)",
                    road.dialogue.seconds / 60, threads));
    const bool played = testing::run_program(
        {"paplay", "-d", "micfeed", "--latency-msec=10", road.wav_path.string()},
        b.home / "paplay.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto stop_at = Clock::now();
    auto stopped = call_command(*b.app, "cmd_stop_recording");
    const auto stop_answered = Clock::now();
    if (!played) return state.SkipWithError("paplay could not play into the rig's micfeed");
    if (!stopped) return state.SkipWithError(stopped.error().c_str());
    const std::string session_id = started->value("session_id", std::string());
    say(fmt::format("stopped: the answer after {:.2f} s", seconds(stop_at, stop_answered)));
    if (!clock->wait_transcribed(std::chrono::minutes(10 + minutes))) {
      return state.SkipWithError(road_failure(*clock, stop_at).c_str());
    }
    say(fmt::format("labelled transcript stored {:.1f} s after Stop",
                    seconds(stop_at, Clock::now())));
    auto* llama = b.app->state().get<LlamaProcess>();
    const std::uint16_t port = llama->port();
    const std::string key = llama->api_key();
    const pid_t pid = llama->serving_pid();
    auto* relay = new ChatRelay(port);  // never deleted: see ChatRelay
    // The relay stands for the server (this process serving), so the run's server check keeps
    // to it instead of going back to the server process's own port.
    llama->set_endpoint(relay->port(), key, ::getpid());
    run_note_generation(*b.app, NoteGenJob{session_id, {}, {}, false, false}, {});
    llama->set_endpoint(port, key, pid);
    const std::vector<std::string> bodies = relay->bodies();
    double stop_s = 0, transcribe_s = 0, label_s = 0, note_s = 0;
    {
      std::lock_guard<std::mutex> lock(clock->mutex_);
      if (!clock->drafted_ || !clock->labelling_) {
        return state.SkipWithError(road_failure(*clock, stop_at).c_str());
      }
      stop_s = seconds(stop_at, stop_answered);
      transcribe_s = seconds(stop_at, *clock->labelling_);
      label_s = seconds(*clock->labelling_, *clock->transcribed_);
      note_s = seconds(*clock->transcribed_, *clock->drafted_);
    }
    const DirectNote app_note = note_run_timings(*b.db, session_id);
    say(fmt::format(
        "Stop answered {:.2f} s; transcript {:.1f} s after Stop; labels {:.1f} s; note {:.1f} s "
        "({} request(s), prompt {:.0f} tok at {:.1f} tok/s after {:.0f} held from the recording, "
        "answer {:.0f} tok at {:.1f} tok/s); Stop to draft {:.1f} s",
        stop_s, transcribe_s, label_s, note_s, bodies.size(), app_note.prompt_tokens,
        per_second(app_note.prompt_tokens, app_note.prompt_ms), app_note.cached_tokens,
        app_note.answer_tokens, per_second(app_note.answer_tokens, app_note.answer_ms),
        transcribe_s + label_s + note_s));
    if (bodies.empty()) return state.SkipWithError("the note's requests did not pass the relay");
    state.counters["audio_min"] = road.dialogue.seconds / 60;
    state.counters["stop_answer_s"] = stop_s;
    state.counters["transcribe_s"] = transcribe_s;
    state.counters["label_s"] = label_s;
    state.counters["note_s"] = note_s;
    state.counters["stop_to_draft_s"] = transcribe_s + label_s + note_s;
    state.counters["note_requests"] = static_cast<double>(bodies.size());
    state.counters["app_prompt_tps"] = per_second(app_note.prompt_tokens, app_note.prompt_ms);
    state.counters["app_answer_tps"] = per_second(app_note.answer_tokens, app_note.answer_ms);
    state.counters["app_cached_tokens"] = app_note.cached_tokens;
    state.counters["decode_threads"] = threads;
    state.counters["load_1m_road"] = load_1m();
    set_machine_counters(state, b);

    // The engines alone, on the same input at the same threads.
    auto session = load_session(*b.db, session_id);
    if (!session || !*session || !(*session)->audio_path) {
      return state.SkipWithError("the recorded session has no stored audio");
    }
    auto cli_s = whisper_cli_seconds(cli_env, road.data / *(*session)->audio_path, b.home, threads);
    if (!cli_s) return state.SkipWithError(cli_s.error().c_str());
    say(fmt::format("whisper-cli alone over the stored recording: {:.1f} s ({:.3f} x real time)",
                    *cli_s, *cli_s / road.dialogue.seconds));
    state.counters["cli_whole_s"] = *cli_s;
    auto direct = post_directly(port, key, bodies);
    if (!direct) return state.SkipWithError(direct.error().c_str());
    say(fmt::format(
        "the note's {} request(s) posted straight to the server: {:.1f} s (prompt {:.0f} tok at "
        "{:.1f} tok/s, answer {:.0f} tok at {:.1f} tok/s); note against it {:+.1f} %",
        bodies.size(), direct->seconds, direct->prompt_tokens,
        per_second(direct->prompt_tokens, direct->prompt_ms), direct->answer_tokens,
        per_second(direct->answer_tokens, direct->answer_ms),
        (note_s / direct->seconds - 1.0) * 100.0));
    state.counters["direct_note_s"] = direct->seconds;
    state.counters["direct_prompt_tps"] = per_second(direct->prompt_tokens, direct->prompt_ms);
    state.counters["direct_answer_tps"] = per_second(direct->answer_tokens, direct->answer_ms);
    state.counters["note_vs_direct_pct"] = (note_s / direct->seconds - 1.0) * 100.0;
    state.counters["load_1m"] = load_1m();
  }
}
// Real time: a run takes its length in minutes and then the road; one size at a time with
// --benchmark_filter=BM_WholeRoadLive/5/ (or 15, 50).
BENCHMARK(BM_WholeRoadLive)
    ->Arg(5)
    ->Arg(15)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();


// ---- The live lag ---------------------------------------------------------------------------

// BM_LiveLag: the synthesized two-voice session of the set-up (sessions/therapy: a neural voice,
// 70 turns, 5.2 minutes, with the script's word times) played in real time into the rig's
// microphone and recorded through `cmd_start_recording` as a user records one: live
// transcription with the base speech model, the speaker models placed (so the live embedding
// runs), and the recording's own start hook (the notes server started and the note's prompt
// warmed beside the recording). Each `transcription-segment` is timed against the moment its
// last word was played (the script's time of that word after the start of the playback); the
// anchor is that moment, the earliest a segment could show the word. Every chunk's road is split
// into the wait from its last sample to its decode's start (the pause the cut waits for, the
// flusher's tick, the queue), the decode, and the hand-over to the event. The argument is the
// number of busy loops started beside it on the same processors (run it under `taskset`).
// TESSARINE_LAG_SECONDS plays only the session's first seconds.
struct ScriptWord {
  double end_s = 0;
  std::string word;  // as testing::words_of gives it
};

std::vector<ScriptWord> script_words(const fs::path& tsv, double until_s) {
  std::vector<ScriptWord> words;
  std::ifstream in(tsv);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      fields.push_back(line.substr(at, tab - at));
    }
    fields.push_back(line.substr(at));
    if (fields.size() != 5) continue;
    const double end = std::strtod(fields[3].c_str(), nullptr);
    if (end > until_s) break;
    for (auto& w : testing::words_of(fields[4])) words.push_back({end, std::move(w)});
  }
  return words;
}

// Where the last words of `heard` stand in the script, searching from `from`: the index of the
// last of them, or nothing. The last three words are tried, then two, then one.
std::optional<std::size_t> last_word_at(const std::vector<ScriptWord>& script,
                                        const std::vector<std::string>& heard, std::size_t from) {
  for (std::size_t n = std::min<std::size_t>(3, heard.size()); n > 0; --n) {
    for (std::size_t i = from; i + n <= script.size(); ++i) {
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) {
        same = script[i + k].word == heard[heard.size() - n + k];
      }
      if (same) return i + n - 1;
    }
  }
  return std::nullopt;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double quantile_of(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// One live decode as the decoder wrapper saw it.
struct TimedDecode {
  std::int64_t end_cs = 0;  // the chunk's last sample, recording time
  Clock::time_point began, ended;
  std::string text;  // the chunk text as the worker shows it
};

void BM_LiveLag(benchmark::State& state) {
  if (std::getenv("TESSARINE_TEST_PULSE") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    return state.SkipWithError(
        "no sound-server rig: run under `source scripts/pulse_rig.sh && pulse_rig_start`");
  }
  const fs::path session = kEngines / "sessions" / "therapy";
  if (!fs::exists(session / "session.wav")) {
    return state.SkipWithError("the synthesized session is missing: run scripts/setup.sh");
  }
  const char* limit = std::getenv("TESSARINE_LAG_SECONDS");
  const double until_s = limit ? std::strtod(limit, nullptr) : 1e9;
  auto decodes = std::make_shared<Guarded<std::vector<TimedDecode>>>();
  const auto timed_decoder = [decodes](AppHandle& app) {
    ChunkDecoder decoder = [decodes](const WhisperModel& model, const SileroVad* vad,
                                     VadStats* stats, std::span<const float> samples,
                                     std::uint64_t offset_cs, bool token_timing, bool tdrz,
                                     std::string* failure, std::stop_token stop) {
      TimedDecode d;
      d.end_cs = static_cast<std::int64_t>(offset_cs + samples.size() / 160);
      d.began = Clock::now();
      auto out = decode_chunk(model, vad, stats, samples, offset_cs, token_timing, tdrz, failure,
                              std::move(stop));
      d.ended = Clock::now();
      if (out) {
        for (const auto& seg : out->segments) d.text += (d.text.empty() ? "" : " ") + seg.text;
      }
      if (auto held = decodes->lock()) (*held)->push_back(std::move(d));
      return out;
    };
    app.state().manage(
        std::make_shared<LiveTranscriberState>(LiveTranscriberState{make_live_transcriber(decoder)}));
  };
  Road road(
      [&](const fs::path&) -> std::expected<Dialogue, std::string> {
        auto wav = read_wav_file(session / "session.wav");
        if (!wav) return std::unexpected(wav.error());
        Dialogue d;
        d.samples = std::move(wav->samples);
        if (until_s * 16000 < static_cast<double>(d.samples.size())) {
          d.samples.resize(static_cast<std::size_t>(until_s * 16000));
        }
        d.seconds = static_cast<double>(d.samples.size()) / 16000;
        return d;
      },
      timed_decoder);
  if (!road.failure.empty()) return state.SkipWithError(road.failure.c_str());
  const auto script = script_words(session / "session.tsv", road.dialogue.seconds);
  BenchApp& b = road.b;
  auto& clock = road.clock;
  record_through_the_rig(b);
  const int loops = static_cast<int>(state.range(0));

  for (auto _ : state) {
    std::vector<pid_t> busy;
    for (int i = 0; i < loops; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) busy.push_back(pid);
    }
    const auto end_busy = [&] {
      for (pid_t pid : busy) ::kill(pid, SIGKILL);
      for (pid_t pid : busy) ::waitpid(pid, nullptr, 0);
      busy.clear();
    };
    const double load_before = load_1m();
    auto started = call_command(*b.app, "cmd_start_recording",
                                {{"patientId", "p1"},
                                 {"sessionType", "individual"},
                                 {"numSpeakers", 2},
                                 {"sessionSetting", "in-person"}});
    auto recording_from = Clock::now();
    if (!started) {
      end_busy();
      return state.SkipWithError(started.error().c_str());
    }
    // A small playback buffer: by default the rig itself holds the sound back 0.3 s on its way
    // to the microphone, which a microphone does not; with 10 ms it arrives within 35 ms.
    const auto played_from = Clock::now();
    const bool played = testing::run_program(
        {"paplay", "-d", "micfeed", "--latency-msec=10", road.wav_path.string()},
        b.home / "paplay.log");
    // The chunks' times count from the first block the microphone delivered.
    if (auto manager = b.app->state().shared<RecordingManager>()) {
      if (auto slot = manager->active.lock(); slot && **slot && (**slot)->activity) {
        if (auto first = (**slot)->activity->audio_started_at()) recording_from = *first;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto stopped = call_command(*b.app, "cmd_stop_recording");
    const double load_during = load_1m();
    const bool transcribed = clock->wait_transcribed(std::chrono::minutes(15));
    end_busy();
    if (!played) return state.SkipWithError("paplay could not play into the rig's micfeed");
    if (!stopped) return state.SkipWithError(stopped.error().c_str());
    if (!transcribed) return state.SkipWithError(road_failure(*clock, played_from).c_str());
    const std::string session_id = started->value("session_id", std::string());

    std::vector<RoadClock::Segment> shown;
    {
      std::lock_guard<std::mutex> lock(clock->mutex_);
      shown = clock->segments_;
    }
    std::vector<TimedDecode> timed;
    if (auto held = decodes->lock()) timed = **held;
    std::vector<double> lag, to_decode, decode, hand_over, word_to_cut;
    std::size_t from = 0, unmatched = 0;
    for (const auto& seg : shown) {
      const auto heard = testing::words_of(seg.text);
      const auto at = heard.empty() ? std::nullopt : last_word_at(script, heard, from);
      if (!at) {
        ++unmatched;
        continue;
      }
      from = *at + 1;
      const auto said = played_from + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(script[*at].end_s));
      lag.push_back(seconds(said, seg.at));
      const auto decoded = std::find_if(timed.begin(), timed.end(),
                                        [&](const TimedDecode& d) { return d.text == seg.text; });
      if (decoded == timed.end()) continue;
      const auto cut_end = recording_from + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(decoded->end_cs / 100.0));
      word_to_cut.push_back(seconds(said, cut_end));
      to_decode.push_back(seconds(cut_end, decoded->began));
      decode.push_back(seconds(decoded->began, decoded->ended));
      hand_over.push_back(seconds(decoded->ended, seg.at));
    }
    auto stored = load_session(*b.db, session_id);
    const std::string text = stored && *stored && (*stored)->transcript ? *(*stored)->transcript : "";
    std::string spoken;
    for (const auto& w : script) spoken += w.word + " ";
    const double wer = testing::word_error_rate(spoken, text);
    std::fprintf(stderr,
                 "[lag, %d busy loop(s)] %zu segment(s), %zu unmatched; lag median %.2f s "
                 "(p10 %.2f, p90 %.2f, max %.2f); last word to chunk end %.2f, chunk end to "
                 "decode %.2f, decode %.2f, decode to event %.2f (medians); live WER %.3f; "
                 "engine threads %d; load %.1f / %.1f\n",
                 loops, shown.size(), unmatched, median_of(lag), quantile_of(lag, 0.1),
                 quantile_of(lag, 0.9), quantile_of(lag, 1.0), median_of(word_to_cut),
                 median_of(to_decode), median_of(decode), median_of(hand_over), wer,
                 live_chunk_decode_threads(), load_before, load_during);
    for (std::size_t i = 0; i < timed.size(); ++i) {
      std::fprintf(stderr, "  decode %zu: chunk to %.1f s, waited %.2f s, took %.2f s\n", i,
                   static_cast<double>(timed[i].end_cs) / 100.0,
                   seconds(recording_from + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(timed[i].end_cs / 100.0)),
                           timed[i].began),
                   seconds(timed[i].began, timed[i].ended));
    }
    state.counters["segments"] = static_cast<double>(shown.size());
    state.counters["unmatched"] = static_cast<double>(unmatched);
    state.counters["lag_median_s"] = median_of(lag);
    state.counters["lag_p10_s"] = quantile_of(lag, 0.1);
    state.counters["lag_p90_s"] = quantile_of(lag, 0.9);
    state.counters["lag_max_s"] = quantile_of(lag, 1.0);
    state.counters["word_to_cut_s"] = median_of(word_to_cut);
    state.counters["cut_to_decode_s"] = median_of(to_decode);
    state.counters["decode_s"] = median_of(decode);
    state.counters["decode_to_event_s"] = median_of(hand_over);
    state.counters["live_wer"] = wer;
    state.counters["busy_loops"] = loops;
    state.counters["load_1m"] = load_during;
  }
}
// Real time: about six minutes a run with the whole session.
BENCHMARK(BM_LiveLag)->Arg(0)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tess
