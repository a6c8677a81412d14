// The whole road from Stop to a draft on the real engines: a generated two-voice dialogue of the
// chosen length is imported as a recording, transcribed, labelled by speaker and drafted as a
// note, as the application does after an import.
//
// The benchmark's argument is the length in minutes (5, 15, 30 or 50). The dialogue is made with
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
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "llama_bench_app.hpp"
#include "notes/note_run.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "speaker_id/speaker_id.hpp"
#include "support/child_process.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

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

void BM_WholeRoad(benchmark::State& state) {
  ::setenv("TESSARINE_WHISPER_GPU", "0", 1);
  const int minutes = static_cast<int>(state.range(0));
  auto clock = std::make_shared<RoadClock>();
  BenchApp b(clock);
  const fs::path data = *b.app->folders().app_data;
  const fs::path scratch = b.home / "scratch";
  fs::create_directories(scratch);
  auto dialogue = make_dialogue(scratch, minutes);
  if (!dialogue) return state.SkipWithError(dialogue.error().c_str());
  const fs::path wav_path = scratch / "dialogue.wav";
  {
    auto wav = WavWriter::create(wav_path, 16000, 1);
    if (!wav || !wav->write(dialogue->samples) || !wav->finalize()) {
      return state.SkipWithError("the dialogue could not be written");
    }
  }

  register_transcription(*b.app);
  auto models = whisper_models_dir(*b.app);
  const fs::path speakers = speaker_models_dir(data);
  if (!models || !place(kModels / "ggml-base.bin", *models / "ggml-base.bin") ||
      !place(kModels / "campplus_cn_en_common.onnx", speakers / kEmbeddingModelFile) ||
      !place(kModels / "pyannote-segmentation-3.0.onnx", speakers / kSegmentationModelFile)) {
    return state.SkipWithError("the engines' models could not be placed: run scripts/setup.sh");
  }
  (void)set_config_value(*b.db, "whisper_model", (*models / "ggml-base.bin").string());
  NoteRunLimits limits;
  limits.note_tokens = 1200;  // the small model can repeat itself up to any bound
  b.app->state().manage(std::make_shared<NoteRunSettings>(NoteRunSettings{limits}));
  // The server is warm before Stop, as a recording's start makes it.
  if (auto ready = ensure_llama(*b.app, *b.db); !ready) {
    return state.SkipWithError(ready.error().c_str());
  }
  (void)b.db->with([](SqlConnection& c) {
    return c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'Bench Patient');");
  });

  double import_s = 0, transcribe_s = 0, label_s = 0, note_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto imported = import_recording(
        *b.app, *b.db, RecordingImport{"p1", wav_path.string(), "in-person", "2026-12-01"});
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
      const std::string reached = fmt::format(
          "{} ({} s to the transcript, {} extraction step(s) of a two-pass note seen)",
          clock->error_.value_or("the road ended without a draft"),
          clock->transcribed_ ? static_cast<int>(seconds(t1, *clock->transcribed_)) : -1,
          clock->chunks_);
      return state.SkipWithError(reached.c_str());
    }
    import_s = seconds(t0, t1);
    transcribe_s = seconds(t1, *clock->labelling_);
    label_s = seconds(*clock->labelling_, *clock->transcribed_);
    note_s = seconds(*clock->transcribed_, *clock->drafted_);
  }
  const double audio_s = dialogue->seconds;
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
// One run per size; choose one with --benchmark_filter=BM_WholeRoad/5/ (or 15, 30, 50).
BENCHMARK(BM_WholeRoad)
    ->Arg(5)
    ->Arg(15)
    ->Arg(30)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tess
