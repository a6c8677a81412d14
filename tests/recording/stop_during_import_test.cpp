// The recording controls as the window sends them while a slow import runs: the import is held
// at its last step (the moment it announces the stored note), and Stop and the elapsed time are
// answered meanwhile, so the recording ends when the clinician pressed Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/assembly.hpp"
#include "recording/recording_manager.hpp"
#include "sessions/sessions.hpp"
#include "support/audio_fixtures.hpp"
#include "support/fake_audio.hpp"
#include "support/records_app.hpp"

namespace tess::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::future<Answer> submit(AppHandle& app, const std::string& name, const Json& args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  app_dispatcher().submit(app, name, args.dump(), [answer](bool ok, Json value) {
    answer->set_value({ok, std::move(value)});
  });
  return future;
}

bool answered(std::future<Answer>& f, std::chrono::milliseconds limit = 10s) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(RecordingLane, StopAndElapsedAreAnsweredWhileASlowImportRuns) {
  RecordsApp records;
  AppHandle& app = records.test().app();
  records.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  auto audio = std::make_shared<FakeAudioBackend>();
  audio->add_device("mic-a", "Desk Microphone", 48000, 1);
  audio->set_default("mic-a");
  app.state().manage(std::make_shared<platform::AudioBackendState>(audio));
  auto manager = std::make_shared<RecordingManager>();
  app.state().manage(manager);

  ScratchDir outside;
  const auto note = outside / "note.txt";
  std::ofstream(note) << "Subjective: slept better this week.\nPlan: continue weekly sessions.\n";
  records.test().grant(DialogKind::Open, note);

  // The import stops at its last step until the test lets it go.
  std::promise<void> import_held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  records.test().events().set_hook([&, released](const RecordedEvent& e) {
    if (e.name != "session-imported") return;
    import_held.set_value();
    released.wait();
  });

  const auto before_start = Clock::now();
  auto started = submit(app, "cmd_start_recording",
                        {{"patientId", "p1"},
                         {"sessionType", "individual"},
                         {"numSpeakers", 2},
                         {"sessionSetting", "in-person"}});
  ASSERT_TRUE(answered(started));
  const Answer start = started.get();
  ASSERT_TRUE(start.ok) << start.value;
  const std::string id = start.value["session_id"];
  const auto format = audio->opened_format();
  ASSERT_TRUE(format.has_value());
  const auto block = tones(format->sample_rate, 0.01, {330.0}, 0.4f);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(audio->deliver(block));
  std::this_thread::sleep_for(1100ms);

  auto imported = submit(app, "cmd_import_ehr_note",
                         {{"patientId", "p1"}, {"filePath", note.string()}, {"recordedDate", "2026-12-01"}});
  ASSERT_EQ(import_held.get_future().wait_for(30s), std::future_status::ready);

  auto elapsed = submit(app, "cmd_get_recording_elapsed", Json::object());
  ASSERT_TRUE(answered(elapsed)) << "the elapsed time waited behind the import";
  EXPECT_GE(elapsed.get().value.get<int>(), 1);
  auto stopping = submit(app, "cmd_stop_recording", Json::object());
  ASSERT_TRUE(answered(stopping)) << "Stop waited behind the import";
  const auto after_stop = Clock::now();
  const Answer stop = stopping.get();
  ASSERT_TRUE(stop.ok) << stop.value;
  EXPECT_FALSE(is_recording(*manager));
  // Both were answered while the import was still held.
  EXPECT_EQ(imported.wait_for(0ms), std::future_status::timeout);

  // However long the import goes on, the recording was already stored with its own length.
  std::this_thread::sleep_for(1500ms);
  release.set_value();
  ASSERT_TRUE(answered(imported));
  EXPECT_TRUE(imported.get().ok);
  records.test().events().set_hook(nullptr);
  auto stored = load_session(records.db(), id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->duration_sec.has_value());
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(after_stop - before_start).count();
  EXPECT_GE(*(*stored)->duration_sec, 1);
  EXPECT_LE(*(*stored)->duration_sec, most);
  EXPECT_EQ(stop.value["session"]["duration_sec"], *(*stored)->duration_sec);
}

}  // namespace
}  // namespace tess::testing
