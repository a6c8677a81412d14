// Test helpers for the real engines: their files in the engine cache, generated speech, and the
// word error rate of a transcript.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace tess::testing {

// A file the engine set-up provides (scripts/engines.sh). Set-up always provides them, so a
// missing one fails the test that needs it rather than skipping it.
inline std::filesystem::path engine_file(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(TESSARINE_ENGINES_DIR) / relative;
  EXPECT_TRUE(std::filesystem::exists(path))
      << path << " is missing: run scripts/engines.sh (scripts/setup.sh runs it)";
  return path;
}

// The small English speech model the set-up converts (tiny.en).
inline const std::filesystem::path kTinyModel =
    std::filesystem::path(TESSARINE_ENGINES_DIR) / "models" / "ggml-tiny.en.bin";

// Mono 16 kHz samples of `text` spoken by espeak-ng with `voice_args` (e.g. {"-v", "en-us"});
// a failure fails the test and gives no samples.
inline std::vector<float> espeak_speech(const std::filesystem::path& dir, const std::string& text,
                                        const std::vector<std::string>& voice_args = {}) {
  auto samples = speak_16k(dir, text, voice_args);
  EXPECT_TRUE(samples.has_value()) << (samples ? "" : samples.error());
  return samples ? std::move(*samples) : std::vector<float>();
}

// Lower-case words with punctuation removed ("Don't, stop." -> {"dont", "stop"}).
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      word += static_cast<char>(std::tolower(u));
    } else if (std::isspace(u) || c == '-') {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    }
  }
  return words;
}

// Word error rate of `heard` against `spoken`: word-level edit distance over the spoken count.
inline double word_error_rate(const std::string& spoken, const std::string& heard) {
  const auto ref = words_of(spoken);
  const auto hyp = words_of(heard);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return ref.empty() ? 0.0 : static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace tess::testing
