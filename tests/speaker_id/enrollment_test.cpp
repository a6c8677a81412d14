// The enrolled voice: its table, its status, and the recording through the real microphone of
// the test sound server.
#include "speaker_id/enrollment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/db.hpp"
#include "platform/audio_backend.hpp"
#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST(EnrollmentStore, SavingReplacesTheOneVoice) {
  testing::RecordsApp records;
  EXPECT_EQ(records.call("cmd_get_enrollment_status").value.dump(),
            R"({"enrolled":false,"label":null,"created_at":null,"models_ready":false})");
  const std::vector<float> first = {0.5f, -1.25f, 3.0f};
  const std::vector<float> second = {1.0f, 2.0f};
  ASSERT_TRUE(save_enrollment(records.db(), first).has_value());
  const auto first_id = records.value<std::string>("SELECT id FROM speaker_embeddings");
  ASSERT_TRUE(save_enrollment(records.db(), second).has_value());
  EXPECT_EQ(records.value<std::int64_t>("SELECT count(*) FROM speaker_embeddings"), 1);
  EXPECT_NE(records.value<std::string>("SELECT id FROM speaker_embeddings"), first_id);
  auto voice = load_enrollment(records.db());
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ((*voice)->label, "Therapist");
  EXPECT_EQ((*voice)->embedding, second);

  const auto status = records.call("cmd_get_enrollment_status").value;
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["label"], "Therapist");
  EXPECT_EQ(status["created_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_FALSE(status.contains("embedding"));

  EXPECT_TRUE(records.call("cmd_clear_enrollment").ok);
  EXPECT_EQ(records.call("cmd_get_enrollment_status").value["enrolled"], false);
}

TEST(EnrollmentStore, FailedInsertKeepsTheEarlierVoice) {
  testing::RecordsApp records;
  ASSERT_TRUE(save_enrollment(records.db(), std::vector<float>{1.0f}).has_value());
  // Any insert now fails, after the delete has run inside the same transaction.
  records.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON speaker_embeddings BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;");
  auto saved = save_enrollment(records.db(), std::vector<float>{2.0f});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("refused"), std::string::npos) << saved.error();
  auto voice = load_enrollment(records.db());
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ((*voice)->embedding, std::vector<float>{1.0f});
}

TEST(EnrollmentStore, BlobEncoding) {
  const std::vector<float> v = {1.0f, -2.5f};
  const auto bytes = encode_embedding(v);
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // Trailing bytes that do not fill a float are dropped: 1026 bytes are 256 floats.
  EXPECT_EQ(decode_embedding(std::string(1026, '\0')).size(), 256u);
  EXPECT_EQ(decode_embedding(bytes + "\x01\x02"), v);
}

TEST(EnrollmentMix, MeanOfTheChannels) {
  EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f}, 2),
            (std::vector<float>{0.3f, 0.70000005f}));
  // A shorter last frame is still divided by the full channel count.
  EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f, 0.6f}, 2), (std::vector<float>{0.3f, 0.3f}));
  EXPECT_EQ(mix_to_mono(std::vector<float>{0.1f, 0.2f}, 1), (std::vector<float>{0.1f, 0.2f}));
}

TEST(EnrollmentCommands, NothingRecording) {
  testing::RecordsApp records;
  records.test().app().state().manage(std::make_shared<EnrollmentRecorder>());
  EXPECT_TRUE(records.call("cmd_cancel_enrollment_recording").ok);
  const auto finish = records.call("cmd_stop_and_save_enrollment");
  EXPECT_FALSE(finish.ok);
  EXPECT_EQ(finish.value, Json("No enrollment recording in progress"));
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The microphone of the private sound server: speech played into its feed sink is what the
// enrollment hears.
class PulseCaptureEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESSARINE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "no private sound server (the test command starts one)";
    }
    app().state().manage(
        std::make_shared<platform::AudioBackendState>(platform::make_pulse_backend()));
    app().state().manage(recorder);
    const auto models = records.data_dir() / "speaker-models";
    fs::create_directories(models);
    fs::create_symlink(testing::engine_file("models/campplus_cn_en_common.onnx"),
                       models / "wespeaker_en_voxceleb_resnet34_LM.onnx");
    // About 13 s of the therapist's voice, twice over, as one file to cut lengths from.
    const auto raw = dir / "raw.wav";
    ASSERT_TRUE(run("espeak-ng -v en-us -p 30 -w '" + raw.string() +
                    "' 'We talked about the week, about work and sleep, and what might help in "
                    "the evenings. Please call Stella and ask her to bring these things with her "
                    "from the store. The quick brown fox jumps over the lazy dog while the "
                    "children play in the garden.'"));
    ASSERT_TRUE(run("sox '" + raw.string() + "' '" + raw.string() + "' '" + raw.string() + "' '" +
                    (dir / "long.wav").string() + "'"));
  }

  AppHandle& app() { return records.test().app(); }
  fs::path temp_file() { return records.data_dir() / "enrollment_temp.wav"; }
  // Plays the first `seconds` of the speech into the microphone; returns when it has played.
  void play(double seconds) {
    const auto cut = dir / "cut.wav";
    ASSERT_TRUE(run("sox '" + (dir / "long.wav").string() + "' '" + cut.string() + "' trim 0 " +
                    std::to_string(seconds)));
    ASSERT_TRUE(run("paplay -d micfeed '" + cut.string() + "'"));
  }

  testing::RecordsApp records;
  testing::ScratchDir dir;
  std::shared_ptr<EnrollmentRecorder> recorder = std::make_shared<EnrollmentRecorder>();
};

TEST_F(PulseCaptureEnrollment, TwentyFiveSecondsAreStoredAsOneEmbedding) {
  ASSERT_TRUE(records.call("cmd_start_enrollment_recording").ok);
  // The file that holds the voice is private from the start.
  struct stat st {};
  ASSERT_EQ(::stat(temp_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto again = records.call("cmd_start_enrollment_recording");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, Json("Enrollment recording already in progress"));

  play(25.5);
  const auto saved = records.call("cmd_stop_and_save_enrollment");
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["enrolled"], true);
  EXPECT_EQ(saved.value["label"], "Therapist");
  EXPECT_FALSE(fs::exists(temp_file()));
  auto voice = load_enrollment(records.db());
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ((*voice)->embedding.size(), 192u);

  // The meter moved with the speech: some buffers read well above silence, none above 1.
  float loudest = 0;
  std::size_t levels = 0;
  for (const auto& e : records.test().events().events()) {
    if (e.name != "enrollment-level") continue;
    ++levels;
    ASSERT_TRUE(e.payload.is_number());
    loudest = std::max(loudest, e.payload.get<float>());
    EXPECT_LE(e.payload.get<float>(), 1.0f);
  }
  EXPECT_GT(levels, 100u);
  EXPECT_GT(loudest, 0.2f);
  EXPECT_LT(loudest, 1.0f) << "ordinary speech should not pin the meter";
}

TEST_F(PulseCaptureEnrollment, TwentyFourSecondsAreRefusedAndLeaveNoFile) {
  ASSERT_TRUE(save_enrollment(records.db(), std::vector<float>{1.0f, 2.0f}).has_value());
  ASSERT_TRUE(records.call("cmd_start_enrollment_recording").ok);
  play(24);
  const auto refused = records.call("cmd_stop_and_save_enrollment");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Recording too short — speak for at least 25 seconds"));
  EXPECT_FALSE(fs::exists(temp_file()));
  // The earlier voice stays.
  auto voice = load_enrollment(records.db());
  ASSERT_TRUE(voice && *voice);
  EXPECT_EQ((*voice)->embedding, (std::vector<float>{1.0f, 2.0f}));
}

TEST_F(PulseCaptureEnrollment, CancelAndTimeOutStopTheCapture) {
  ASSERT_TRUE(records.call("cmd_start_enrollment_recording").ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(records.call("cmd_cancel_enrollment_recording").ok);
  EXPECT_FALSE(fs::exists(temp_file()));
  // The capture has stopped: no level arrives any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto count = records.test().events().events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(records.test().events().events().size(), count);
  // A new recording can start after a cancel.
  ASSERT_TRUE(records.call("cmd_start_enrollment_recording").ok);
  ASSERT_TRUE(records.call("cmd_cancel_enrollment_recording").ok);

  // A recording nobody comes back for ends by itself and takes its file with it.
  auto short_lived = std::make_shared<EnrollmentRecorder>(std::chrono::milliseconds(700));
  ASSERT_TRUE(start_enrollment_recording(app(), *short_lived).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(temp_file()));
  auto late = finish_enrollment(app(), records.db(), *short_lived);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kEnrollmentTimedOut);
}

}  // namespace
}  // namespace tess
