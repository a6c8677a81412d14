// A generated therapy session for the live-transcription tests and benchmarks: espeak-ng
// sentences with pauses, the recording's chunk flusher fed from a WAV file, and the real
// streaming worker behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "recording/capture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"

namespace tess::testing {

// Each sentence carries one word no other sentence has, so the transcript's order can be read.
struct ScriptLine {
  std::string text;
  std::string marker;
};

inline const std::vector<ScriptLine>& session_script() {
  static const std::vector<ScriptLine> lines = {
      {"Thank you for coming in today, I know the drive across town was long.", "drive"},
      {"Last week you mentioned that the evenings at home have felt very heavy.", "evenings"},
      {"Can you tell me what happened on Sunday when your sister visited?", "sister"},
      {"It sounds like the argument about money left you feeling unheard.", "money"},
      {"When you noticed your chest getting tight, what did you do next?", "chest"},
      {"You said you walked to the river and sat there for an hour.", "river"},
      {"That was a helpful choice, and it shows you can calm your body.", "helpful"},
      {"Let us talk about sleep, because you have been waking up at four.", "sleep"},
      {"A short routine before bed could help, such as reading a paper book.", "routine"},
      {"How would you feel about keeping a small journal next to the bed?", "journal"},
      {"Write down one worry and one thing that went well each night.", "worry"},
      {"We can look at the journal together when we meet again next Tuesday.", "Tuesday"},
      {"Before we finish, I would like to practise the slow breathing once more.", "breathing"},
      {"Breathe in for four counts, hold for two, and breathe out for six.", "counts"},
  };
  return lines;
}

inline std::string script_text() {
  std::string out;
  for (const auto& l : session_script()) out += l.text + " ";
  return out;
}

// The spoken session at 16 kHz: each sentence followed by a pause with a faint noise floor, as
// a quiet room gives. Roughly two minutes.
inline std::vector<float> session_audio(const std::filesystem::path& dir,
                                        double pause_seconds = 2.5) {
  std::vector<float> out;
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.001f;
  };
  for (const auto& line : session_script()) {
    auto speech = espeak_speech(dir, line.text, {"-v", "en-us", "-s", "150"});
    out.insert(out.end(), speech.begin(), speech.end());
    for (std::size_t i = 0; i < static_cast<std::size_t>(pause_seconds * 16000); ++i) {
      out.push_back(noise());
    }
  }
  return out;
}

// 32-bit float mono WAV bytes.
inline std::string float_wav(const std::vector<float>& samples, std::uint32_t rate = 16000) {
  std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  return wav_bytes(3, 1, rate, 32, data);
}

// The markers of the script in the order they appear in `transcript` (each found once, at its
// first place), and how many of them were found at all.
inline std::vector<std::size_t> marker_positions(const std::string& transcript) {
  const auto heard = words_of(transcript);
  std::vector<std::size_t> positions;
  for (const auto& line : session_script()) {
    const auto marker = words_of(line.marker).front();
    const auto it = std::find(heard.begin(), heard.end(), marker);
    if (it != heard.end()) positions.push_back(static_cast<std::size_t>(it - heard.begin()));
  }
  return positions;
}

// Feeds a WAV file's samples into a lane the way the microphone callback does, faster than
// real time, while the real chunk flusher cuts it; at the end the stop's final chunk is sent
// and every sending end dropped. Answers when everything is queued.
inline void feed_through_flusher(const std::filesystem::path& wav, const std::string& session_id,
                                 ChunkSender chunks, double speed = 8.0) {
  auto audio = read_audio_file(wav);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  ASSERT_EQ(audio->channels, 1);
  const std::uint32_t rate = audio->sample_rate;
  auto lane = std::make_shared<ChunkBuffer>(rate);
  auto [stop_tx, stop_rx] = make_signal();
  std::thread flusher(chunk_flusher_thread, std::move(stop_rx), ChunkSender(chunks),
                      std::vector<FlusherLane>{{lane, StreamChannel::Mix}}, session_id, rate);
  const std::size_t block = rate / 4;
  const auto pause = std::chrono::microseconds(static_cast<long>(250000 / speed));
  for (std::size_t at = 0; at < audio->samples.size(); at += block) {
    const std::size_t n = std::min(block, audio->samples.size() - at);
    if (auto d = lane->data.lock()) {
      (*d)->samples.insert((*d)->samples.end(), audio->samples.begin() + at,
                           audio->samples.begin() + at + n);
    }
    std::this_thread::sleep_for(pause);
  }
  stop_tx.close();
  flusher.join();
  auto rest = take_remaining_samples(*lane);
  chunks.send(AudioChunk{session_id, std::move(rest.samples), rest.start_sample, rate,
                         rest.chunk_index, true, StreamChannel::Mix});
}

}  // namespace tess::testing
