// What transcription adds on top of the speech engine, measured side by side in one run on the
// same audio (goal: under 5 %).
// - Live: the lag from a chunk's last sample being queued to its transcription-segment event,
//   through the streaming worker with one decode thread, against decode_chunk alone on the same
//   chunk. Printed: live_lag_ms and engine_ms per chunk, and overhead_pct.
// - Live, as the user meets it: speech fed in real time through the application's chunk rule
//   and decode workers (one and two), from a sentence's end to the segment that holds it.
//   Printed: median, p90 and max lag.
// - Whole recording: a stored (encrypted) recording read, decoded and transcribed by the
//   application, against whisper.cpp alone on the plain file of the same audio, with the same
//   parameters and the thread count the application chooses from the free cores, in alternating
//   order. Printed: the real-time factors (wall seconds
//   per audio second) of each side as min, median and max, and the overhead of the medians.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "db/db.hpp"
#include "recording/capture.hpp"
#include "recording/recording.hpp"
#include "side_by_side.hpp"
#include "support/child_process.hpp"
#include "transcription/transcription.hpp"
#include "util/cpu.hpp"

namespace {

// The engines' threads wait as the application's do (it starts itself again the same way).
[[maybe_unused]] const bool kWaitsAsTheApplication = (tess::start_with_passive_engine_waits(), true);

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tess::bench::alternate_sides;
using tess::bench::set_spread;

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
  void deliver(const std::string& name, const std::string& payload) override {
    if (name != "transcription-segment") return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++segments_;
    heard_.push_back({Clock::now(), payload});
    changed_.notify_all();
  }
  struct Heard {
    Clock::time_point at;
    std::string payload;
  };
  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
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
  std::vector<Heard> heard_;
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
  const auto& sentences = chunks();
  if (sentences.empty()) return state.SkipWithError("espeak-ng gave no speech");
  auto model = tess::WhisperModel::load(kModel);
  if (!model) return state.SkipWithError(model.error().c_str());
  double lag_s = 0, engine_s = 0;
  for (auto _ : state) {
    BenchApp b;
    auto transcriber = b.app.state().get<tess::LiveTranscriberState>()->transcriber;
    auto [tx, rx] = tess::make_queue<tess::AudioChunk>(tess::kChunkQueueCapacity);
    auto [done_tx, done_rx] = tess::make_signal();
    tess::StreamingWorkerArgs args{"bench",      kModel.string(), false, 2,
                                   "individual", std::move(rx),   std::move(done_tx), {}};
    std::thread worker([&b, transcriber, args = std::move(args)]() mutable {
      transcriber->run_worker(b.app, std::move(args));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the worker loads its model
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      const auto sent = Clock::now();
      tx.send({"bench", sentences[i], start, 16000, static_cast<std::uint32_t>(i), false,
               tess::StreamChannel::Mix});
      lag_s += std::chrono::duration<double>(b.events->wait_beyond(i) - sent).count();
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(
          tess::decode_chunk(*model, nullptr, nullptr, sentences[i], start * 100 / 16000, false,
                             false));
      engine_s += std::chrono::duration<double>(Clock::now() - t0).count();
      start += sentences[i].size();
    }
    tx.reset();
    done_rx.wait();
    worker.join();
  }
  const double n = static_cast<double>(sentences.size() * state.iterations());
  state.counters["live_lag_ms"] = lag_s / n * 1000;
  state.counters["engine_ms"] = engine_s / n * 1000;
  state.counters["overhead_pct"] = (lag_s - engine_s) / engine_s * 100;
}
BENCHMARK(BM_LiveLagOverEngine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Words that only one of the sentences says, by sentence, to tell which segment heard which.
const std::vector<std::vector<std::string>> kOwnWords = {
    {"drive", "across", "town"},     {"evenings", "heavy"},        {"sunday", "sister", "visited"},
    {"argument", "money", "unheard"}, {"chest", "tight", "noticed"}, {"river", "walked", "hour"},
    {"sleep", "waking", "four"},      {"journal", "bed"},
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Live transcription as a user meets it: speech arrives in real time, 20 ms at a time, into the
// recording's chunk buffer; the application's own flusher cuts it (at a pause once ten seconds
// are buffered, or at thirty) and the streaming worker decodes with the application's own
// settings and decode workers (the argument). Timed from the moment a sentence's last sample
// arrived to the first segment event holding one of its own words; the chunk rule's wait is in
// that figure, as it is for the user.
void BM_LivePhraseToSegment(benchmark::State& state) {
  const auto workers = std::to_string(state.range(0));
  ::setenv("TESSARINE_DECODE_THREADS", workers.c_str(), 1);
  const auto& sentences = chunks();
  if (sentences.size() != kOwnWords.size()) return state.SkipWithError("espeak-ng gave no speech");
  std::vector<double> lags_s;
  std::size_t unheard = 0;
  for (auto _ : state) {
    BenchApp b;
    auto transcriber = b.app.state().get<tess::LiveTranscriberState>()->transcriber;
    auto [tx, rx] = tess::make_queue<tess::AudioChunk>(tess::kChunkQueueCapacity);
    auto [done_tx, done_rx] = tess::make_signal();
    auto [stop_tx, stop_rx] = tess::make_signal();
    tess::StreamingWorkerArgs args{"bench",      kModel.string(), false, 2,
                                   "individual", std::move(rx),   std::move(done_tx), {}};
    std::thread worker([&b, transcriber, args = std::move(args)]() mutable {
      transcriber->run_worker(b.app, std::move(args));
    });
    auto lane = std::make_shared<tess::ChunkBuffer>(16000);
    std::thread flusher([stop_rx = std::move(stop_rx), sender = tess::ChunkSender(tx),
                         lane]() mutable {
      tess::chunk_flusher_thread(std::move(stop_rx), std::move(sender),
                                 {{lane, tess::StreamChannel::Mix}}, "bench", 16000);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the worker loads its model
    // Each sentence (with the second of quiet after it), then twelve seconds of quiet, so the
    // last chunk is cut by the rule too.
    std::vector<Clock::time_point> ended;
    const std::vector<float> quiet(12 * 16000, 0.0f);
    auto next = Clock::now();
    const auto feed = [&](const std::vector<float>& audio, std::size_t speech_end) {
      for (std::size_t at = 0; at < audio.size(); at += 320) {
        const std::size_t n = std::min<std::size_t>(320, audio.size() - at);
        next += std::chrono::microseconds(n * 1000000 / 16000);
        std::this_thread::sleep_until(next);
        auto d = lane->data.lock();
        (*d)->samples.insert((*d)->samples.end(), audio.begin() + at, audio.begin() + at + n);
        if (at < speech_end && at + n >= speech_end) ended.push_back(Clock::now());
      }
    };
    for (const auto& sentence : sentences) feed(sentence, sentence.size() - 16000);
    feed(quiet, 0);
    stop_tx.send();
    flusher.join();
    tx.reset();
    done_rx.wait();
    worker.join();
    const auto heard = b.events->heard();
    for (std::size_t i = 0; i < ended.size(); ++i) {
      const auto hit = std::find_if(heard.begin(), heard.end(), [&](const auto& h) {
        std::string lower = h.payload;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return std::any_of(kOwnWords[i].begin(), kOwnWords[i].end(),
                           [&](const std::string& w) { return lower.find(w) != std::string::npos; });
      });
      if (hit == heard.end()) {
        ++unheard;
        continue;
      }
      lags_s.push_back(std::chrono::duration<double>(hit->at - ended[i]).count());
    }
  }
  if (lags_s.empty()) return state.SkipWithError("no sentence was heard");
  state.counters["workers"] = static_cast<double>(state.range(0));
  state.counters["engine_threads_each"] = tess::live_chunk_decode_threads();
  state.counters["lag_median_s"] = percentile(lags_s, 0.5);
  state.counters["lag_p90_s"] = percentile(lags_s, 0.9);
  state.counters["lag_max_s"] = percentile(lags_s, 1.0);
  state.counters["unheard"] = static_cast<double>(unheard);
  double load[1];
  if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}
BENCHMARK(BM_LivePhraseToSegment)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A plain 16-bit PCM WAV of mono 16 kHz samples, as a recorder or a converter writes one.
void write_wav_16k(const fs::path& path, const std::vector<float>& samples) {
  const auto put32 = [](std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto put16 = [](std::ofstream& out, std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  std::ofstream out(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, bytes);
  for (float v : samples) {
    const float clipped = std::clamp(v, -1.0f, 1.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767))));
  }
}

// whisper.cpp alone, as its own command-line tool runs it: the plain file read from disk, one
// model load, one whisper_full over the whole audio with the parameters the application decodes
// with and the same threads. The parameters are written out here against whisper.cpp's own API
// rather than taken from the application, so that the anchor cannot share a fault with what it
// measures. Answers the seconds it took, or nothing when the engine failed.
std::optional<double> engine_alone(const fs::path& wav, int threads) {
  const auto t0 = Clock::now();
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return std::nullopt;
  std::vector<float> pcm((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    std::int16_t v = 0;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    pcm[i] = static_cast<float>(v) / 32768.0f;
  }
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params(kModel.c_str(), cparams);
  if (ctx == nullptr) return std::nullopt;
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.language = "en";
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.no_speech_thold = 0.85f;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.token_timestamps = true;
  const int failed = whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size()));
  benchmark::DoNotOptimize(whisper_full_n_segments(ctx));
  whisper_free(ctx);
  if (failed != 0) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The whole recording from the file on disk to its text. The application's side is the road a
// stored recording takes: the encrypted file read, decrypted, decoded and resampled, then
// transcribe_batch. The engine's side is whisper.cpp alone on the plain file of the same audio
// (engine_alone). The sides alternate, each first in every other round, so neither pays the
// machine's warm-up alone; each round is timed, and the spread is printed as real-time factors.
void BM_WholeRecordingOverEngine(benchmark::State& state) {
  ::setenv("TESSARINE_WHISPER_GPU", "0", 1);
  // About two minutes: the sentences three times over.
  std::vector<float> samples;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : chunks()) samples.insert(samples.end(), c.begin(), c.end());
  }
  if (samples.empty()) return state.SkipWithError("espeak-ng gave no speech");
  const double audio_s = static_cast<double>(samples.size()) / 16000;
  BenchApp b;
  const fs::path plain = scratch() / "session.wav";
  write_wav_16k(plain, samples);
  const fs::path sealed = scratch() / "data" / "recordings" / "session.wav";
  fs::create_directories(sealed.parent_path());
  fs::copy_file(plain, sealed, fs::copy_options::overwrite_existing);
  auto key = tess::load_encryption_key(scratch() / "data");
  if (!key) return state.SkipWithError(key.error().c_str());
  if (auto sealing = tess::encrypt_audio_file(sealed, *key); !sealing) {
    return state.SkipWithError(sealing.error().c_str());
  }
  // The application picks its threads as each decode starts, from the cores other programs
  // leave free; the engine's side takes the same count, chosen the same way just before it runs.
  std::vector<double> app_s, engine_s;
  std::vector<int> thread_choices;
  const auto app_side = [&]() -> std::optional<std::string> {
    const auto t0 = Clock::now();
    auto audio = tess::prepare_refinement_audio(sealed, "mono");
    if (!audio) return audio.error();
    auto run = tess::transcribe_batch(kModel, *audio, "bench", b.app, false, false);
    if (!run) return run.error();
    app_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    return std::nullopt;
  };
  const auto engine_side = [&]() -> std::optional<std::string> {
    const int threads = tess::default_decode_threads();
    thread_choices.push_back(threads);
    auto took = engine_alone(plain, threads);
    if (!took) return std::string("whisper.cpp could not transcribe the plain file");
    engine_s.push_back(*took);
    return std::nullopt;
  };
  if (!alternate_sides(state, app_side, engine_side)) return;
  state.counters["audio_s"] = audio_s;
  std::sort(thread_choices.begin(), thread_choices.end());
  state.counters["threads_min"] = thread_choices.front();
  state.counters["threads_max"] = thread_choices.back();
  const double app_median = set_spread(state, "app", app_s, audio_s);
  const double engine_median = set_spread(state, "engine", engine_s, audio_s);
  state.counters["overhead_pct_median"] = (app_median - engine_median) / engine_median * 100;
  double load[1];
  if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}
BENCHMARK(BM_WholeRecordingOverEngine)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
