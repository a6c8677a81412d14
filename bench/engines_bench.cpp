// Speed of the real engines on this machine. Anchor for speech: real time — "x_realtime" is
// audio seconds decoded per wall second (above 1 keeps up with a live session), and the 4-thread
// runs print their speed-up over 1 thread of the same model measured in the same run. The notes
// model prints prompt and generation tokens per second and their ratio. Each line carries the
// machine's core count.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_peer.hpp"
#include "transcription/transcription.hpp"

namespace {

const std::filesystem::path kEngines = TESSARINE_ENGINES_DIR;

double cores() {
  return static_cast<double>(std::thread::hardware_concurrency());
}

// The directory is created on the first call and then shared: the synthesized speech and the
// server's log both go there. Nothing here removes it afterwards.
std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "tessarine-bench";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// About two minutes of speech, generated once.
const std::vector<float>& two_minutes() {
  // Built on the first call, which each speech benchmark makes before its timed loop, so synthesis
  // never counts as decoding time. A failed synthesis is kept as an empty vector, and every later
  // speech run then skips too.
  static const std::vector<float> samples = [] {
    const std::string paragraph =
        "The client described a difficult week at work and trouble sleeping. We talked about "
        "breathing exercises and a short walk every evening. She agreed to keep a journal until "
        "our next session, and to notice when the worry starts. ";
    std::string text;
    for (int i = 0; i < 9; ++i) text += paragraph;
    auto speech = tess::testing::speak_16k(scratch(), text);
    return speech ? *speech : std::vector<float>();
  }();
  return samples;
}

// Speeds of the runs so far, keyed by model file and thread count, as in "ggml-base.bin/4". It
// outlives a single run so that a 4-thread run can find its 1-thread baseline.
std::map<std::string, double>& speeds() {
  static std::map<std::string, double> s;
  return s;
}

void BM_WhisperRealTime(benchmark::State& state, const char* model_file) {
  const auto& samples = two_minutes();
  auto model = tess::WhisperModel::load(kEngines / "models" / model_file);
  // Returning here also keeps a run that never decoded from dividing by a zero wall time and
  // storing the result as a baseline.
  if (samples.empty() || !model) {
    state.SkipWithError("speech or speech model missing: run scripts/engines.sh");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = tess::decode_samples(*model, samples, 0, {.n_threads = threads});
    // Overwritten on each pass, not summed, so the speed below describes the last decode; the
    // registrations fix one iteration.
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  // The samples are 16 kHz mono: 1,920,000 of them are 120 s, and decoding those in 30 s gives an
  // x_realtime of 4.
  const double audio = static_cast<double>(samples.size()) / 16000.0;
  const double speed = audio / wall;
  speeds()[std::string(model_file) + "/" + std::to_string(threads)] = speed;
  state.counters["audio_s"] = audio;
  state.counters["x_realtime"] = speed;
  state.counters["cores"] = cores();
  if (threads > 1) {
    // The baseline is absent when a filter selects only the 4-thread run; the counter is then left
    // out. With it, 6x against 2x real time prints 3.
    const auto one = speeds().find(std::string(model_file) + "/1");
    if (one != speeds().end()) state.counters["vs_1_thread"] = speed / one->second;
  }
}
// Arg(1) must stay ahead of Arg(4), since the second run reads the speed the first one stored.
BENCHMARK_CAPTURE(BM_WhisperRealTime, tiny_en, "ggml-tiny.en.bin")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WhisperRealTime, base, "ggml-base.bin")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The notes model on llama-server with 4 threads: one long prompt, then a capped answer.
void BM_NotesModelTokens(benchmark::State& state) {
  const int port = tess::testing::closed_port();
  const auto log = scratch() / "llama-server.log";
  // Zero GPU layers keep the model's layers on the CPU, and a single slot gives the one request
  // the whole 8192-token context, which has to hold the prompt and up to 128 answer tokens.
  tess::testing::ChildProcess server(
      {(kEngines / "bin/llama-server").string(), "--model",
       (kEngines / "models/SmolLM2-135M-Instruct.Q4_1.gguf").string(), "--host", "127.0.0.1",
       "--port", std::to_string(port), "--ctx-size", "8192", "--threads", "4", "--flash-attn", "on",
       "--n-gpu-layers", "0", "--parallel", "1"},
      {"OMP_WAIT_POLICY=PASSIVE"}, log);
  httplib::Client client("127.0.0.1", port);
  // The answer is not streamed, so the client may wait in silence for the whole generation.
  client.set_read_timeout(std::chrono::seconds(300));
  bool healthy = false;
  // Up to 600 polls 100 ms apart, so about a minute for the model to load; a server that has
  // exited ends the wait at once.
  for (int i = 0; i < 600 && !healthy && !server.exited(); ++i) {
    auto res = client.Get("/health");
    healthy = res && res->status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!healthy) {
    state.SkipWithError("llama-server did not start: run scripts/engines.sh");
    return;
  }
  std::string transcript;
  for (int i = 0; i < 40; ++i) {
    transcript +=
        "Therapist: How did the week go? Client: It was hard, I slept badly and worried "
        "about work most evenings. ";
  }
  // Prompt caching is off so that each of the three iterations evaluates the full prompt;
  // otherwise later ones would reuse it and report a rate for only the few tokens left.
  // Temperature 0 avoids random sampling.
  const nlohmann::json request = {
      {"messages",
       {{{"role", "system"}, {"content", "Summarize the session in a short clinical note."}},
        {{"role", "user"}, {"content", transcript}}}},
      {"max_tokens", 128},
      {"temperature", 0},
      {"cache_prompt", false}};
  nlohmann::json timings;
  for (auto _ : state) {
    auto res = client.Post("/v1/chat/completions", request.dump(), "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("chat completion failed");
      return;
    }
    // The rates are the server's own figures from the last reply, not this loop's clock. A reply
    // without timings yields an empty object, and the counters then read 0.
    timings = nlohmann::json::parse(res->body).value("timings", nlohmann::json::object());
  }
  const double prompt = timings.value("prompt_per_second", 0.0);
  const double generation = timings.value("predicted_per_second", 0.0);
  state.counters["prompt_tokens"] = timings.value("prompt_n", 0.0);
  state.counters["prompt_tok_s"] = prompt;
  state.counters["gen_tok_s"] = generation;
  state.counters["prompt_vs_gen"] = generation > 0 ? prompt / generation : 0;
  state.counters["cores"] = cores();
}
BENCHMARK(BM_NotesModelTokens)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
