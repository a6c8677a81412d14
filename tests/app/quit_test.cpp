// The quit of the real application handle while its long jobs run: a whole-recording
// transcription on the real engine, a notes-model download from a host that trickles its bytes,
// and a note run against a model server that has not answered yet. Every job honours its stop
// within the bound, nothing is touched after the handle goes (the sanitizer build watches), and
// the recording and the database come through whole for the next start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/assembly.hpp"
#include "db/db.hpp"
#include "lib/dispatcher.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/note_queue.hpp"
#include "notes/note_run.hpp"
#include "peers/scripted_llama.hpp"
#include "recording/recording.hpp"
#include "sessions/sessions.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/live_session.hpp"
#include "support/speech_model.hpp"
#include "support/test_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTinyModel = fs::path(TESSARINE_ENGINES_DIR) / "models" / "ggml-tiny.en.bin";
constexpr const char* kFakeServer = "#!/bin/sh\necho 'Available devices:'\necho '  (none)'\n";
const std::string kTranscript =
    "[Speaker A] How was the week? [Speaker B] Better. I slept most nights and went back to the "
    "running group on Tuesday, which helped more than I thought it would.";

// Polls `ready` until it holds or the limit passes.
template <typename Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Folders folders_in(const fs::path& home) {
  return Folders{home / "data" / std::string(kAppIdentifier),
                 home / "state" / std::string(kAppIdentifier) / "logs",
                 home / "config" / std::string(kAppIdentifier)};
}

std::shared_ptr<AppDb> open_db(const fs::path& data) {
  auto opened = open_database_connection(data, {builtin_migrations(), nullptr});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return std::make_shared<AppDb>(opened ? std::move(*opened) : SqlConnection());
}

template <typename... Args>
void exec(AppDb& db, std::string_view sql, const Args&... args) {
  auto done = db.with([&](SqlConnection& c) { return c.execute(sql, args...); });
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

TEST(Quit, EveryLongJobStopsWithinTheBoundAndLeavesTheRecordingAndTheDatabaseWhole) {
  testing::ScratchDir scratch;
  testing::TempDir home;  // outlives the application, for the look after the quit
  const Folders folders = folders_in(home.path());
  const fs::path data = *folders.app_data;
  fs::create_directories(data);

  // A host that trickles the notes model: 64 KiB every 100 ms, a minute for the whole file.
  testing::FilePeer host;
  LlamaCatalog catalog;
  const auto put = [&](const std::string& path, std::string bytes, std::chrono::milliseconds delay) {
    testing::ServedFile file{bytes};
    file.piece_delay = delay;
    host.put(path, file);
    return LlamaArtifact{path, testing::sha256_hex(bytes)};
  };
  {
    const fs::path zip = scratch / "server.zip";
    testing::write_zip(zip, {{"llama-server", kFakeServer, 0755}});
    catalog.server = put("/server.zip", testing::slurp(zip), 0ms);
    catalog.cpu_server = catalog.server;
    const std::string model = testing::patterned_bytes(40u << 20);
    catalog.lite = put("/lite.gguf", model, 100ms);
    catalog.pro = put("/pro.gguf", model, 100ms);
  }
  // The model server: the note run's request gets its answer only after the quit.
  testing::ScriptedLlama server(
      std::vector<testing::ScriptedReply>{testing::ScriptedReply{.content = "{}", .stall = 8s}});

  auto events = std::make_shared<testing::RecordingEvents>();
  auto app = std::make_unique<AppHandle>(folders, events, nullptr);
  auto db = open_db(data);
  app->state().manage(db);
  register_transcription(*app);
  LlamaTuning tuning;
  tuning.total_memory = [] { return std::uint64_t{16} << 30; };
  tuning.download.retry_pause = 10ms;
  auto llama = std::make_shared<LlamaProcess>(catalog, tuning);
  llama->set_endpoint(static_cast<std::uint16_t>(server.port()), "key", ::getpid());
  app->state().manage(llama);
  auto queue = std::make_shared<NoteGenQueue>();
  app->state().manage(queue);
  ASSERT_TRUE(set_config_value(*db, kDownloadBaseKey, host.base_url()).has_value());
  ASSERT_TRUE(set_config_value(*db, "whisper_model", testing::install_speech_model(*app, kTinyModel)).has_value());
  ASSERT_TRUE(set_config_value(*db, "notes_model_override", "lite").has_value());
  exec(*db, "INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");

  // A long recording: the sentence spoken many times over, encrypted as every recording is.
  const auto sentence = testing::espeak_speech(scratch.path(),
                                               "We talked about the new job and the long commute "
                                               "and the train in the morning.",
                                               {"-v", "en-us"});
  ASSERT_FALSE(sentence.empty());
  std::vector<float> speech;
  while (speech.size() < 16000u * 600u) speech.insert(speech.end(), sentence.begin(), sentence.end());
  const fs::path recording = data / "recordings" / "tx.wav";
  fs::create_directories(recording.parent_path());
  ASSERT_TRUE(write_file_bytes(recording, testing::float_wav(speech)).has_value());
  auto key = load_encryption_key(data);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_TRUE(encrypt_audio_file(recording, *key).has_value());
  const std::string recording_bytes = testing::slurp(recording);
  exec(*db,
       "INSERT INTO sessions (id, patient_id, status, audio_path, audio_layout) VALUES ('tx', 'p1', "
       "'recorded', ?1, 'mono')",
       "recordings/tx.wav");
  exec(*db,
       "INSERT INTO sessions (id, patient_id, status, transcript, recorded_at) VALUES ('nt', 'p1', "
       "'transcribed', ?1, '2026-12-01 10:00:00')",
       kTranscript);

  // The three jobs, as the window starts them.
  const auto submit = [&](const std::string& name, const Json& args) {
    auto answer = std::make_shared<std::promise<testing::Answer>>();
    auto future = answer->get_future();
    app_dispatcher().submit(*app, name, args.dump(), [answer](bool ok, Json value) {
      answer->set_value({ok, std::move(value)});
    });
    return future;
  };
  auto transcribing = submit("cmd_transcribe_session", {{"sessionId", "tx"}});
  ASSERT_EQ(transcribing.wait_for(30s), std::future_status::ready);
  const auto transcribe_answer = transcribing.get();
  ASSERT_TRUE(transcribe_answer.ok) << transcribe_answer.value;
  auto download = submit("cmd_download_llama_model", {{"tier", "lite"}});

  const auto seen = [&](const std::string& name, const std::function<bool(const Json&)>& match) {
    for (const auto& e : events->events()) {
      if (e.name == name && match(e.payload)) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return seen("transcription-progress", [](const Json&) { return true; }); }, 120s));
  ASSERT_TRUE(eventually(
      [&] {
        return seen("llama-setup-progress", [](const Json& p) {
          return p["step"] == "download-model" && p["downloaded"].get<std::uint64_t>() > 0;
        });
      },
      60s));
  // The note run last, so its request is still unanswered at the quit.
  queue->start_worker(*app, run_note_generation);
  ASSERT_TRUE(queue->enqueue(*app, NoteGenJob{"nt", {}, {}, false, false}));
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }, 60s));
  ASSERT_EQ(queue->snapshot().running, std::optional<std::string>("nt"));
  ASSERT_FALSE(transcribing_session_ids(*app).empty());
  ASSERT_EQ(download.wait_for(0ms), std::future_status::timeout);

  // The quit: every job but the transcription ends within the product's bound; the download's
  // caller heard why it ended. whisper looks at its stop after each encoder pass and each decoder
  // step, so the transcription ends when the pass in flight does: well inside the bound on an
  // idle machine, but a machine as loaded as a test runner's can stretch one pass past it, so
  // its end is held to a wider bound here. What the stops must prevent (a job running to its
  // end) is checked on the rows below.
  const auto quit_started = std::chrono::steady_clock::now();
  const auto overran = app->shutdown(JobRuntime::kQuitBound);
  const auto quit_took = std::chrono::steady_clock::now() - quit_started;
  std::cout << "quit took " << std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count()
            << " ms\n";
  for (const auto& name : overran) EXPECT_EQ(name, "transcription") << "overran the bound";
  EXPECT_LE(quit_took, 4 * JobRuntime::kQuitBound);
  ASSERT_EQ(download.wait_for(0ms), std::future_status::ready);
  const auto stopped = download.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value, std::string(kCallStopped));
  EXPECT_TRUE(transcribing_session_ids(*app).empty());
  const fs::path model_path = notes_model_path(*app, NotesModel::Lite);
  queue.reset();
  llama.reset();
  db.reset();
  app.reset();  // the handle and the database close here

  // The next start: the recording is the one written, the rows are where the quit found them.
  EXPECT_EQ(testing::slurp(recording), recording_bytes);
  auto again = open_db(data);
  auto integrity = again->with([](SqlConnection& c) {
    return c.query_row("PRAGMA integrity_check;", [](const SqlStatement& s) { return s.get<std::string>(0); });
  });
  ASSERT_TRUE(integrity.has_value()) << integrity.error();
  EXPECT_EQ(*integrity, std::optional<std::string>("ok"));
  auto tx = load_session(*again, "tx");
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ((*tx)->status, "recorded");  // to be transcribed again; nothing half-written
  EXPECT_FALSE((*tx)->transcript.has_value());
  auto nt = load_session(*again, "nt");
  ASSERT_TRUE(nt && *nt);
  EXPECT_EQ((*nt)->status, "transcribed");  // still waits for its note
  // The model was not installed from a cut transfer.
  EXPECT_FALSE(fs::exists(model_path));
}

}  // namespace
}  // namespace tess
