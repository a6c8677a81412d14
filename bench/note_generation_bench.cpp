// One note from one transcript: the time from run_note_generation's start to notes-done, and to
// its first notes-token, against the very chat request of that run posted straight to the server.
//
// Anchor, measured side by side in the same run: the request body the run sends is captured
// once (from a stand-in server), then each round runs the whole note (session read, server
// check, the two /tokenize calls, prompt, stream, parse, save) and posts the captured body to
// the same real server, in alternating order. Temperature 0 and a fixed seed make both write
// the same answer; should their lengths still differ, `overhead_pct_same_length` scales the
// app's run to the direct answer's length. Each side starts from a prompt cache that holds none
// of its prompt, so the first-token times include the prompt's evaluation that a user waits
// for. The server runs at the application's own tier and threads. Goal: overhead under 5 %.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../tests/notes/two_minute_transcript.hpp"
#include "../tests/peers/scripted_llama.hpp"
#include "llama_bench_app.hpp"
#include "notes/note_run.hpp"
#include "sessions/sessions.hpp"
#include "util/http_client.hpp"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

// Notes when the run's first token and its end were announced.
class RunClock : public EventSink {
 public:
  void deliver(const std::string& name, const std::string& payload_json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "notes-token" && !first_token_) first_token_ = Clock::now();
    if (name == "notes-done") done_ = Clock::now();
    if (name == "notes-error") error_ = payload_json;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    first_token_.reset();
    done_.reset();
    error_.reset();
  }
  std::optional<Clock::time_point> first_token_, done_;
  std::optional<std::string> error_;

 private:
  std::mutex mutex_;
};

constexpr std::string_view kResetSession =
    "UPDATE sessions SET status = 'transcribed', note_subjective = NULL, note_objective = NULL, "
    "note_assessment = NULL, note_plan = NULL, session_summary = NULL, note_field_meta = NULL, "
    "note_gen_stats = NULL, note_pipeline = NULL WHERE id = 's1';";

bool exec(AppDb& db, std::string_view sql, const std::string& arg = {}) {
  auto done = db.with([&](SqlConnection& c) {
    return arg.empty() ? c.execute(sql) : c.execute(sql, arg);
  });
  return done.has_value();
}

std::uint64_t predicted_tokens_of_run(AppDb& db) {
  auto s = load_session(db, "s1");
  if (!s || !*s || !(*s)->note_gen_stats) return 0;
  const Json stats = Json::parse(*(*s)->note_gen_stats, nullptr, false);
  if (!stats.is_object() || stats["calls"].empty()) return 0;
  return stats["calls"][0].value("predicted_n", std::uint64_t{0});
}

void BM_NoteRunAgainstTheServerDirectly(benchmark::State& state) {
  ::setenv("TESSARINE_LLM_TEMPERATURE", "0", 1);
  ::setenv("TESSARINE_LLM_SEED", "7", 1);
  auto clock = std::make_shared<RunClock>();
  BenchApp b(clock);
  NoteRunLimits limits;
  limits.note_tokens = 1200;  // a bound for a small model that repeats itself; both sides alike
  b.app->state().manage(std::make_shared<NoteRunSettings>(NoteRunSettings{limits}));
  if (auto ready = ensure_llama(*b.app, *b.db); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  if (!exec(*b.db, "INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');") ||
      !exec(*b.db,
            "INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES ('s1', "
            "'p1', 'transcribed', '2026-12-01 10:00:00', ?1);",
            testing::kTwoMinuteTranscript)) {
    state.SkipWithError("the session could not be stored");
    return;
  }
  auto* llama = b.app->state().get<LlamaProcess>();
  const auto real_port = llama->port();
  const std::string real_key = llama->api_key();
  const pid_t real_pid = llama->serving_pid();

  // The run's own chat request, as it leaves the app.
  std::string body;
  {
    testing::ScriptedReply reply;
    reply.content = R"({"subjective":"s","objective":"o","assessment":"a","plan":"p","recap":"r"})";
    testing::ScriptedLlama recorder({reply});
    llama->set_endpoint(static_cast<std::uint16_t>(recorder.port()), "", ::getpid());
    run_note_generation(*b.app, NoteGenJob{"s1", {}, {}, false, false}, {});
    llama->set_endpoint(real_port, real_key, real_pid);
    const auto requests = recorder.raw_requests();
    if (requests.size() != 1) {
      state.SkipWithError("the run's request was not captured");
      return;
    }
    body = requests[0];
  }

  const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + real_key};
  auto flush_prompt_cache = [&] { return tess::flush_prompt_cache(real_port, real_key); };

  HttpRequest direct;
  direct.method = "POST";
  direct.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", real_port);
  direct.headers = {auth, {"Content-Type", "application/json"}};
  direct.body = body;
  direct.direct = true;

  double app_s = 0, app_first_s = 0, direct_s = 0, direct_first_s = 0;
  double app_tokens = 0, direct_tokens = 0;
  std::string failure;
  auto run_app = [&] {
    if (!flush_prompt_cache()) {
      failure = "the server's prompt cache could not be replaced";
      return;
    }
    (void)exec(*b.db, kResetSession);
    clock->reset();
    const auto t0 = Clock::now();
    run_note_generation(*b.app, NoteGenJob{"s1", {}, {}, false, false}, {});
    if (!clock->done_ || !clock->first_token_) {
      failure = clock->error_.value_or("the run ended without notes-done");
      return;
    }
    app_s += std::chrono::duration<double>(*clock->done_ - t0).count();
    app_first_s += std::chrono::duration<double>(*clock->first_token_ - t0).count();
    app_tokens += static_cast<double>(predicted_tokens_of_run(*b.db));
  };
  auto run_direct = [&] {
    if (!flush_prompt_cache()) {
      failure = "the server's prompt cache could not be replaced";
      return;
    }
    std::string received;
    std::optional<Clock::time_point> first;
    HttpStreamHandlers handlers;
    handlers.on_data = [&](std::string_view piece) {
      received.append(piece);
      if (!first && received.find("\"content\":\"") != std::string::npos) first = Clock::now();
      return true;
    };
    const auto t0 = Clock::now();
    auto sent = http_stream(direct, {}, handlers);
    const auto t1 = Clock::now();
    if (!sent || !first) {
      failure = "the direct request failed";
      return;
    }
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    direct_first_s += std::chrono::duration<double>(*first - t0).count();
    // The count of generated tokens is in the last chunk's timings.
    const auto at = received.rfind("\"predicted_n\":");
    if (at != std::string::npos) direct_tokens += std::strtod(received.c_str() + at + 14, nullptr);
  };
  // One warm-up of each (the model's pages read in, the server's buffers made); every measured
  // side then starts from a prompt cache that holds nothing of its prompt.
  run_app();
  run_direct();
  app_s = app_first_s = direct_s = direct_first_s = app_tokens = direct_tokens = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      run_app();
      run_direct();
    } else {
      run_direct();
      run_app();
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["app_s"] = app_s / n;
  state.counters["direct_s"] = direct_s / n;
  state.counters["overhead_pct"] = (app_s / direct_s - 1.0) * 100.0;
  state.counters["app_first_token_s"] = app_first_s / n;
  state.counters["direct_first_token_s"] = direct_first_s / n;
  state.counters["app_tokens"] = app_tokens / n;
  state.counters["direct_tokens"] = direct_tokens / n;
  if (app_tokens > 0 && direct_tokens > 0) {
    // Sums over the rounds, so the quotients are per token. The answers' lengths can differ (a
    // prompt met in the cache or not evaluates differently): the app's run is then scaled to the
    // direct answer's length, its time to the first token kept and its generation time per
    // token multiplied by the direct answer's tokens.
    const double app_per_token = (app_s - app_first_s) / app_tokens;
    const double scaled = app_first_s + app_per_token * direct_tokens;
    state.counters["app_ms_per_token"] = app_per_token * 1000.0;
    state.counters["direct_ms_per_token"] = (direct_s - direct_first_s) / direct_tokens * 1000.0;
    state.counters["overhead_pct_same_length"] = (scaled / direct_s - 1.0) * 100.0;
  }
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_NoteRunAgainstTheServerDirectly)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tess
