// How fast the page's small commands are answered while the back end is busy: cmd_get_app_version
// sent the window's way, 400 times, with the application idle and again while four notes-model
// downloads trickle from a host on 127.0.0.1 and a whole-recording transcription runs on the real
// engine. Printed: p50_us and p99_us of each, side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "app/assembly.hpp"
#include "audio_io/audio_io.hpp"
#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "recording/recording.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/speech_model.hpp"
#include "transcription/transcription.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / "ggml-tiny.en.bin";
constexpr const char* kFakeServer = "#!/bin/sh\necho 'Available devices:'\necho '  (none)'\n";

class NullEvents : public tess::EventSink {
 public:
  void deliver(const std::string&, const std::string&) override {}
};

// An application over a fresh home: its database, transcription and the notes-model state.
struct BusyApp {
  fs::path home = fs::temp_directory_path() / ("tessarine-latency-bench-" + std::to_string(::getpid()));
  tess::testing::FilePeer host;
  std::unique_ptr<tess::AppHandle> app;
  std::shared_ptr<tess::AppDb> db;

  BusyApp() {
    fs::remove_all(home);
    const fs::path data = home / "data";
    fs::create_directories(data);
    app = std::make_unique<tess::AppHandle>(
        tess::Folders{data, home / "logs", home / "config"}, std::make_shared<NullEvents>(), nullptr);
    auto opened = tess::open_database_connection(data, {tess::builtin_migrations(), nullptr});
    if (!opened) throw std::runtime_error(opened.error().display());
    db = std::make_shared<tess::AppDb>(std::move(*opened));
    app->state().manage(db);
    tess::register_transcription(*app);

    tess::LlamaCatalog catalog;
    tess::testing::write_zip(home / "server.zip", {{"llama-server", kFakeServer, 0755}});
    const std::string zip = tess::testing::slurp(home / "server.zip");
    host.put("/server.zip", {zip});
    catalog.server = catalog.cpu_server = {"/server.zip", tess::testing::sha256_hex(zip)};
    tess::testing::ServedFile model{tess::testing::patterned_bytes(64u << 20)};
    model.piece_delay = 50ms;
    host.put("/lite.gguf", model);
    catalog.lite = catalog.pro = {"/lite.gguf", tess::testing::sha256_hex(model.content)};
    tess::LlamaTuning tuning;
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    app->state().manage(std::make_shared<tess::LlamaProcess>(catalog, tuning));
    (void)tess::set_config_value(*db, tess::kDownloadBaseKey, host.base_url());
    (void)tess::set_config_value(*db, "whisper_model",
                                  tess::testing::install_speech_model(*app, kModel));
    (void)tess::set_config_value(*db, "notes_model_override", "lite");
  }
  ~BusyApp() {
    app.reset();
    fs::remove_all(home);
  }

  void exec(std::string_view sql, const std::string& value) {
    (void)db->with([&](tess::SqlConnection& c) { return c.execute(sql, value); });
  }

  // Four minutes of a noisy hum, encrypted as a stopped recording is, and its job started.
  void start_transcription() {
    exec("INSERT INTO patients (id, name) VALUES (?1, 'Bench Patient')", "p1");
    std::vector<float> samples(16000u * 240u);
    std::minstd_rand noise(7);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f) +
                   0.05f * (static_cast<float>(noise() % 1000) / 1000.0f - 0.5f);
    }
    const fs::path path = *app->folders().app_data / "recordings" / "b1.wav";
    fs::create_directories(path.parent_path());
    if (auto wav = tess::WavWriter::create(path, 16000, 1)) {
      (void)wav->write(samples);
      (void)wav->finalize();
    }
    auto key = tess::load_encryption_key(*app->folders().app_data);
    if (key) (void)tess::encrypt_audio_file(path, *key);
    exec("INSERT INTO sessions (id, patient_id, status, audio_path, audio_layout) VALUES ('b1', "
         "'p1', 'recorded', ?1, 'mono')",
         "recordings/b1.wav");
    call("cmd_transcribe_session", R"({"sessionId":"b1"})");
  }

  // Sends the call as the window does; answers how long it took to be answered.
  std::chrono::nanoseconds call(const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    const auto start = Clock::now();
    tess::app_dispatcher().submit(*app, name, args, [done](bool, tess::Json) { done->set_value(); });
    answered.wait();
    return Clock::now() - start;
  }
  // Sends the call without waiting for it.
  void send(const std::string& name, const std::string& args) {
    tess::app_dispatcher().submit(*app, name, args, [](bool, tess::Json) {});
  }
};

void report(benchmark::State& state, BusyApp& busy) {
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 400; ++i) {
      micros.push_back(std::chrono::duration<double, std::micro>(busy.call("cmd_get_app_version", "{}")).count());
      std::this_thread::sleep_for(5ms);
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_AppVersionIdle(benchmark::State& state) {
  BusyApp busy;
  report(state, busy);
}

void BM_AppVersionDuringDownloadsAndTranscription(benchmark::State& state) {
  BusyApp busy;
  for (int i = 0; i < 4; ++i) busy.send("cmd_download_llama_model", R"({"tier":"lite"})");
  busy.start_transcription();
  std::this_thread::sleep_for(2s);  // the transfers and the engine are under way
  report(state, busy);
}

BENCHMARK(BM_AppVersionIdle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppVersionDuringDownloadsAndTranscription)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
