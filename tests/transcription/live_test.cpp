// Live transcription against the real engine: a generated two-minute session fed through the
// recording's chunk flusher into the streaming worker, and the ends a recording can come to.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "recording/capture.hpp"
#include "sessions/sessions.hpp"
#include "support/live_session.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"
#include "support/speech_model.hpp"
#include "transcription/transcription.hpp"
#include "support/engines.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

using testing::kTinyModel;

// The session audio is generated once for every test of this file.
const std::vector<float>& spoken_session() {
  static std::once_flag once;
  static std::vector<float> audio;
  static testing::ScratchDir dir;
  std::call_once(once, [] { audio = testing::session_audio(dir.path(), 4.0); });
  return audio;
}

class LiveTranscription : public ::testing::Test {
 protected:
  LiveTranscription() {
    register_transcription(s_.app());
    exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe')");
  }

  // A session as the stop leaves it: 'recorded', with its recording in `recordings`.
  fs::path add_session(const std::string& id, const std::vector<float>& samples) {
    const fs::path folder = s_.t().data_dir() / "recordings";
    fs::create_directories(folder);
    const fs::path wav = folder / (id + ".wav");
    EXPECT_TRUE(write_file_bytes(wav, testing::float_wav(samples)).has_value());
    exec(
        "INSERT INTO sessions (id, patient_id, status, audio_path, audio_layout, num_speakers) "
        "VALUES (?1, 'p1', 'recorded', ?2, 'mono', 2)",
        id, "recordings/" + id + ".wav");
    return wav;
  }

  // Runs a worker over what `feed` queues; answers once the worker has ended.
  void run_live(const std::string& id, const std::function<void(ChunkSender)>& feed,
                std::shared_ptr<LiveTranscriber> transcriber = nullptr,
                std::stop_token stop = {}) {
    if (!transcriber) transcriber = s_.app().state().get<LiveTranscriberState>()->transcriber;
    auto [chunk_tx, chunk_rx] = make_queue<AudioChunk>(kChunkQueueCapacity);
    auto [done_tx, done_rx] = make_signal();
    StreamingWorkerArgs args{id,
                             kTinyModel.string(),
                             false,
                             2,
                             "individual",
                             std::move(chunk_rx),
                             std::move(done_tx),
                             std::move(stop)};
    std::thread worker([this, transcriber, args = std::move(args)]() mutable {
      transcriber->run_worker(s_.app(), std::move(args));
    });
    feed(std::move(chunk_tx));
    EXPECT_EQ(done_rx.wait_for(std::chrono::minutes(5)), SignalWait::Received);
    worker.join();
  }

  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : s_.t().events().events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  std::optional<Session> session(const std::string& id) {
    auto loaded = load_session(s_.db(), id);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto done = s_.db().with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }

  testing::ServicesApp s_;
};

class LiveSession : public LiveTranscription, public ::testing::WithParamInterface<int> {};

// The whole road of a recording's audio: flusher, decode threads, live events, the stored
// transcript. tiny.en mishears some words of synthetic speech and the cuts fall where the
// flusher finds pauses, so the bound is three words in ten.
TEST_P(LiveSession, TwoMinutesOfSpeechGiveLiveSegmentsAndATimeOrderedTranscript) {
  const std::string threads = std::to_string(GetParam());
  EnvOverride env("TESSARINE_DECODE_THREADS", threads.c_str());
  const auto& audio = spoken_session();
  ASSERT_GT(audio.size(), 16000u * 110);
  const fs::path wav = add_session("s1", audio);
  testing::CapturedLog log;
  run_live("s1", [&](ChunkSender chunks) {
    testing::feed_through_flusher(wav, "s1", std::move(chunks));
  });

  const auto live = events("transcription-segment");
  ASSERT_GE(live.size(), 4u) << "about two minutes cut at pauses of at most 30 s";
  for (const auto& e : live) {
    EXPECT_EQ(e["session_id"], "s1");
    EXPECT_FALSE(e["text"].get<std::string>().empty());
  }
  EXPECT_NE(log.text().find("Streaming worker: " + threads + " decode thread(s)"),
            std::string::npos);

  auto stored = session("s1");
  ASSERT_TRUE(stored && stored->transcript);
  EXPECT_EQ(stored->status, "transcribed");
  const std::string& text = *stored->transcript;
  EXPECT_LE(testing::word_error_rate(testing::script_text(), text), 0.3) << text;
  const auto positions = testing::marker_positions(text);
  // tiny.en may mishear a line's marker word under load; half of them still pin the order.
  EXPECT_GE(positions.size(), testing::session_script().size() / 2) << text;
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;

  const auto done = events("transcription-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["session"]["id"], "s1");
  EXPECT_EQ(done[0]["session"]["transcript"], text);
  EXPECT_TRUE(events("transcription-error").empty());
}

INSTANTIATE_TEST_SUITE_P(DecodeThreads, LiveSession, ::testing::Values(1, 2, 3, 4));

// A long chunk and a short one behind it: with two threads the short one may finish first, but
// the stored transcript follows the recording.
TEST_F(LiveTranscription, TheStoredTranscriptFollowsTheRecordingNotTheDecodeOrder) {
  EnvOverride env("TESSARINE_DECODE_THREADS", "2");
  testing::ScratchDir dir;
  const auto first = testing::espeak_speech(
      dir.path(),
      "We spent most of the hour on the letter from your landlord and what it asks of you, "
      "and then we went over the plan for the meeting on Friday morning step by step.",
      {"-v", "en-us"});
  const auto second = testing::espeak_speech(
      dir.path(), "Please bring the sleep diary with you next week.", {"-v", "en-us"});
  std::vector<float> both = first;
  both.insert(both.end(), second.begin(), second.end());
  add_session("s2", both);
  run_live("s2", [&](ChunkSender chunks) {
    chunks.send({"s2", first, 0, 16000, 0, false, StreamChannel::Mix});
    chunks.send({"s2", second, first.size(), 16000, 1, true, StreamChannel::Mix});
  });
  auto stored = session("s2");
  ASSERT_TRUE(stored && stored->transcript);
  const std::string& text = *stored->transcript;
  const auto landlord = text.find("landlord");
  const auto goodnight = text.find("diary");
  ASSERT_NE(landlord, std::string::npos) << text;
  ASSERT_NE(goodnight, std::string::npos) << text;
  EXPECT_LT(landlord, goodnight) << text;
}

// After the stop (the row is 'recorded') the chunks still being decoded are stored as they
// arrive, before the final save: a crash before it keeps what the live view showed.
TEST_F(LiveTranscription, TextDecodedAfterTheStopIsStoredBeforeTheFinalSave) {
  testing::ScratchDir dir;
  const auto spoken = testing::espeak_speech(
      dir.path(), "We talked about the letter from your landlord and the meeting on Friday.",
      {"-v", "en-us"});
  add_session("s5", spoken);
  std::optional<std::string> stored_before_end;
  run_live("s5", [&](ChunkSender chunks) {
    chunks.send({"s5", spoken, 0, 16000, 0, false, StreamChannel::Mix});
    // The queue stays open, so the worker cannot have made its final save yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (events("transcription-segment").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(events("transcription-done").empty());
    if (auto row = session("s5")) {
      EXPECT_EQ(row->status, "recorded");
      stored_before_end = row->transcript;
    }
  });
  ASSERT_TRUE(stored_before_end.has_value());
  EXPECT_FALSE(stored_before_end->empty());
  const auto live = events("transcription-segment");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live[0]["text"], *stored_before_end);
  ASSERT_EQ(events("transcription-done").size(), 1u);
}

TEST_F(LiveTranscription, ARecordingWithoutSpeechIsDeletedWithItsEvent) {
  std::vector<float> quiet(16000 * 20, 0.0005f);
  const fs::path wav = add_session("s3", quiet);
  run_live("s3", [&](ChunkSender chunks) {
    testing::feed_through_flusher(wav, "s3", std::move(chunks), 20.0);
  });
  const auto errors = events("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"session_id", "s3"},
                             {"error", "Recording was too short to transcribe."},
                             {"session_discarded", true}}));
  EXPECT_FALSE(session("s3").has_value());
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_TRUE(events("transcription-done").empty());
}

// Decodes that fail are no evidence that the recording was empty: it stays for a retry.
TEST_F(LiveTranscription, ARecordingWhoseDecodesAllFailIsKeptWithTheError) {
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(dir.path(), "This will not be decoded today.");
  const fs::path wav = add_session("s4", speech);
  // The one fault a healthy engine cannot be made to show: every decode call fails.
  auto failing = make_live_transcriber([](const WhisperModel&, const SileroVad*, VadStats*,
                                          std::span<const float>, std::uint64_t, bool, bool,
                                          std::string* failure,
                                          std::stop_token) -> std::optional<DecodeResult> {
    *failure = "whisper decode failed";
    return std::nullopt;
  });
  run_live(
      "s4",
      [&](ChunkSender chunks) {
        chunks.send({"s4", speech, 0, 16000, 0, true, StreamChannel::Mix});
      },
      failing);
  const auto errors = events("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "Transcription failed: whisper decode failed");
  EXPECT_EQ(errors[0]["session_discarded"], false);
  auto kept = session("s4");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, "recorded");
  EXPECT_TRUE(fs::exists(wav));
}

// What a decode of one chunk gives in these tests: one short segment at the chunk's start.
DecodeResult one_word_decode(std::uint64_t offset_cs) {
  DecodeResult result;
  result.segments.push_back({static_cast<std::int64_t>(offset_cs),
                             static_cast<std::int64_t>(offset_cs) + 100, "Words."});
  result.token_pieces.emplace_back();
  result.raw_segments = 1;
  return result;
}

// After the stop the live view has nothing new while the decodes catch up: the worker tells how
// many of the stopped recording's chunks are left, and how far along that is.
TEST_F(LiveTranscription, AfterTheStopTheCatchUpReportsTheChunksLeft) {
  EnvOverride env("TESSARINE_DECODE_THREADS", "2");
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(dir.path(), "Five chunks are waiting.");
  add_session("s6", speech);
  // Decodes wait until the whole recording is queued and the stop has dropped the sender, as
  // when they lag behind on a loaded machine.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto lagging = make_live_transcriber(
      [stopped](const WhisperModel&, const SileroVad*, VadStats*, std::span<const float>,
                std::uint64_t offset_cs, bool, bool, std::string*,
                std::stop_token) -> std::optional<DecodeResult> {
        while (!stopped->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return one_word_decode(offset_cs);
      });
  run_live(
      "s6",
      [&](ChunkSender chunks) {
        for (std::uint32_t i = 0; i < 5; ++i) {
          chunks.send({"s6", speech, i * speech.size(), 16000, i, i == 4, StreamChannel::Mix});
        }
        chunks.reset();
        stopped->store(true);
      },
      lagging);
  const auto progress = events("transcription-progress");
  ASSERT_FALSE(progress.empty());
  std::size_t previous_left = 6;
  int previous_percent = -1;
  for (const auto& e : progress) {
    EXPECT_EQ(e["session_id"], "s6");
    const auto left = e["chunks_left"].get<std::size_t>();
    const int percent = e["percent"].get<int>();
    EXPECT_LE(left, previous_left) << e;
    EXPECT_GT(percent, previous_percent) << e;
    previous_left = left;
    previous_percent = percent;
  }
  EXPECT_EQ(progress.back()["chunks_left"], 0);
  EXPECT_EQ(progress.back()["percent"], 100);
  EXPECT_EQ(events("transcription-done").size(), 1u);
}

// A decode that takes long after the stop (the last chunks on a loaded machine) still lets the
// panel know what is left: the first report comes while every decode still runs, not after one.
TEST_F(LiveTranscription, AfterTheStopTheChunksLeftAreReportedBeforeAnyDecodeEnds) {
  EnvOverride env("TESSARINE_DECODE_THREADS", "2");
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(dir.path(), "Three chunks are waiting.");
  add_session("s7", speech);
  testing::RecordingEvents& heard = s_.t().events();
  auto stalled = make_live_transcriber(
      [&heard](const WhisperModel&, const SileroVad*, VadStats*, std::span<const float>,
               std::uint64_t offset_cs, bool, bool, std::string*,
         std::stop_token) -> std::optional<DecodeResult> {
        // Each decode ends only once the panel has been told (or, without that, much later).
        (void)heard.wait_for("transcription-progress", std::chrono::seconds(20));
        return one_word_decode(offset_cs);
      });
  run_live(
      "s7",
      [&](ChunkSender chunks) {
        for (std::uint32_t i = 0; i < 3; ++i) {
          chunks.send({"s7", speech, i * speech.size(), 16000, i, i == 2, StreamChannel::Mix});
        }
        chunks.reset();
      },
      stalled);
  const auto progress = events("transcription-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["chunks_left"], 3) << progress.front();
  EXPECT_EQ(progress.front()["percent"], 0) << progress.front();
  EXPECT_EQ(progress.back()["chunks_left"], 0);
  EXPECT_EQ(progress.back()["percent"], 100);
}

// The last chunk's decode may take minutes on a loaded machine: the bar moves within it, by how
// long it has run against the time the decode before it took, stops short of the end until the
// decode is in, and never goes back.
TEST_F(LiveTranscription, AfterTheStopTheBarMovesWithinOneLongDecode) {
  EnvOverride env("TESSARINE_DECODE_THREADS", "1");
  const std::vector<float> audio(16000 * 2, 0.1f);
  add_session("s8", audio);
  // Every decode takes as long; the first one is timed while the recording still runs.
  auto slow = make_live_transcriber(
      [](const WhisperModel&, const SileroVad*, VadStats*, std::span<const float>,
         std::uint64_t offset_cs, bool, bool, std::string*,
         std::stop_token) -> std::optional<DecodeResult> {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return one_word_decode(offset_cs);
      });
  run_live(
      "s8",
      [&](ChunkSender chunks) {
        chunks.send({"s8", audio, 0, 16000, 0, false, StreamChannel::Mix});
        const auto heard =
            s_.t().events().wait_for("transcription-segment", std::chrono::minutes(1));
        ASSERT_TRUE(heard.has_value());
        EXPECT_TRUE(events("transcription-progress").empty()) << "nothing to catch up yet";
        chunks.send({"s8", audio, audio.size(), 16000, 1, true, StreamChannel::Mix});
        chunks.reset();
      },
      slow);
  const auto progress = events("transcription-progress");
  std::vector<int> within;
  for (const auto& e : progress) {
    if (e["chunks_left"] == 1) within.push_back(e["percent"].get<int>());
  }
  ASSERT_GE(within.size(), 2u) << Json(progress).dump();
  EXPECT_TRUE(std::is_sorted(within.begin(), within.end())) << Json(progress).dump();
  EXPECT_GT(within.back(), within.front()) << Json(progress).dump();
  EXPECT_LE(within.back(), 95) << Json(progress).dump();
  EXPECT_EQ(progress.back()["chunks_left"], 0);
  EXPECT_EQ(progress.back()["percent"], 100);
}

// The retention setting "delete after transcription" holds on the live road too.
TEST_F(LiveTranscription, DeleteAfterTranscriptionRemovesTheRecordingOnceStored) {
  s_.set("audio_retention_policy", "delete_after_transcription");
  testing::ScratchDir dir;
  const auto speech =
      testing::espeak_speech(dir.path(), "We agreed to meet again in two weeks.", {"-v", "en-us"});
  const fs::path wav = add_session("s5", speech);
  run_live("s5", [&](ChunkSender chunks) {
    chunks.send({"s5", speech, 0, 16000, 0, true, StreamChannel::Mix});
  });
  auto stored = session("s5");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "transcribed");
  EXPECT_FALSE(stored->audio_path.has_value());
  EXPECT_FALSE(fs::exists(wav));
  ASSERT_EQ(events("transcription-done").size(), 1u);
}

// A quit while the decodes catch up with a long backlog: the worker ends after the chunk in
// hand instead of decoding the rest, the text heard so far stays stored, and the session stays
// recorded (its file kept) so that the whole recording can be transcribed after the restart.
TEST_F(LiveTranscription, AQuitDuringTheCatchUpEndsSoonAndKeepsWhatWasHeard) {
  testing::ScratchDir dir;
  const auto spoken = testing::espeak_speech(
      dir.path(), "We went over the sleep diary and the plan for the week.", {"-v", "en-us"});
  const fs::path wav = add_session("q1", spoken);
  std::stop_source quit;
  std::chrono::steady_clock::time_point fed_at, quit_at;
  run_live(
      "q1",
      [&](ChunkSender chunks) {
        // A backlog that takes the decodes many times longer than the quit may wait.
        for (std::uint32_t i = 0; i < 30; ++i) {
          chunks.send({"q1", spoken, i * spoken.size(), 16000, i, i == 29, StreamChannel::Mix});
        }
        fed_at = std::chrono::steady_clock::now();
        const auto until = fed_at + std::chrono::minutes(2);
        while (events("transcription-segment").empty() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quit_at = std::chrono::steady_clock::now();
        quit.request_stop();
      },
      nullptr, quit.get_token());
  const auto took = std::chrono::steady_clock::now() - quit_at;
  // The engine looks for a stop between its passes over the audio, not within one: the quit
  // waits for at most the pass in hand (at one thread on a loaded machine, longer than the quit's
  // five seconds), never for the backlog behind it. The first decode, with the model's load
  // before it, is the measure of one pass on this machine.
  const auto one_decode = quit_at - fed_at;
  EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5),
                                                                 2 * one_decode))
      << "the first decode took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(one_decode).count() << " ms";
  ASSERT_FALSE(events("transcription-segment").empty());
  EXPECT_LT(events("transcription-segment").size(), 30u);

  auto stored = session("q1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "recorded");
  ASSERT_TRUE(stored->transcript.has_value());
  EXPECT_NE(stored->transcript->find("diary"), std::string::npos) << *stored->transcript;
  EXPECT_TRUE(stored->audio_path.has_value());
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(events("transcription-done").empty());
  EXPECT_TRUE(events("transcription-error").empty());
}

// The live worker and the whole-recording job hand their results to one stage after the
// transcript: for the same recording they store the same turns (speakers and times alike, the
// words as each decoder heard them), in the mono and the split layout.
TEST_F(LiveTranscription, TheLiveAndTheWholeRecordingRoadsStoreTheSameTurns) {
  s_.set("whisper_model", testing::install_speech_model(s_.app(), kTinyModel));
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(
      dir.path(), "We talked about the new job and the long commute to the city.", {"-v", "en-us"});
  const std::vector<float> silence(speech.size(), 0.0f);
  for (const std::string layout : {"mono", "split"}) {
    const std::string live_id = "live-" + layout;
    const std::string whole_id = "whole-" + layout;
    for (const auto& id : {live_id, whole_id}) {
      add_session(id, speech);
      if (layout == "split") {
        ASSERT_TRUE(write_file_bytes(s_.t().data_dir() / "recordings" / (id + ".wav"),
                                     testing::split_wav_bytes(speech, silence, 16000))
                        .has_value());
        exec("UPDATE sessions SET audio_layout = 'split' WHERE id = ?1", id);
      }
    }
    run_live(live_id, [&](ChunkSender chunks) {
      chunks.send({live_id, speech, 0, 16000, 0, true, StreamChannel::Mix});
    });
    auto answer = s_.call("cmd_transcribe_session", {{"sessionId", whole_id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!transcribing_session_ids(s_.app()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto live = session(live_id);
    auto whole = session(whole_id);
    ASSERT_TRUE(live && whole) << layout;
    EXPECT_EQ(live->status, "transcribed") << layout;
    EXPECT_EQ(whole->status, "transcribed") << layout;
    ASSERT_TRUE(live->transcript_turns && whole->transcript_turns) << layout;
    const auto& a = *live->transcript_turns;
    const auto& b = *whole->transcript_turns;
    ASSERT_EQ(a.size(), b.size()) << layout << ": " << *live->transcript << " | "
                                  << *whole->transcript;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].speaker, b[i].speaker) << layout << " turn " << i;
      EXPECT_EQ(a[i].start_cs.has_value(), b[i].start_cs.has_value()) << layout << " turn " << i;
      EXPECT_LE(testing::word_error_rate(b[i].text, a[i].text), 0.2)
          << layout << " turn " << i << ": " << a[i].text << " | " << b[i].text;
    }
    if (layout == "split") {
      // The split labelling ran on both roads: the voice on the microphone is the therapist's.
      ASSERT_FALSE(a.empty());
      EXPECT_EQ(a[0].speaker, "Therapist");
    }
    EXPECT_EQ(events("transcription-error").size(), 0u) << layout;
  }
  EXPECT_EQ(events("transcription-done").size(), 4u);
}

// With the speaker models there, a one-lane session's segments are embedded while it is
// recorded and its speakers are told apart from those embeddings at the stop: the recording is
// not read again (here it is gone before the stop, and the two voices are still labelled).
TEST_F(LiveTranscription, AOneLaneSessionIsLabelledFromEmbeddingsTakenWhileItWasRecorded) {
  s_.set("whisper_model", testing::install_speech_model(s_.app(), kTinyModel));
  const fs::path models = s_.t().data_dir() / "speaker-models";
  fs::create_directories(models);
  fs::create_symlink(testing::engine_file("models/campplus_cn_en_common.onnx"),
                     models / "wespeaker_en_voxceleb_resnet34_LM.onnx");
  // The segmentation model counts as installed; nothing on this road loads it.
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  ASSERT_TRUE(
      write_file_bytes(models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx", "x")
          .has_value());
  testing::ScratchDir dir;
  // Two voices that the speaker model keeps well apart (a low male one, a higher female one).
  auto first = testing::espeak_speech(
      dir.path(), "We talked about the new job and the long commute to the city.",
      {"-v", "en-us", "-p", "30"});
  auto second = testing::espeak_speech(
      dir.path(), "Please call Stella and ask her to bring these things with her from the store.",
      {"-v", "en-us+f3", "-p", "60"});
  first.insert(first.end(), 16000, 0.0f);
  second.insert(second.end(), 16000, 0.0f);
  std::vector<float> both = first;
  both.insert(both.end(), second.begin(), second.end());
  const fs::path wav = add_session("s1", both);
  fs::remove(wav);
  testing::CapturedLog log;
  run_live("s1", [&](ChunkSender chunks) {
    chunks.send({"s1", first, 0, 16000, 0, false, StreamChannel::Mix});
    chunks.send({"s1", second, first.size(), 16000, 1, true, StreamChannel::Mix});
  });
  auto stored = session("s1");
  ASSERT_TRUE(stored && stored->transcript_turns) << log.text();
  std::set<std::string> speakers;
  for (const auto& turn : *stored->transcript_turns) speakers.insert(turn.speaker.value_or(""));
  EXPECT_EQ(speakers, (std::set<std::string>{"Speaker A", "Speaker B"})) << log.text();
  EXPECT_EQ(log.text().find("Post-stop diarization failed"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Live embedding: "), std::string::npos) << log.text();
}

TEST(DecodeThreadCount, ReadsOneToFourAndFallsBackToOne) {
  struct Case {
    const char* value;
    std::size_t threads;
  };
  const Case cases[] = {{"4", 4},    {"+3", 3}, {"1", 1},  {"0", 1},    {"5", 1},
                        {"four", 1}, {"", 1},   {"-1", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    EnvOverride env("TESSARINE_DECODE_THREADS", c.value);
    EXPECT_EQ(decode_thread_count(), c.threads) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace tess
