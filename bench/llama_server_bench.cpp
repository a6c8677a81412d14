// The language-model server: the time from ensure_llama to a ready server, and the overhead of
// the app's chat client over the same request sent straight to the server.
//
// Anchors, measured side by side in the same run: the launch against starting the same binary
// with the same command line and polling /health directly; the chat client against one plain
// streamed POST of the identical body whose answer is only counted. Goal: the client's overhead
// under 5 %.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "llama_bench_app.hpp"
#include "util/http_client.hpp"

namespace tess {
namespace {

void BM_EnsureLlamaToReady(benchmark::State& state) {
  BenchApp b;
  if (auto first = ensure_llama(*b.app, *b.db); !first) {  // installs once
    state.SkipWithError(first.error().c_str());
    return;
  }
  auto* llama = b.app->state().get<LlamaProcess>();
  const pid_t installed = llama->serving_pid();
  (void)installed;
  double app_s = 0, direct_s = 0;
  for (auto _ : state) {
    // The app's road: a forced-free stop, then ensure_llama to ready.
    if (auto child = llama->take()) child->kill_and_wait();
    auto t0 = std::chrono::steady_clock::now();
    auto ready = ensure_llama(*b.app, *b.db);
    auto t1 = std::chrono::steady_clock::now();
    if (!ready) {
      state.SkipWithError(ready.error().c_str());
      return;
    }
    app_s += std::chrono::duration<double>(t1 - t0).count();

    // The anchor: the same binary and command line, polled directly.
    auto port = *pick_free_port();
    LaunchInputs in;
    in.model_path = notes_model_path(*b.app, NotesModel::Lite).string();
    in.port = port;
    in.max_threads = 2;
    in.physical_cores = 2;
    ChildProcess::Spec spec{server_path(*b.app),
                            build_llama_server_args(plan_llama_launch(in).args),
                            {},
                            std::nullopt,
                            false};
    auto t2 = std::chrono::steady_clock::now();
    auto child = ChildProcess::spawn(spec);
    while (child && !probe_health(fmt::format("http://127.0.0.1:{}", port))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto t3 = std::chrono::steady_clock::now();
    direct_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["app_s"] = app_s / static_cast<double>(state.iterations());
  state.counters["direct_s"] = direct_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = app_s / direct_s;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_EnsureLlamaToReady)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatClientOverhead(benchmark::State& state) {
  BenchApp b;
  if (auto ready = ensure_llama(*b.app, *b.db); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  LlmCallConfig config;
  config.endpoint = *llama_endpoint(*b.app);
  config.sampling.seed = 1;
  config.sampling.temperature = 0.0f;
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"summary":{"type":"string","maxLength":120}},"required":["summary"]})");
  const std::string system = "You summarise therapy sessions as JSON.";
  const std::string user =
      "Therapist: How did the week go? Client: Better, I slept more and walked daily.";
  double client_s = 0, direct_s = 0;
  HttpRequest direct;
  direct.method = "POST";
  direct.url = config.endpoint.base_url + "/v1/chat/completions";
  direct.headers = {{"Authorization", "Bearer " + config.endpoint.api_key},
                    {"Content-Type", "application/json"}};
  direct.body = build_chat_request(system, user, config, schema).dump();
  direct.direct = true;
  // One warm-up of each, so that both meet the same cached prompt; then the order alternates.
  (void)call_llama(system, user, config, schema, [](std::string_view) {});
  auto run_client = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = call_llama(system, user, config, schema, [](std::string_view) {});
    client_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return answer.has_value();
  };
  auto run_direct = [&] {
    std::size_t bytes = 0;
    HttpStreamHandlers handlers;
    handlers.on_data = [&bytes](std::string_view piece) {
      bytes += piece.size();
      return true;
    };
    auto t0 = std::chrono::steady_clock::now();
    (void)http_stream(direct, {}, handlers);
    direct_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(bytes);
  };
  std::size_t round = 0;
  for (auto _ : state) {
    bool ok = true;
    if (round++ % 2 == 0) {
      ok = run_client();
      run_direct();
    } else {
      run_direct();
      ok = run_client();
    }
    if (!ok) {
      state.SkipWithError("the chat client failed");
      return;
    }
  }
  state.counters["client_s"] = client_s / static_cast<double>(state.iterations());
  state.counters["direct_s"] = direct_s / static_cast<double>(state.iterations());
  state.counters["overhead_pct"] = (client_s / direct_s - 1.0) * 100.0;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_ChatClientOverhead)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tess
