// A note job whose run is still fetching the notes model: a cancel ends the transfer with the job
// instead of holding the queue until the whole file has arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "notes/note_queue.hpp"
#include "notes/note_run.hpp"
#include "support/llama_app.hpp"

namespace tess {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFakeServer = "#!/bin/sh\necho 'Available devices:'\necho '  (none)'\n";

TEST(NoteQueueDownload, ACancelledJobLeavesTheQueueAtOnceWhileTheModelDownloads) {
  testing::LlamaApp t;
  LlamaCatalog catalog;
  catalog.server = t.put_zip("/server.zip", {{"llama-server", kFakeServer, 0755}});
  catalog.cpu_server = catalog.server;
  // 64 KiB every 100 ms: the whole file would take about a minute.
  const std::string model = testing::patterned_bytes(40u << 20);
  for (const char* path : {"/lite.gguf", "/pro.gguf"}) {
    testing::ServedFile file{model};
    file.piece_delay = 100ms;
    t.peer().put(path, file);
  }
  catalog.lite = {"/lite.gguf", testing::sha256_hex(model)};
  catalog.pro = {"/pro.gguf", testing::sha256_hex(model)};
  auto tuning = testing::LlamaApp::quick_tuning();
  tuning.total_memory = [] { return std::uint64_t{16} << 30; };
  t.start(catalog, tuning);
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "lite").has_value());
  auto exec = [&](std::string_view sql) {
    auto done = t.db().with([&](SqlConnection& c) { return c.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error();
  };
  exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");
  exec("INSERT INTO sessions (id, patient_id, status, transcript) VALUES ('s1', 'p1', "
       "'transcribed', 'A transcript long enough for a note: we spoke about sleep and work.')");

  auto queue = std::make_shared<NoteGenQueue>();
  t.app().state().manage(queue);
  queue->start_worker(t.app(), run_note_generation);
  ASSERT_TRUE(queue->enqueue(t.app(), NoteGenJob{"s1", {}, {}, false, false}));

  const auto part = notes_model_path(t.app(), NotesModel::Lite).string() + ".part";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(std::filesystem::exists(part) && std::filesystem::file_size(part) > 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(part)) << "the model download never began";
  ASSERT_EQ(queue->snapshot().running, std::optional<std::string>("s1"));

  EXPECT_EQ(queue->cancel_all(t.app()), 1u);
  // The run gives the worker back as soon as its transfer has seen the stop, long before the
  // file could have arrived.
  const auto freed_by = std::chrono::steady_clock::now() + 20s;
  while (queue->snapshot().running && std::chrono::steady_clock::now() < freed_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(queue->snapshot().running, std::nullopt);
  const auto size_after_cancel = std::filesystem::file_size(part);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(std::filesystem::file_size(part), size_after_cancel) << "the transfer went on";
  EXPECT_LT(size_after_cancel, model.size());
  EXPECT_FALSE(std::filesystem::exists(notes_model_path(t.app(), NotesModel::Lite)));
  std::size_t cancelled = 0;
  for (const auto& e : t.test().events().events()) cancelled += e.name == "notes-cancelled";
  EXPECT_EQ(cancelled, 1u);
}

}  // namespace
}  // namespace tess
