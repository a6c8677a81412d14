// What transcription adds on top of the speech engine, measured side by side in one run on the
// same audio (goal: under 5 %).
// - Live: the lag from a chunk's last sample being queued to its transcription-segment event,
//   through the streaming worker with one decode thread, against decode_chunk alone on the same
//   chunk. Printed: live_lag_ms and engine_ms per chunk, and overhead_pct.
// - Whole recording: transcribe_batch over the session against one decode_samples call with
//   the same parameters. Printed: real-time factors (wall seconds per audio second) and
//   overhead_pct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "db/db.hpp"
#include "recording/capture.hpp"
#include "support/child_process.hpp"
#include "transcription/transcription.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / "ggml-tiny.en.bin";

const char* kSentences[] = {
    "Thank you for coming in today, I know the drive across town was long.",
    "Last week you mentioned that the evenings at home have felt very heavy.",
    "Can you tell me what happened on Sunday when your sister visited?",
    "It sounds like the argument about money left you feeling unheard.",
    "When you noticed your chest getting tight, what did you do next?",
    "You said you walked to the river and sat there for an hour.",
    "Let us talk about sleep, because you have been waking up at four.",
    "How would you feel about keeping a small journal next to the bed?",
};

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / "tessarine-transcription-bench";
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// One chunk per sentence with a second of quiet after it, as the flusher cuts at pauses.
const std::vector<std::vector<float>>& chunks() {
  static const std::vector<std::vector<float>> out = [] {
    std::vector<std::vector<float>> c;
    for (const char* s : kSentences) {
      auto speech = tess::testing::speak_16k(scratch(), s);
      if (!speech) continue;
      speech->resize(speech->size() + 16000, 0.0f);
      c.push_back(std::move(*speech));
    }
    return c;
  }();
  return out;
}

class TimedEvents : public tess::EventSink {
 public:
  void deliver(const std::string& name, const std::string&) override {
    if (name != "transcription-segment") return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++segments_;
    changed_.notify_all();
  }
  // Waits until more than `seen` segment events arrived; when the last one came.
  Clock::time_point wait_beyond(std::size_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(2), [&] { return segments_ > seen; });
    return Clock::now();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t segments_ = 0;
};

struct BenchApp {
  BenchApp()
      : events(std::make_shared<TimedEvents>()),
        app(tess::Folders{scratch() / "data", scratch() / "logs", scratch() / "config"}, events,
            std::make_shared<tess::WindowOps>()) {
    fs::create_directories(scratch() / "data");
    auto opened = tess::open_database_connection(scratch() / "data",
                                                 {tess::builtin_migrations(), nullptr});
    if (opened) db = std::make_shared<tess::AppDb>(std::move(*opened));
    if (db) app.state().manage(db);
    tess::register_transcription(app);
  }
  std::shared_ptr<TimedEvents> events;
  tess::AppHandle app;
  std::shared_ptr<tess::AppDb> db;
};

void BM_LiveLagOverEngine(benchmark::State& state) {
  ::setenv("TESSARINE_DECODE_THREADS", "1", 1);
  const auto& pieces = chunks();
  if (pieces.empty()) return state.SkipWithError("espeak-ng gave no speech");
  auto model = tess::WhisperModel::load(kModel);
  if (!model) return state.SkipWithError(model.error().c_str());
  double lag_s = 0, engine_s = 0;
  for (auto _ : state) {
    BenchApp b;
    auto transcriber = b.app.state().get<tess::LiveTranscriberState>()->transcriber;
    auto [tx, rx] = tess::make_queue<tess::AudioChunk>(tess::kChunkQueueCapacity);
    auto [done_tx, done_rx] = tess::make_signal();
    tess::StreamingWorkerArgs args{"bench",      kModel.string(), false, 2,
                                   "individual", std::move(rx),   std::move(done_tx)};
    std::thread worker([&b, transcriber, args = std::move(args)]() mutable {
      transcriber->run_worker(b.app, std::move(args));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the worker loads its model
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto sent = Clock::now();
      tx.send({"bench", pieces[i], start, 16000, static_cast<std::uint32_t>(i), false,
               tess::StreamChannel::Mix});
      lag_s += std::chrono::duration<double>(b.events->wait_beyond(i) - sent).count();
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(
          tess::decode_chunk(*model, nullptr, nullptr, pieces[i], start * 100 / 16000, false,
                             false));
      engine_s += std::chrono::duration<double>(Clock::now() - t0).count();
      start += pieces[i].size();
    }
    tx.reset();
    done_rx.wait();
    worker.join();
  }
  const double n = static_cast<double>(pieces.size() * state.iterations());
  state.counters["live_lag_ms"] = lag_s / n * 1000;
  state.counters["engine_ms"] = engine_s / n * 1000;
  state.counters["overhead_pct"] = (lag_s - engine_s) / engine_s * 100;
}
BENCHMARK(BM_LiveLagOverEngine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_WholeRecordingOverEngine(benchmark::State& state) {
  ::setenv("TESSARINE_WHISPER_GPU", "0", 1);
  std::vector<float> samples;
  for (const auto& c : chunks()) samples.insert(samples.end(), c.begin(), c.end());
  if (samples.empty()) return state.SkipWithError("espeak-ng gave no speech");
  const double audio_s = static_cast<double>(samples.size()) / 16000;
  BenchApp b;
  double batch_s = 0, engine_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto run = tess::transcribe_batch(kModel, samples, "bench", b.app, false, false);
    batch_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!run) return state.SkipWithError(run.error().c_str());
    t0 = Clock::now();
    auto model = tess::WhisperModel::load(kModel);
    if (!model) return state.SkipWithError(model.error().c_str());
    benchmark::DoNotOptimize(tess::decode_samples(*model, samples, 0, {.token_timing = true}));
    engine_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["batch_rtf"] = batch_s / n / audio_s;
  state.counters["engine_rtf"] = engine_s / n / audio_s;
  state.counters["overhead_pct"] = (batch_s - engine_s) / engine_s * 100;
}
BENCHMARK(BM_WholeRecordingOverEngine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
