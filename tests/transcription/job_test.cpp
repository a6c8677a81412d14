// The transcription job against the real engine: an encrypted recording transcribed on request,
// jobs queueing behind one another, the refinement pass over a split recording, the start checks.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "sessions/sessions.hpp"
#include "support/live_session.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"
#include "support/speech_model.hpp"
#include "transcription/transcription.hpp"
#include "util/fd.hpp"
#include "support/engines.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kTinyModel;
// Starts transcription jobs through the app's commands and checks what they leave behind: events,
// session rows and files. A command only starts a job, which then works in the background, so the
// tests wait until the session has left the set of transcribing ids before they read results. Jobs
// take turns on one lock, which the queueing tests rely on. Transcripts are compared with this
// text by word error rate, because a small model on synthetic speech is not word-perfect.
const std::string kSpoken =
    "We talked about the new job and the long commute, and you said the train in the morning "
    "is the hardest part of the day.";

class TranscriptionJobs : public ::testing::Test {
 protected:
  // The commands are registered before any test calls them, the setting names the installed model,
  // and the sessions inserted below belong to patient p1.
  TranscriptionJobs() {
    register_transcription(s_.app());
    s_.set("whisper_model", testing::install_speech_model(s_.app(), kTinyModel));
    exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");
  }
  // Matters when a failed ASSERT leaves a test early, before its own wait; the limit keeps a stuck
  // job from hanging the whole run.
  ~TranscriptionJobs() override {
    // A job thread still running would outlive the application it works for.
    const auto until = std::chrono::steady_clock::now() + 3min;
    while (!transcribing_session_ids(s_.app()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
  }

  // Synthesized on first use and kept for the rest of the test; an empty vector means not made
  // yet.
  const std::vector<float>& speech() {
    if (speech_.empty()) speech_ = testing::espeak_speech(dir_.path(), kSpoken, {"-v", "en-us"});
    return speech_;
  }

  // A recording in `recordings`, encrypted with the data key as every stopped recording is.
  void add_session(const std::string& id, const std::string& status, const std::string& layout,
                   const std::string& wav_bytes, const std::string& transcript = "") {
    const fs::path folder = s_.t().data_dir() / "recordings";
    fs::create_directories(folder);
    const fs::path path = folder / (id + ".wav");
    // The WAV is first written plain, then encrypted under the same path; the row is inserted
    // last, when the file it names is ready. The stored path is relative to the data folder.
    ASSERT_TRUE(write_file_bytes(path, wav_bytes).has_value());
    auto key = load_encryption_key(s_.t().data_dir());
    ASSERT_TRUE(key.has_value()) << key.error();
    ASSERT_TRUE(encrypt_audio_file(path, *key).has_value());
    ASSERT_TRUE(is_encrypted_audio_file(path));
    exec(
        "INSERT INTO sessions (id, patient_id, status, audio_path, audio_layout, transcript) "
        "VALUES (?1, 'p1', ?2, ?3, ?4, ?5)",
        id, status, "recordings/" + id + ".wav", layout, transcript);
  }

  // Returns copies in the order the events were sent, so an index into the result is a position in
  // time.
  std::vector<Json> events(const std::string& name, const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : s_.t().events().events()) {
      if (e.name == name && e.payload.contains("session_id") && e.payload["session_id"] == id)
        out.push_back(e.payload);
      // This event carries the whole session, so its id sits one level deeper than the session_id
      // of the others.
      if (e.name == name && e.name == "transcription-done" && e.payload["session"]["id"] == id)
        out.push_back(e.payload);
    }
    return out;
  }

  // Waits for the job of `id` to end (it leaves the set of transcribing sessions).
  void wait_job(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 3min;
    while (std::chrono::steady_clock::now() < until) {
      const auto ids = transcribing_session_ids(s_.app());
      // A job waiting for its turn is still in the set, so this waits through the queue as well.
      // An id that was never started returns at once, so call it only after the command has
      // succeeded.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job of " << id << " did not end";
  }

  Session session(const std::string& id) {
    auto loaded = load_session(s_.db(), id);
    EXPECT_TRUE(loaded && *loaded);
    // The outer test covers a failed load, the inner one a missing row. Either way the test gets
    // an empty Session, whose fields then fail the comparisons, and nothing empty is dereferenced.
    return loaded && *loaded ? **loaded : Session{};
  }

  // A failed ASSERT returns from this helper only, not from the test that called it; the same
  // holds for add_session().
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto done = s_.db().with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }

  std::string mono_wav() { return testing::float_wav(speech()); }
  // The speech on the microphone lane, silence on the far end.
  std::string split_wav() {
    // The silent lane is as long as the speech, so both lanes cover the same time.
    return testing::split_wav_bytes(speech(), std::vector<float>(speech().size(), 0.0f), 16000);
  }

  testing::ServicesApp s_;
  testing::ScratchDir dir_;
  std::vector<float> speech_;
};

TEST_F(TranscriptionJobs, AnEncryptedRecordingIsTranscribedWithProgressAndNoPlainCopyLeft) {
  add_session("j1", "recorded", "mono", mono_wav());
  auto answer = s_.call("cmd_transcribe_session", {{"sessionId", "j1"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Success carries no value: the transcript comes later, through the events and the session row.
  EXPECT_EQ(answer.value, nullptr);
  wait_job("j1");

  const auto started = events("transcription-started", "j1");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["message"], "Transcribing…");
  const auto progress = events("transcription-progress", "j1");
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(progress.empty());
  // Only neighbours are compared: 10, 10 fails, while 10, 20, 10 would pass.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_NE(progress[i]["percent"], progress[i - 1]["percent"]) << "repeats are not sent";
  }
  EXPECT_FALSE(events("transcription-segment", "j1").empty());
  ASSERT_EQ(events("transcription-done", "j1").size(), 1u);
  EXPECT_TRUE(events("transcription-error", "j1").empty());

  const Session done = session("j1");
  EXPECT_EQ(done.status, "transcribed");
  ASSERT_TRUE(done.transcript.has_value());
  // The text has 25 words, so a rate of 0.3 lets up to seven word errors through.
  EXPECT_LE(testing::word_error_rate(kSpoken, *done.transcript), 0.3) << *done.transcript;
  std::error_code ec;
  const fs::path copies = decrypted_copy_folder();
  EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies, ec)) << copies;
}

TEST_F(TranscriptionJobs, ASealedRecordingIsTranscribedWithoutAnyFileInATemporaryFolder) {
  // The system's temporary folder is this test's own, watched for the whole job.
  const fs::path temp = dir_.path() / "tmp";
  // These folders are created ahead because inotify can only watch a folder that exists, and
  // creating them later would itself count as an event.
  fs::create_directories(temp);
  testing::EnvOverride tmpdir("TMPDIR", temp.c_str());
  fs::create_directories(decrypted_copy_folder());
  const fs::path folder = s_.t().data_dir() / "recordings";
  fs::create_directories(folder);
  const auto samples = speech();  // made before the watch: the speech synthesizer writes files
  {
    auto key = load_encryption_key(s_.t().data_dir());
    ASSERT_TRUE(key.has_value()) << key.error();
    // The key goes to the sinks the writer writes through, so unlike in add_session() there is no
    // plain file to encrypt afterwards.
    auto writer =
        AudioFileWriter::create(folder / "sealed1.m4a", 16000, 1, sealed_audio_sinks(*key));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // Blocks of 160 samples are 10 ms at 16 kHz. The last one may be shorter: 16100 samples make
    // 100 full blocks and one of 100.
    for (std::size_t i = 0; i < samples.size(); i += 160) {
      const auto n = std::min<std::size_t>(160, samples.size() - i);
      ASSERT_TRUE(writer->write(std::span(samples).subspan(i, n)).has_value());
    }
    // Has to finish before the watch starts, or the recording's own files would be reported.
    ASSERT_TRUE(std::move(*writer).finalize().has_value());
  }
  exec(
      "INSERT INTO sessions (id, patient_id, status, audio_path, audio_layout) "
      "VALUES ('sealed1', 'p1', 'recorded', 'recordings/sealed1.m4a', 'mono')");

  // Non-blocking, so the read loop below ends when the queue is empty; a blocking read would hang
  // on the very result the test hopes for.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(static_cast<bool>(watch));
  for (const fs::path& watched : {temp, decrypted_copy_folder(), folder}) {
    // Catches files created in a folder as well as files renamed into it. Subfolders are not
    // covered, which is why the copy folder has its own watch.
    ASSERT_GE(::inotify_add_watch(watch.get(), watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ASSERT_TRUE(s_.call("cmd_transcribe_session", {{"sessionId", "sealed1"}}).ok);
  wait_job("sealed1");
  std::vector<std::string> created;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // A notice without a name, such as a queue overflow, is recorded too, so lost events can't
      // pass for an empty list.
      created.push_back(e->len > 0 ? e->name : "?");
      // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes further
      // on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  EXPECT_EQ(created, std::vector<std::string>{});
  const Session done = session("sealed1");
  EXPECT_EQ(done.status, "transcribed");
  ASSERT_TRUE(done.transcript.has_value());
  EXPECT_LE(testing::word_error_rate(kSpoken, *done.transcript), 0.3) << *done.transcript;
}

TEST_F(TranscriptionJobs, ASecondSessionWaitsForTheFirstAndADuplicateIsRefused) {
  add_session("q1", "recorded", "mono", mono_wav());
  add_session("q2", "recorded", "mono", mono_wav());
  ASSERT_TRUE(s_.call("cmd_transcribe_session", {{"sessionId", "q1"}}).ok);
  // Sent straight after the first call, while q1 is still in the set.
  auto duplicate = s_.call("cmd_transcribe_session", {{"sessionId", "q1"}});
  EXPECT_FALSE(duplicate.ok);
  EXPECT_EQ(duplicate.value, "This session is already transcribing or waiting to transcribe.");
  ASSERT_TRUE(s_.call("cmd_transcribe_session", {{"sessionId", "q2"}}).ok);
  const auto ids = transcribing_session_ids(s_.app());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"q1", "q2"}));
  wait_job("q1");
  wait_job("q2");
  EXPECT_EQ(events("transcription-started", "q1").size(), 2u) << "the refused call emits it too";
  // Which of the two takes the lock first is not fixed; the other one waits.
  const auto waited_1 = events("transcription-status", "q1");
  const auto waited_2 = events("transcription-status", "q2");
  // Exactly one list may be empty: both empty would mean that the jobs ran side by side, both
  // filled that each had waited.
  ASSERT_NE(waited_1.empty(), waited_2.empty());
  const auto& waiting = waited_1.empty() ? waited_2 : waited_1;
  EXPECT_EQ(waiting[0]["message"], "Waiting for another transcription to finish…");
  EXPECT_EQ(session("q1").status, "transcribed");
  EXPECT_EQ(session("q2").status, "transcribed");
}

TEST_F(TranscriptionJobs, AWaitingJobSaysSoEveryTwoSecondsUntilItsTurn) {
  add_session("w1", "recorded", "mono", mono_wav());
  // Another job holds the lock for the first few seconds.
  auto* lock = s_.app().state().get<TranscriptionJobLock>();
  ASSERT_NE(lock, nullptr);
  // Taken before the command is sent, so the job is sure to find it held. A default stop token can
  // never request a stop.
  ASSERT_TRUE(lock->acquire(std::stop_token(), [] {}));
  ASSERT_TRUE(s_.call("cmd_transcribe_session", {{"sessionId", "w1"}}).ok);
  // Said as soon as the job finds the lock taken, then again at 2 s and 4 s.
  const auto until = std::chrono::steady_clock::now() + 1min;
  // Waits for the first message, so that the sleep below is measured from there and not from a
  // slow job start.
  while (events("transcription-status", "w1").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  // From the first message, 5.5 s takes in those at 0, 2 and 4 s but not the one at 6 s; the upper
  // bound of 4 leaves room for a late wake-up.
  std::this_thread::sleep_for(5500ms);
  const auto waited = events("transcription-status", "w1");
  // Released after the copy is taken, so later messages don't count, and before the checks, so a
  // failed ASSERT can't leave the job waiting for a lock nobody frees.
  lock->release();
  wait_job("w1");
  ASSERT_GE(waited.size(), 3u);
  EXPECT_LE(waited.size(), 4u);
  for (const auto& w : waited) {
    EXPECT_EQ(w["message"], "Waiting for another transcription to finish…");
  }
  EXPECT_EQ(session("w1").status, "transcribed") << "the job runs once the lock is free";
}

TEST_F(TranscriptionJobs, TheStartChecksAnswerTheirTexts) {
  add_session("t1", "transcribed", "mono", mono_wav(), "hello");
  // Has no audio path, which is what the missing-audio check needs.
  exec("INSERT INTO sessions (id, patient_id, status) VALUES ('t2', 'p1', 'recorded')");
  // A split recording imported but not yet transcribed has no live transcript to refine.
  add_session("t3", "recorded", "split", split_wav());
  struct Case {
    const char* command;
    const char* id;
    std::string error;
  };
  // Each refusal names the status or layout it found. Session t1 fails refinement by its layout
  // although its status fits, and t3 fails by its status although its layout fits.
  const Case cases[] = {
      {"cmd_transcribe_session", "t1", "Session is 'transcribed', not 'recorded'."},
      {"cmd_retranscribe_split_session", "t1",
       "Refinement pass needs a transcribed split session (status 'transcribed', layout 'mono')"},
      {"cmd_retranscribe_split_session", "t3",
       "Refinement pass needs a transcribed split session (status 'recorded', layout 'split')"},
      {"cmd_retranscribe_split_session", "nope", "Session not found"},
      {"cmd_transcribe_session", "t2", "Session has no audio file"},
      {"cmd_transcribe_session", "nope", "Session not found"},
      {"cmd_transcribe_and_generate", "t1", "Session is 'transcribed', not 'recorded'."},
  };
  for (const auto& c : cases) {
    auto answer = s_.call(c.command, {{"sessionId", c.id}});
    EXPECT_FALSE(answer.ok) << c.command << " " << c.id;
    EXPECT_EQ(answer.value, c.error) << c.command << " " << c.id;
  }
  // The failed start leaves nothing waiting for a note.
  auto* notes = s_.app().state().get<AutoNoteAfterTranscribe>();
  EXPECT_TRUE((*notes->ids.lock())->empty());
}

TEST_F(TranscriptionJobs, TranscribeAndGenerateHandsTheStoredTranscriptToNoteGeneration) {
  auto* notes = s_.app().state().get<AutoNoteAfterTranscribe>();
  std::mutex mutex;
  std::vector<std::string> queued;
  // Replaces the hook before the command is sent. It may be called from the job's thread, hence
  // the mutex, and it refers to locals of this test, so they must outlive the job.
  notes->queue_auto_note = [&](AppHandle&, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    queued.push_back(id);
  };
  add_session("n1", "recorded", "mono", mono_wav());
  ASSERT_TRUE(s_.call("cmd_transcribe_and_generate", {{"sessionId", "n1"}}).ok);
  wait_job("n1");
  // The session may leave the transcribing set before the hook has been called, so the test allows
  // it some more time.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queued.empty()) break;
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(queued, std::vector<std::string>{"n1"});
  EXPECT_TRUE((*notes->ids.lock())->empty());
}

// The refinement keeps a long live transcript that the new one would shrink below 60 %, and
// replaces a shorter one, keeping the live turns once.
TEST_F(TranscriptionJobs, RefinementReplacesOrKeepsTheLiveTranscriptByItsLength) {
  // The speech has 25 words, less than 60 % of either text (120 and 60 words), so shrinking alone
  // doesn't separate the two cases: 200 words count as long and are kept, 100 don't and are
  // replaced.
  std::string words200, words100;
  for (int i = 0; i < 200; ++i) words200 += "word ";
  for (int i = 0; i < 100; ++i) words100 += "word ";
  add_session("r1", "transcribed", "split", split_wav(), words200);
  add_session("r2", "transcribed", "split", split_wav(), words100);
  // Both are started before either wait, so the two refinements also share the job lock.
  ASSERT_TRUE(s_.call("cmd_retranscribe_split_session", {{"sessionId", "r1"}}).ok);
  ASSERT_TRUE(s_.call("cmd_retranscribe_split_session", {{"sessionId", "r2"}}).ok);
  wait_job("r1");
  wait_job("r2");

  const Json kept_final{{"session_id", "r1"}, {"state", "finished"}, {"updated", false}};
  const auto r1 = events("refinement-status", "r1");
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0]["state"], "started");
  // Compares the whole payload, so an extra or missing field fails as well.
  EXPECT_EQ(r1[1], kept_final);
  // Exact equality, down to the trailing blank: a kept transcript is not rewritten in any way.
  EXPECT_EQ(session("r1").transcript, words200);

  const auto r2 = events("refinement-status", "r2");
  ASSERT_EQ(r2.size(), 2u);
  EXPECT_EQ(r2[1]["updated"], true);
  const Session replaced = session("r2");
  ASSERT_TRUE(replaced.transcript.has_value());
  // Also shows that the old text is gone: 100 leftover words against 25 spoken ones would give a
  // rate of about 4.
  EXPECT_LE(testing::word_error_rate(kSpoken, *replaced.transcript), 0.3) << *replaced.transcript;
  EXPECT_EQ(replaced.status, "transcribed");
  // With at(0) a missing event throws and fails the test, where [0] on an empty vector would be
  // undefined.
  EXPECT_EQ(events("transcription-started", "r2").at(0)["message"], "Refining transcript…");
}

}  // namespace
}  // namespace tess
