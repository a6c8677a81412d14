// A recording through the real commands over an in-process sound server: start, capture, pause,
// stop, the encrypted file on the session, and the ways a start or a stop can go wrong.
#include "recording/recording.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/assembly.hpp"
#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "peers/scripted_llama.hpp"
#include "recording/recording_manager.hpp"
#include "recording/session_recording.hpp"
#include "support/audio_fixtures.hpp"
#include "support/encrypted_audio.hpp"
#include "support/fake_audio.hpp"
#include "support/scoped_env.hpp"
#include "support/records_app.hpp"
#include "support/services_app.hpp"
#include "transcription/transcription.hpp"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

// Keeps only the nine permission bits. A failed stat marks the test as failed and gives 0, which
// matches no expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Collects what the streaming worker would get.
class CollectingTranscriber : public LiveTranscriber {
 public:
  // A fixed name is enough to let the streaming start without a model on the disk.
  std::expected<std::string, std::string> resolve_model(AppHandle&, AppDb&) override {
    return std::string("test-model");
  }
  void run_worker(AppHandle&, StreamingWorkerArgs args) override {
    // `recv` waits for the next chunk and gives nothing once the stream of chunks has ended, which
    // is what ends the loop.
    while (auto chunk = args.chunks.recv()) {
      // The lock is held around the push only, not while `recv` waits, so the test can take it in
      // `wait_closed` meanwhile.
      std::lock_guard<std::mutex> lock(mutex);
      chunks.push_back(std::move(*chunk));
    }
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    cv.notify_all();
  }
  // Gives false after five seconds instead of hanging. The predicate also covers a worker that
  // finished before the wait began, whose notification would otherwise be missed.
  bool wait_closed() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  // To be read without the lock only after `wait_closed` returned true, when the worker adds
  // nothing more.
  std::vector<AudioChunk> chunks;
  bool closed = false;
};

// The real commands over a fake sound server with two microphones. Their formats differ, so the
// rate of the opened stream tells which one a start chose: 48000 for the desk, 44100 for the
// headset.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
    audio = std::make_shared<FakeAudioBackend>();
    audio->add_device("mic-a", "Desk Microphone", 48000, 2);
    audio->add_device("mic-b", "Headset Microphone", 44100, 1);
    audio->set_default("mic-a");
    // The fixture keeps its own pointers to what the app state gets, so a test can drive the sound
    // server and look at the manager while the commands use the same objects.
    app().state().manage(std::make_shared<platform::AudioBackendState>(audio));
    app().state().manage(manager);
  }

  AppHandle& app() { return records.test().app(); }
  AppDb& db() { return records.db(); }
  Answer call(const std::string& name, Json args = Json::object()) {
    return records.call(name, std::move(args));
  }
  // Starts with valid arguments. Entries of `extra` replace those of the same name or are added,
  // so a case names only what it changes.
  Answer start(Json extra = Json::object()) {
    Json args = {{"patientId", "p1"},
                 {"sessionType", "individual"},
                 {"numSpeakers", 2},
                 {"sessionSetting", "in-person"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("cmd_start_recording", args);
  }
  // Delivers `seconds` of a tone in blocks of an odd size, as a server thread would.
  void feed(double seconds, std::size_t frames_per_block = 441, float amplitude = 0.4f) {
    const auto format = audio->opened_format();
    // There is a format only once a start has opened a stream, so feeding without one fails here.
    ASSERT_TRUE(format.has_value());
    const auto block =
        tones(format->sample_rate, static_cast<double>(frames_per_block) / format->sample_rate,
              std::vector<double>(format->channels, 330.0), amplitude);
    // Whole blocks only. At 48000 Hz one second gives 108 blocks of 441 frames, or 47,628 frames:
    // 0.992 s, which the tolerances in the tests allow for.
    const auto blocks = static_cast<std::size_t>(seconds * format->sample_rate / frames_per_block);
    // The blocks follow each other without waiting, so `feed(1.0)` brings a second of audio in far
    // less than a second. Tests that look at the clock have to sleep as well.
    for (std::size_t i = 0; i < blocks; ++i) ASSERT_TRUE(audio->deliver(block));
  }
  std::int64_t session_rows() {
    return records.value<std::int64_t>("SELECT COUNT(*) FROM sessions;").value_or(-1);
  }
  DecodedAudio decode(const fs::path& path) {
    auto key = load_encryption_key(records.data_dir());
    EXPECT_TRUE(key.has_value());
    auto decoded = decode_encrypted(path, *key);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
    return decoded ? *decoded : DecodedAudio{};
  }

  RecordsApp records;
  std::shared_ptr<FakeAudioBackend> audio;
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
};

TEST_F(RecordingTest, TheMainRoadGivesARecordedSessionWithAnEncryptedFileWithoutThePause) {
  using Clock = std::chrono::steady_clock;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The clock is read on both sides of each command. The instant the command itself acted on lies
  // in between, which gives bounds that do not depend on how fast the machine is.
  const auto before_start = Clock::now();
  Answer started = start();
  const auto after_start = Clock::now();
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["session_id"];
  // Compared as text, so a further key fails and the order of the keys counts too.
  EXPECT_EQ(
      started.value.dump(),
      Json({{"session_id", id}, {"patient_id", "p1"}, {"loopback", "not-telehealth"}}).dump());
  EXPECT_TRUE(is_recording(*manager));

  feed(1.0);
  // Real time has to pass for the clock, as the feed took almost none. 1.2 s makes at least one
  // whole second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto active = call("cmd_get_active_recording");
  ASSERT_TRUE(active.ok);
  EXPECT_EQ(active.value["session"]["id"], id);
  EXPECT_EQ(active.value["session"]["status"], "recording");
  EXPECT_EQ(active.value["paused"], false);
  auto elapsed = call("cmd_get_recording_elapsed");
  ASSERT_TRUE(elapsed.ok);
  EXPECT_GE(elapsed.value.get<int>(), 1);

  const auto before_pause = Clock::now();
  ASSERT_TRUE(call("cmd_pause_recording").ok);
  const auto after_pause = Clock::now();
  const auto at_pause = call("cmd_get_recording_elapsed").value;
  feed(1.0);  // blocks while paused reach nothing
  // Elapsed time is given in whole seconds, so the pause has to last longer than one of them for a
  // running clock to be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(call("cmd_get_recording_elapsed").value, at_pause);  // stands still while paused
  auto snapshot = call("cmd_get_activity_snapshot");
  ASSERT_TRUE(snapshot.ok);
  EXPECT_EQ(snapshot.value["recording"]["paused"], true);
  EXPECT_EQ(snapshot.value["transcribing"], Json::array());
  const auto before_resume = Clock::now();
  ASSERT_TRUE(call("cmd_resume_recording").ok);
  const auto after_resume = Clock::now();
  feed(1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto before_stop = Clock::now();
  Answer stopped = call("cmd_stop_recording");
  const auto after_stop = Clock::now();
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_FALSE(is_recording(*manager));
  const auto& session = stopped.value["session"];
  EXPECT_EQ(session["status"], "recorded");
  EXPECT_EQ(session["audio_path"], "recordings/" + id + ".m4a");
  // The unpaused time lies between these bounds; the 2 s pause is left out.
  const double least = secs(before_pause - after_start) + secs(before_stop - after_resume);
  const double most = secs(after_pause - before_start) + secs(after_stop - before_resume);
  const auto duration = session["duration_sec"].get<std::int64_t>();
  EXPECT_GE(duration, static_cast<std::int64_t>(least));
  EXPECT_LE(duration, static_cast<std::int64_t>(most));
  // The sleeps alone give a lower bound of about 1.2 + 0.5 = 1.7 s, stored as 1. With the pause
  // counted it would be 3.7 s, stored as 3, which this comparison refuses.
  EXPECT_LT(duration, static_cast<std::int64_t>(least + 2.0));
  EXPECT_EQ(session["sample_rate"], 48000);
  EXPECT_EQ(session["audio_layout"], "mono");
  EXPECT_EQ(stopped.value["write_errors"], 0);

  const auto file = records.data_dir() / "recordings" / (id + ".m4a");
  EXPECT_TRUE(is_encrypted_audio_file(file));
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const auto decoded = decode(file);
  EXPECT_EQ(decoded.channels, 1);
  EXPECT_EQ(decoded.sample_rate, 48000u);
  // Two seconds of unpaused blocks (AAC may pad the end by a frame).
  const double seconds = static_cast<double>(decoded.samples.size()) / 48000.0;
  // Two feeds of 108 blocks make 1.98 s. The feed during the pause would add another 0.99 s, far
  // outside the tolerance.
  EXPECT_NEAR(seconds, 2.0, 0.05);

  // With nothing active the two queries answer null, while a second stop is an error.
  EXPECT_EQ(call("cmd_get_recording_elapsed").value, nullptr);
  EXPECT_EQ(call("cmd_get_active_recording").value, nullptr);
  EXPECT_EQ(call("cmd_stop_recording").value, "No active recording");
}

// A microphone whose first block comes late (the sound server can take a second or two): the
// clock waits for it, so the stored duration is the audio the file holds, not the time the
// stream took to start.
TEST_F(RecordingTest, TheClockStartsWithTheFirstCapturedBlock) {
  Answer started = start();
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["session_id"];
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(call("cmd_get_recording_elapsed").value, 0) << "nothing captured yet";
  feed(1.0);
  // Puts the elapsed time just past one whole second and leaves a slow machine 0.9 s before it
  // would turn to two.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(call("cmd_get_recording_elapsed").value, 1);
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  const auto decoded = decode(records.data_dir() / "recordings" / (id + ".m4a"));
  const double audio_s = static_cast<double>(decoded.samples.size()) / 48000.0;
  EXPECT_NEAR(audio_s, 1.0, 0.05);
  const auto duration = stopped.value["session"]["duration_sec"].get<std::int64_t>();
  // Whole seconds of the audio: one, where the clock from the start command counted two.
  EXPECT_EQ(duration, 1) << audio_s;
}

TEST_F(RecordingTest, RefusalsComeBeforeAnyRowIsWritten) {
  struct Case {
    Json args;
    std::string error;
  };
  // The setting has to match in case and spelling. 4294967298 is 2^32 + 2: cut to 32 bits it would
  // turn into 2, an allowed number, so the range has to be checked on the wide value.
  const Case cases[] = {
      {{{"sessionSetting", "In-person"}}, "Invalid session setting: In-person"},
      {{{"sessionSetting", "in person"}}, "Invalid session setting: in person"},
      {{{"numSpeakers", 0}}, "The number of speakers must be between 1 and 20, not 0."},
      {{{"numSpeakers", 4294967298LL}},
       "The number of speakers must be between 1 and 20, not 4294967298."},
      {{{"numSpeakers", -3}}, "The number of speakers must be between 1 and 20, not -3."},
  };
  for (const auto& c : cases) {
    Answer a = start(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_EQ(session_rows(), 0);

  ASSERT_TRUE(start().ok);
  EXPECT_EQ(start().value, "A recording is already active. Stop it before starting a new one.");
  // The setting is checked before the active recording is, so this answer is about the setting
  // although a recording runs.
  EXPECT_EQ(start({{"sessionSetting", "Telehealth"}}).value, "Invalid session setting: Telehealth");
  // The single row belongs to the one start that went through.
  EXPECT_EQ(session_rows(), 1);

  EXPECT_EQ(call("cmd_resume_recording").value, "Not paused");
  ASSERT_TRUE(call("cmd_pause_recording").ok);
  EXPECT_EQ(call("cmd_pause_recording").value, "Already paused");
  EXPECT_EQ(start().value, "A recording is already active. Stop it before starting a new one.");
  ASSERT_TRUE(call("cmd_stop_recording").ok);  // a stop while paused is allowed
  EXPECT_EQ(call("cmd_pause_recording").value, "No active recording");
  EXPECT_EQ(call("cmd_resume_recording").value, "No active recording");
  // Abandoning with nothing active succeeds, unlike stop, pause and resume.
  EXPECT_TRUE(call("cmd_abandon_recording").ok);
}

// Times are a pair: a start or an end alone is ignored, and the row is made as if neither had
// been given (stamped with the clock, no explicit times).
TEST_F(RecordingTest, ALoneStartOrEndTimeIsIgnored) {
  struct Case {
    const char* what;
    Json times;
    std::optional<std::string> stored_start;
  };
  const Case cases[] = {
      {"start alone", {{"startedAt", "2026-03-05T14:30:00Z"}}, std::nullopt},
      {"end alone", {{"endedAt", "2026-03-05T15:20:00Z"}}, std::nullopt},
      {"both", {{"startedAt", "2026-03-05T14:30:00Z"}, {"endedAt", "2026-03-05T15:20:00Z"}},
       "2026-03-05 14:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer started = start(c.times);
    ASSERT_TRUE(started.ok) << started.value;
    const std::string id = started.value["session_id"];
    EXPECT_EQ(records.value<std::string>("SELECT started_at FROM sessions WHERE id = ?1;", id),
              c.stored_start);
    constexpr std::string_view kNoTimes =
        "SELECT ended_at IS NULL AND started_at IS NULL FROM sessions WHERE id = ?1;";
    // The query gives 1 only when both columns are null, so one comparison covers the start and
    // the end.
    EXPECT_EQ(records.value<std::int64_t>(kNoTimes, id), c.stored_start ? 0 : 1);
    if (!c.stored_start) {
      // Stamped with the clock: the recording time is today's, not the given one's.
      constexpr std::string_view kStampedNow =
          "SELECT recorded_at >= datetime('now', '-1 minute') FROM sessions WHERE id = ?1;";
      // SQLite compares these as text. That works because both sides have the same fixed-width
      // form in UTC; the minute leaves room for a slow run.
      EXPECT_EQ(records.value<std::int64_t>(kStampedNow, id), 1);
    }
    // Frees the manager for the next round. The row of each round stays, which is why the queries
    // look it up by id.
    ASSERT_TRUE(call("cmd_abandon_recording").ok);
  }
}

TEST_F(RecordingTest, AStartPreWarmsTheNotesModelAndARefusedOneDoesNot) {
  // A running notes server of our own (the stand-in, in this process) that the pre-warm finds.
  ScriptedLlama server({ScriptedReply{}});
  LlamaTuning tuning;
  // A fixed 16 GiB, so that whatever depends on the memory comes out alike on every machine.
  tuning.total_memory = [] { return std::uint64_t{16} << 30; };
  auto llama = std::make_shared<LlamaProcess>(default_llama_catalog(), tuning);
  llama->set_endpoint(static_cast<std::uint16_t>(server.port()), "", ::getpid());
  app().state().manage(llama);
  // The start reaches the notes server through the hook the assembly registers.
  app().state().manage(std::make_shared<RecordingStartHook>(recording_start_hook()));
  CapturedLog log;
  const std::string warmed = "Notes model pre-warmed at record start (first note will be warm)";
  // Counts the lines and does not merely look for one, so that a second pre-warm for the same
  // start would show.
  const auto warm_lines = [&] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(warmed); at != std::string::npos; at = text.find(warmed, at + 1)) ++n;
    return n;
  };
  // The line can come after the start has answered, so it is polled for, 500 times 10 ms at most.
  // The count is returned so that a failure shows the number reached.
  const auto wait_warm_lines = [&](std::size_t n) {
    for (int i = 0; i < 500 && warm_lines() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return warm_lines();
  };

  // The refused start comes first, while the log has no such line yet; a pre-warm from it would
  // add to the counts below.
  EXPECT_FALSE(start({{"sessionSetting", "In-person"}}).ok);
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(wait_warm_lines(1), 1u);
  EXPECT_EQ(start().value, "A recording is already active. Stop it before starting a new one.");
  ASSERT_TRUE(call("cmd_abandon_recording").ok);
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(wait_warm_lines(2), 2u);
  // The wait above ends as soon as there are two lines. This gives a third one, from a start that
  // was refused, the time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(warm_lines(), 2u) << "one pre-warm for each start that went through";
  ASSERT_TRUE(call("cmd_abandon_recording").ok);
}

TEST_F(RecordingTest, AMicrophoneThatFailsLeavesTheRowAndAnIdleManager) {
  // The failure comes at the opening of the stream, after the session row has been made.
  audio->fail_open("Access denied");
  Answer failed = start();
  ASSERT_FALSE(failed.ok);
  // Searching backwards from position 0 can match only at the start. The prefix is fixed; what
  // follows it may vary and is shown if the check fails.
  EXPECT_EQ(failed.value.get<std::string>().rfind("Failed to open microphone: Access denied. ", 0),
            0u)
      << failed.value;
  EXPECT_FALSE(is_recording(*manager));
  // The row stays, without an audio path. It is the manager that has to be idle again, or the next
  // start would be refused as already active.
  EXPECT_EQ(records.value<std::string>("SELECT status FROM sessions;"), "recording");
  EXPECT_FALSE(records.value<std::string>("SELECT audio_path FROM sessions;").has_value());
  audio->fail_open(std::nullopt);
  EXPECT_TRUE(start().ok);

  ASSERT_TRUE(call("cmd_abandon_recording").ok);
  // Both microphones are still present, but with no default and no stored choice neither of them
  // is picked.
  audio->set_default(std::nullopt);
  EXPECT_EQ(start().value, "No microphone found. Connect a microphone and try again.");
}

TEST_F(RecordingTest, DevicesAreListedAndTheStoredOneIsUsedWhilePresent) {
  audio->add_device("mic-a2", "Desk Microphone", 16000, 1);  // same name as the default
  audio->add_device_without_format("mic-x", "Broken Microphone");
  auto listed = call("cmd_list_audio_devices");
  ASSERT_TRUE(listed.ok);
  // The default mark goes by name, so both desk microphones carry it although only `mic-a` is the
  // default. The device without a format is left out, and the text also fixes the order of the
  // keys.
  EXPECT_EQ(listed.value.dump(), R"([{"name":"Desk Microphone","is_default":true},)"
                                 R"({"name":"Headset Microphone","is_default":false},)"
                                 R"({"name":"Desk Microphone","is_default":true}])");

  EXPECT_EQ(call("cmd_get_audio_device").value, nullptr);
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "Headset Microphone"}}).ok);
  EXPECT_EQ(call("cmd_get_audio_device").value, "Headset Microphone");
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(audio->opened_format()->sample_rate, 44100u);  // the headset
  ASSERT_TRUE(call("cmd_abandon_recording").ok);

  // A name that differs in letter case is another device: the default is used.
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "headset microphone"}}).ok);
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(audio->opened_format()->sample_rate, 48000u);
  ASSERT_TRUE(call("cmd_abandon_recording").ok);

  // The stored device unplugged: the default, and the setting stays.
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "Headset Microphone"}}).ok);
  // The name stays in the settings while its device is gone, so the choice holds again if the
  // microphone comes back.
  audio->remove_device("mic-b");
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(audio->opened_format()->sample_rate, 48000u);
  ASSERT_TRUE(call("cmd_abandon_recording").ok);
  EXPECT_EQ(call("cmd_get_audio_device").value, "Headset Microphone");

  // Without a name the stored choice is cleared; the missing argument is not refused.
  ASSERT_TRUE(call("cmd_set_audio_device").ok);
  EXPECT_EQ(call("cmd_get_audio_device").value, nullptr);

  audio->fail_enumeration("Connection refused");
  EXPECT_EQ(call("cmd_list_audio_devices").value,
            "Cannot enumerate audio devices: Connection refused");
  // A stored name has to be looked up in the list of devices, so a start fails with the same text
  // as the listing.
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "Desk Microphone"}}).ok);
  EXPECT_EQ(start().value, "Cannot enumerate audio devices: Connection refused");
}

TEST_F(RecordingTest, ADeviceThatGoesAwayIsLoggedAndTheStopKeepsWhatWasRecorded) {
  CapturedLog log;
  Answer started = start();
  ASSERT_TRUE(started.ok);
  feed(1.5);
  audio->remove_device("mic-a");
  EXPECT_FALSE(audio->streaming());
  // The log is read without waiting, so the error has to be reported by the time `remove_device`
  // returns.
  EXPECT_NE(log.text().find("Audio capture error: Entity killed"), std::string::npos);
  EXPECT_TRUE(is_recording(*manager));  // the recording goes on until the clinician stops

  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(stopped.value["session"]["status"], "recorded");
  const auto decoded =
      decode(records.data_dir() / stopped.value["session"]["audio_path"].get<std::string>());
  // What came before the device went away is all there: 163 blocks of 441 frames are 1.498 s.
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()) / 48000.0, 1.5, 0.05);
}

TEST_F(RecordingTest, NoFileTheRecordingWritesEverHoldsPlainAudio) {
  // The system's temporary folder is one of this test's own, so that it can be searched whole.
  testing::ScratchDir temp;
  // Set before the start, so that a temporary file of the recording would land in the folder
  // searched below.
  testing::EnvOverride tmpdir("TMPDIR", temp.path().c_str());
  Answer started = start();
  ASSERT_TRUE(started.ok) << started.value;
  const auto fed = tones(48000, 1.0, {330.0, 330.0}, 0.4f);
  // The markers come from a tone of the same rate, pitch and level as `feed` sends, so they look
  // like what plain samples of this recording would leave in a file.
  const auto markers = testing::plain_markers(testing::channel(fed, 2, 0));
  const std::vector<fs::path> folders = {records.data_dir(), temp.path(),
                                         fs::temp_directory_path()};
  const auto file =
      records.data_dir() / "recordings" / (started.value["session_id"].get<std::string>() + ".m4a");
  // Searched after each second while the recording runs, since a plain file might exist for a
  // short time only and be gone by the stop.
  for (int second = 0; second < 4; ++second) {
    SCOPED_TRACE(second);
    feed(1.0);
    EXPECT_EQ(testing::files_with_plain_audio(folders, markers), std::vector<std::string>{});
    EXPECT_TRUE(is_encrypted_audio_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // Three whole seconds are sealed on the disk while the fourth is still being recorded.
  auto key = load_encryption_key(records.data_dir());
  ASSERT_TRUE(key.has_value());
  // The capture writer seals behind the callback: it is given a moment to catch up.
  auto so_far = testing::decode_encrypted(file, *key);
  // Waits about five seconds at most and decodes the growing file anew each time. 3 * 48000 - 4800
  // is 139,200 samples, the 2.9 s checked after the loop.
  for (int i = 0; i < 100 && (!so_far || so_far->samples.size() < 3 * 48000 - 4800); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    so_far = testing::decode_encrypted(file, *key);
  }
  ASSERT_TRUE(so_far.has_value()) << so_far.error();
  EXPECT_GE(static_cast<double>(so_far->samples.size()) / 48000.0, 2.9);

  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(testing::files_with_plain_audio(folders, markers), std::vector<std::string>{});
  // Decoding alone does not show that a file was closed, as the loop above decoded one still being
  // written. `integrity.complete` is what tells the finished file from the open one.
  auto opened = open_encrypted_audio(file, *key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->integrity.complete) << opened->integrity.problem;
  EXPECT_NEAR(static_cast<double>(decode(file).samples.size()) / 48000.0, 4.0, 0.05);
}

TEST_F(RecordingTest, WithoutTheKeyNoRecordingStartsAndNoRowIsWritten) {
  CapturedLog log;
  const auto key_file = records.data_dir() / ".dbkey";
  fs::rename(key_file, records.data_dir() / ".dbkey.away");
  Answer started = start();
  ASSERT_FALSE(started.ok);
  EXPECT_TRUE(started.value.get<std::string>().starts_with(
      "Could not read encryption key for audio: "))
      << started.value;
  EXPECT_FALSE(is_recording(*manager));
  EXPECT_FALSE(audio->streaming());
  // The key is needed before the row is written, so nothing has to be taken back. A microphone
  // that fails to open, by contrast, leaves its row.
  EXPECT_EQ(session_rows(), 0);
  // The folder may or may not have been made; only a file in it counts. `exists` has to come
  // first, because `is_empty` throws on a missing folder.
  EXPECT_FALSE(fs::exists(records.data_dir() / "recordings") &&
               !fs::is_empty(records.data_dir() / "recordings"));
  EXPECT_NE(log.text().find("Could not read encryption key for audio"), std::string::npos);
}

TEST_F(RecordingTest, APlainRecordingAnOlderVersionLeftIsEncryptedAtTheNextStart) {
  Answer started = start();
  ASSERT_TRUE(started.ok);
  feed(0.5);
  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  const auto file = records.data_dir() / stopped.value["session"]["audio_path"].get<std::string>();
  // What an older version left: the same recording, plain.
  auto key = load_encryption_key(records.data_dir());
  ASSERT_TRUE(key.has_value());
  auto plain = decrypt_audio_bytes(file, *key);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Overwrites the file under its own name, so the path in the session row still leads to it, now
  // with plain content.
  testing::write_bytes(file, std::string(plain->begin(), plain->end()));
  ASSERT_FALSE(is_encrypted_audio_file(file));

  auto sealed = encrypt_plain_recordings(db(), records.data_dir());
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(*sealed, 1u);
  EXPECT_TRUE(is_encrypted_audio_file(file));
  // A second run finds nothing left to encrypt, so it can be repeated at every start without
  // encrypting a file twice.
  EXPECT_EQ(*encrypt_plain_recordings(db(), records.data_dir()), 0u);
  EXPECT_NEAR(static_cast<double>(decode(file).samples.size()) / 48000.0, 0.5, 0.05);
}

TEST_F(RecordingTest, LiveChunksReachTheWorkerAndTheStopSendsTheFinalOne) {
  auto transcriber = std::make_shared<CollectingTranscriber>();
  app().state().manage(std::make_shared<LiveTranscriberState>(transcriber));
  // Both objects have to be in the app state before the start: one supplies the worker, the other
  // is the function that sets the streaming going.
  app().state().manage(std::make_shared<LiveTranscriptionStart>(
      LiveTranscriptionStart{start_streaming_transcription}));
  // With one channel a frame is a single sample, so the samples in the chunks can be counted
  // straight from the blocks fed.
  audio->add_device("mic-16k", "Small Microphone", 16000, 1);
  ASSERT_TRUE(call("cmd_set_audio_device", {{"name", "Small Microphone"}}).ok);
  Answer started = start();
  ASSERT_TRUE(started.ok) << started.value;
  const std::string id = started.value["session_id"];

  feed(10.5, 320);
  feed(0.6, 320, 0.0f);  // a pause in speech: the flusher cuts here
  // The feeds take almost no real time. The sleep lets the flusher look at the audio while the
  // silence is still the last thing in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  feed(2.0, 320);

  Answer stopped = call("cmd_stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  // The last chunk may still be on its way when the stop returns, so the chunks are looked at only
  // after the worker has seen the end.
  ASSERT_TRUE(transcriber->wait_closed());
  const auto& chunks = transcriber->chunks;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].is_final);
  EXPECT_EQ(chunks[0].channel, StreamChannel::Mix);
  EXPECT_EQ(chunks[0].sample_rate, 16000u);
  EXPECT_EQ(chunks[0].session_id, id);
  EXPECT_TRUE(chunks[1].is_final);
  EXPECT_EQ(chunks[1].chunk_index, 1u);
  // The second chunk starts at the sample where the first one ended: no gap and no overlap. The
  // total below is 655 blocks of 320, or 209,600 samples.
  EXPECT_EQ(chunks[1].start_sample, chunks[0].samples.size());
  // Every captured sample is in exactly one chunk.
  EXPECT_EQ(chunks[0].samples.size() + chunks[1].samples.size(), (525u + 30u + 100u) * 320u);
}

TEST_F(RecordingTest, AbandoningLeavesTheRowForTheSweepAndTheFileSealedButOpen) {
  Answer started = start();
  ASSERT_TRUE(started.ok);
  feed(0.3);
  ASSERT_TRUE(call("cmd_abandon_recording").ok);
  EXPECT_FALSE(is_recording(*manager));
  EXPECT_FALSE(audio->streaming());
  // An abandoned session keeps the status it had while it ran, and with it the mark that its
  // recording was not finished.
  EXPECT_EQ(records.value<std::string>("SELECT status FROM sessions;"), "recording");
  const auto file =
      records.data_dir() / "recordings" / (started.value["session_id"].get<std::string>() + ".m4a");
  EXPECT_TRUE(is_encrypted_audio_file(file));
  auto key = load_encryption_key(records.data_dir());
  ASSERT_TRUE(key.has_value());
  // A file that was not closed still opens without an error; that its end is missing is told by
  // `integrity`.
  auto opened = open_encrypted_audio(file, *key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->integrity.complete) << "the sweep closes it";
  // With nothing being recorded, asking to abandon one session's recording finds nothing and is no
  // error.
  EXPECT_EQ(abandon_recording_for_session(*manager, "nobody"), std::nullopt);
}

TEST(RelativeAudioPath, TheAppDataFolderIsTakenOffWhateverItsSpelling) {
  struct Case {
    const char* audio;
    const char* app_data;
    std::optional<std::string> stored;
  };
  // Paths are compared by their parts and not as text: `/home/u/data` is the beginning of
  // `/home/u/database/...` as text, but not a folder above it. Doubled or trailing slashes and `.`
  // parts make no difference. The folder itself, or a path above it, gives nothing.
  const Case cases[] = {
      {"/home/u/data/recordings/s1.m4a", "/home/u/data", "recordings/s1.m4a"},
      {"/home/u/data/recordings/s1.m4a", "/home/u/data/", "recordings/s1.m4a"},
      {"/home/u/data/recordings/s1.m4a", "/home/u/data//", "recordings/s1.m4a"},
      {"/home/u/data/./recordings/s1.wav", "/home/u/./data/", "recordings/s1.wav"},
      {"/home/u/data/s1.m4a", "/home/u/data/", "s1.m4a"},
      {"/home/u/other/recordings/s1.m4a", "/home/u/data/", std::nullopt},
      {"/home/u/database/recordings/s1.m4a", "/home/u/data", std::nullopt},
      {"/home/u/data", "/home/u/data/", std::nullopt},
      {"/home/u", "/home/u/data", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.audio) + " in " + c.app_data);
    EXPECT_EQ(relative_audio_path(c.audio, c.app_data), c.stored);
  }
}

TEST(RecordingClock, ElapsedTimeLeavesPausesOutAndNeverGoesBelowZero) {
  RecordingManager manager;
  {
    // The braces release the slot's lock before the calls below, which look at the same recording.
    auto slot = manager.active.lock();
    auto rec = std::make_unique<ActiveRecording>();
    // Started 85 s ago and paused for the last 20 s, which leaves 65 s of recording. The clocks
    // are set back, so the test needs no sleeping.
    rec->started_at = MonoClock::now() - std::chrono::seconds(85);
    **rec->pause_started_at.lock() = MonoClock::now() - std::chrono::seconds(20);
    rec->paused->store(true);
    **slot = std::move(rec);
  }
  // The result is an expected that holds an optional: the outer `*` is for success, the inner one
  // for there being an active recording.
  EXPECT_EQ(**recording_elapsed_secs(manager), 65u);
  ASSERT_TRUE(resume_recording(manager).has_value());
  // The resume moves the 20 s of the running pause into the total of past pauses, so the elapsed
  // time does not jump.
  EXPECT_EQ(**recording_elapsed_secs(manager), 65u);
  {
    auto slot = manager.active.lock();
    **(**slot)->paused_total.lock() = std::chrono::seconds(200);
  }
  // 200 s of pauses against 85 s since the start would give a negative time, and as an unsigned
  // number a huge one; the result stops at 0.
  EXPECT_EQ(**recording_elapsed_secs(manager), 0u);
}

// The layout is split only when the second channel was active, did not die, delivered audio and
// was not lost on the way. In the other cases it is mono.
TEST(AudioLayout, TheFarEndDecidesBetweenSplitAndMono) {
  CapturedLog log;
  ::unsetenv("TESSARINE_FAR_END_LOST_MINUTES");
  // A low rate keeps the counters readable: they are in samples, so 1200 s is 120,000.
  const std::uint32_t rate = 100;
  auto activity = [&](std::uint64_t total_s, std::optional<std::uint64_t> heard_s,
                      std::uint64_t voiced_after_s) {
    auto a = std::make_unique<CaptureActivity>(rate);
    a->mic_samples = total_s * rate;
    // Both counters of voiced samples start from 1000, so that only their difference counts: with
    // 120 s of speech the second is 13,000, and 12,000 samples came after the far end was last
    // heard.
    a->voiced_at_far_end_heard = 1000;
    a->mic_voiced_samples = 1000 + voiced_after_s * rate;
    // Left at its default for a far end that was not heard at all, which is not the same as heard
    // at second 0.
    if (heard_s) a->far_end_heard_at = *heard_s * rate;
    return a;
  };
  struct Case {
    const char* what;
    bool active, died, delivered;
    std::uint64_t total, voiced_after;
    std::optional<std::uint64_t> heard;
    std::string layout;
    // Set only for a loss, and then it is the time the far end was last heard, 300 s here, not the
    // time at which the gap became too long.
    std::optional<std::uint64_t> lost_at;
  };
  // The gap is the total less the time last heard. 1200 - 300 = 900 s is over the threshold, while
  // 900 - 300 = 600 s equals it and is not a loss. Speech after the last sound is needed too: 120
  // s is enough, 20 s is not. A far end that delivered only silence stays split.
  const Case cases[] = {
      {"one channel", false, false, true, 1200, 120, 300, "mono", std::nullopt},
      {"delivered", true, false, true, 1200, 120, 1100, "split", std::nullopt},
      {"never delivered", true, false, false, 100, 0, std::nullopt, "mono", std::nullopt},
      {"died", true, true, true, 100, 0, 50, "mono", std::nullopt},
      {"lost", true, false, true, 1200, 120, 300, "mono", 300},
      {"too little speech after", true, false, true, 1200, 20, 300, "split", std::nullopt},
      {"gap equal to threshold", true, false, true, 900, 120, 300, "split", std::nullopt},
      {"silent but delivered", true, false, true, 1200, 120, std::nullopt, "split", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = activity(c.total, c.heard, c.voiced_after);
    auto d = decide_audio_layout(c.active, c.died, c.delivered, *a);
    EXPECT_EQ(d.layout, c.layout) << c.what;
    EXPECT_EQ(d.far_end_lost_at_sec, c.lost_at) << c.what;
  }
  const auto text = log.text();
  // 300 s and 1200 s, written as minutes and seconds.
  EXPECT_NE(
      text.find("Far end lost: last client audio at 05:00 of 20:00; 0 rebinds during the gap"),
      std::string::npos);
  EXPECT_NE(text.find("TESS-332"), std::string::npos);
  EXPECT_NE(text.find("TESS-319"), std::string::npos);
  EXPECT_NE(text.find("TESS-547"), std::string::npos);
}

}  // namespace
}  // namespace tess::testing
