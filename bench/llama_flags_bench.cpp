// The notes server's own speed under each cache type, flash-attention setting, wait policy and
// batch size, for the note request of a 16-minute session: what the launch flags are chosen from.
//
// Anchor: the engine alone. The application's own chat request for the session is captured once
// (from a stand-in server), then every round starts the set-up's `llama-server` once per
// configuration with the application's Lite command line, the one value changed, posts the
// captured body straight to it and reads the server's own timings and the process's peak memory.
// The configurations alternate, their order turning by one each round, so a load that comes and
// goes falls on all of them alike. The threads are the same for every configuration
// (TESSARINE_ENGINE_THREADS, else 4); pin the whole run with taskset so the server keeps to the
// same cores. The ratio printed is each configuration's prompt rate over the application's
// current flags'.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include "../tests/notes/two_minute_transcript.hpp"
#include "../tests/peers/scripted_llama.hpp"
#include "llama_bench_app.hpp"
#include "notes/note_run.hpp"
#include "util/http_client.hpp"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

struct Flags {
  std::string name;
  bool flash_attn = true;
  std::string cache_k = "q8_0";
  std::string cache_v = "q4_0";
  std::uint32_t batch = 512;
  std::optional<std::uint32_t> ubatch;
  bool passive_wait = true;
  // GOMP_SPINCOUNT for the runtime's own wait: how long a waiting thread spins before it sleeps.
  std::optional<std::string> spin_count;
  // Threads for the answer's tokens (--threads) when fewer than the prompt's (--threads-batch,
  // the bench's threads): one token's work is small, so each thread more adds a wait per step.
  std::optional<std::uint32_t> answer_threads;
};

// The application's flags first: the others are compared with it.
std::vector<Flags> configurations() {
  return {
      {"app: fa on, K q8_0, V q4_0, passive", true, "q8_0", "q4_0", 512, {}, true, {}, {}},
      {"fa on, K q8_0, V q4_0", true, "q8_0", "q4_0", 512, {}, false, {}, {}},
      {"fa on, K q8_0, V q8_0", true, "q8_0", "q8_0", 512, {}, false, {}, {}},
      {"fa on, K q8_0, V f16", true, "q8_0", "f16", 512, {}, false, {}, {}},
      {"fa on, f16, passive", true, "f16", "f16", 512, {}, true, {}, {}},
      {"fa on, f16", true, "f16", "f16", 512, {}, false, {}, {}},
      {"fa off, f16", false, "f16", "f16", 512, {}, false, {}, {}},
      {"fa on, f16, batch 2048/2048", true, "f16", "f16", 2048, 2048, false, {}, {}},
      {"fa off, f16, batch 2048/2048", false, "f16", "f16", 2048, 2048, false, {}, {}},
  };
}

// Replaces the value after `flag`, or appends both.
void set_flag(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  auto at = std::ranges::find(args, flag);
  if (at != args.end() && std::next(at) != args.end()) {
    *std::next(at) = value;
  } else {
    args.emplace_back(flag);
    args.push_back(value);
  }
}

std::uint32_t bench_threads() {
  if (const char* set = std::getenv("TESSARINE_ENGINE_THREADS")) {
    const int n = std::atoi(set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return 4;
}

// A field of /proc/PID/status in kB; 0 when unreadable.
std::uint64_t status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// The KV cache's size that the server's log reports, in MiB (summed over its buffers).
double kv_cache_mib(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  double total = 0;
  static const std::regex kv(R"(KV buffer size\s*=\s*([0-9.]+) MiB)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kv)) total += std::stod(m[1].str());
  }
  return total;
}

struct Sample {
  double prompt_tps = 0, gen_tps = 0, prompt_n = 0, predicted_n = 0;
  std::uint64_t peak_kb = 0;
  double kv_mib = 0;
  double load_1m = 0;  // the load average as the answer ended
};

// The transcript of a session of about 16 minutes: the two-minute dialogue eight times.
std::string long_transcript() {
  std::string out;
  for (int i = 0; i < 8; ++i) out += testing::kTwoMinuteTranscript;
  return out;
}

std::string capture_note_request(BenchApp& b) {
  ::setenv("TESSARINE_LLM_TEMPERATURE", "0", 1);
  ::setenv("TESSARINE_LLM_SEED", "7", 1);
  (void)set_config_value(*b.db, "notes_model_override", "lite");
  auto insert = b.db->with([](SqlConnection& c) {
    return c.execute("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  });
  auto session = b.db->with([](SqlConnection& c) {
    return c.execute(
        "INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES ('s1', "
        "'p1', 'transcribed', '2026-12-01 10:00:00', ?1);",
        long_transcript());
  });
  if (!insert || !session) return {};
  testing::ScriptedReply reply;
  reply.content = R"({"subjective":"s","objective":"o","assessment":"a","plan":"p","recap":"r"})";
  testing::ScriptedLlama recorder({reply});
  auto* llama = b.app->state().get<LlamaProcess>();
  llama->set_endpoint(static_cast<std::uint16_t>(recorder.port()), "", ::getpid());
  run_note_generation(*b.app, NoteGenJob{"s1", {}, {}, false, false}, {});
  const auto requests = recorder.raw_requests();
  return requests.size() == 1 ? requests[0] : std::string();
}

std::expected<Sample, std::string> run_once(const Flags& f, const std::filesystem::path& server,
                                            const std::filesystem::path& model,
                                            const std::filesystem::path& scratch,
                                            const std::string& body) {
  auto port = pick_free_port();
  if (!port) return std::unexpected(port.error());
  LaunchInputs in;
  in.cpu_build = true;
  in.tier = NotesModel::Lite;
  in.model_path = model.string();
  in.port = *port;
  in.physical_cores = bench_threads() + 1;
  in.max_threads = bench_threads();
  LaunchPlan plan = plan_llama_launch(in);
  plan.args.flash_attn = f.flash_attn;
  plan.args.batch_size = f.batch;
  plan.args.ubatch_size = f.ubatch;
  std::vector<std::string> args = build_llama_server_args(plan.args);
  set_flag(args, "--cache-type-k", f.cache_k);
  set_flag(args, "--cache-type-v", f.cache_v);
  if (f.answer_threads) {
    set_flag(args, "--threads", std::to_string(*f.answer_threads));
    set_flag(args, "--threads-batch", std::to_string(bench_threads()));
  }
  ChildProcess::Spec spec;
  spec.executable = server;
  spec.args = args;
  if (f.passive_wait) spec.extra_env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
  if (f.spin_count) spec.extra_env.emplace_back("GOMP_SPINCOUNT", *f.spin_count);
  const auto log = scratch / "server.log";
  spec.stderr_file = log;
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  const std::string base = fmt::format("http://127.0.0.1:{}", *port);
  // A loaded machine can take long to allocate and touch the cache: up to two minutes.
  for (int i = 0; i < 2400 && !probe_health(base); ++i) {
    if (!child->running()) return std::unexpected(f.name + ": the server ended at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A server that has not answered in five minutes has stalled (the runtime's own wait on
  // busy cores can): counted as no answer.
  auto timings = post_chat(*port, {}, body, std::chrono::minutes(5));
  Sample s;
  s.peak_kb = status_kb(child->pid(), "VmHWM:");
  child->kill_and_wait();
  if (!timings) {
    return std::unexpected(fmt::format("{}: the request failed ({})", f.name, timings.error()));
  }
  s.prompt_tps = timings->prompt_per_second;
  s.gen_tps = timings->predicted_per_second;
  s.prompt_n = timings->prompt_n;
  s.predicted_n = timings->predicted_n;
  s.kv_mib = kv_cache_mib(log);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) s.load_1m = load[0];
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Every configuration in turn, round by round, and the table of their rates.
void run_configurations(benchmark::State& state, const std::vector<Flags>& flags) {
  ::unsetenv("OMP_WAIT_POLICY");
  ::unsetenv("GOMP_SPINCOUNT");
  BenchApp b;
  std::string body = capture_note_request(b);
  if (body.empty()) return state.SkipWithError("the note request was not captured");
  Json request = Json::parse(body, nullptr, false);
  // A sample of the answer is enough for its rate; the prompt is the note's whole one.
  request["max_tokens"] = 256;
  body = request.dump();
  const auto server = kEngines / "bin" / "llama-server";
  const auto model = kEngines / "models" / "SmolLM2-135M-Instruct.Q4_1.gguf";
  std::map<std::string, std::vector<Sample>> samples;
  std::map<std::string, int> failures;
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < flags.size(); ++k) {
      const Flags& f = flags[(k + round) % flags.size()];
      auto s = run_once(f, server, model, b.home, body);
      // A configuration that gives no answer is counted as such and the others still run: on
      // busy cores the runtime's own wait can stall a server outright.
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        ++failures[f.name];
        continue;
      }
      // Each answer as it comes, so that a run cut short still tells what it measured.
      std::fprintf(stderr, "%s: prompt %.1f tok/s, answer %.1f tok/s, load %.1f\n",
                   f.name.c_str(), s->prompt_tps, s->gen_tps, s->load_1m);
      samples[f.name].push_back(*s);
    }
    ++round;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const Sample* any = nullptr;
  for (const auto& [name, list] : samples) {
    if (!list.empty()) any = &list.front();
  }
  if (any == nullptr) return state.SkipWithError("no configuration gave an answer");
  std::fprintf(stderr,
               "\nserver threads %u, processors allowed %d, load average %.1f %.1f %.1f, "
               "prompt %.0f tokens, answer %.0f tokens\n",
               bench_threads(), allowed, load[0], load[1], load[2], any->prompt_n,
               any->predicted_n);
  std::fprintf(stderr,
               "| flags | prompt tok/s (median, min–max) | generation tok/s | peak RSS | KV cache "
               "| load during | no answer |\n|---|---|---|---|---|---|---|\n");
  const double anchor = [&] {
    std::vector<double> v;
    for (const auto& s : samples[flags.front().name]) v.push_back(s.prompt_tps);
    return median(v);
  }();
  for (const auto& f : flags) {
    std::vector<double> p, g, l;
    std::uint64_t peak = 0;
    double kv = 0;
    for (const auto& s : samples[f.name]) {
      p.push_back(s.prompt_tps);
      g.push_back(s.gen_tps);
      l.push_back(s.load_1m);
      peak = std::max(peak, s.peak_kb);
      kv = s.kv_mib;
    }
    if (p.empty()) {
      std::fprintf(stderr, "| %s | — | — | — | — | — | %d of %d |\n", f.name.c_str(),
                   failures[f.name], static_cast<int>(round));
      continue;
    }
    std::fprintf(stderr,
                 "| %s | %.0f (%.0f–%.0f) | %.1f (%.1f–%.1f) | %.0f MB | %.0f MiB | %.1f–%.1f | "
                 "%d of %d |\n",
                 f.name.c_str(), median(p), *std::ranges::min_element(p),
                 *std::ranges::max_element(p), median(g), *std::ranges::min_element(g),
                 *std::ranges::max_element(g), static_cast<double>(peak) / 1024.0, kv,
                 *std::ranges::min_element(l), *std::ranges::max_element(l), failures[f.name],
                 static_cast<int>(round));
    state.counters[f.name + " prompt_ratio"] = anchor > 0 ? median(p) / anchor : 0;
  }
}
void BM_ServerFlagsOnANotePrompt(benchmark::State& state) {
  run_configurations(state, configurations());
}
BENCHMARK(BM_ServerFlagsOnANotePrompt)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The configuration of the table with that name; a name not in it is the bench's own fault.
Flags configuration(std::string_view name) {
  for (const auto& f : configurations()) {
    if (f.name == name) return f;
  }
  throw std::logic_error(fmt::format("no configuration named '{}'", name));
}

// The processor's chosen flags under each wait: passive, the runtime's own spin cut short, and the
// runtime's own; to run on a quiet and on a busy machine (--benchmark_filter=BM_ServerWait).
void BM_ServerWaitOnANotePrompt(benchmark::State& state) {
  std::vector<Flags> waits = {configuration("fa on, f16, passive"), configuration("fa on, f16")};
  for (const char* spins : {"3000", "30000"}) {
    Flags bounded = configuration("fa on, f16");
    bounded.name = fmt::format("fa on, f16, spin {}", spins);
    bounded.spin_count = spins;
    waits.push_back(bounded);
  }
  run_configurations(state, waits);
}
BENCHMARK(BM_ServerWaitOnANotePrompt)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The passive wait with the prompt's threads for the answer too, and with fewer
// (--benchmark_filter=BM_ServerAnswerThreads).
void BM_ServerAnswerThreadsOnANotePrompt(benchmark::State& state) {
  std::vector<Flags> answers = {configuration("fa on, f16, passive")};
  for (std::uint32_t threads : {1u, 2u, 3u}) {
    if (threads >= bench_threads()) continue;
    Flags fewer = answers.front();
    fewer.name = fmt::format("fa on, f16, passive, answer on {} thread(s)", threads);
    fewer.answer_threads = threads;
    answers.push_back(fewer);
  }
  run_configurations(state, answers);
}
BENCHMARK(BM_ServerAnswerThreadsOnANotePrompt)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tess
