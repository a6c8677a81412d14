// Test helpers for the real engines: their files in the engine cache, child processes, and
// speech generated with espeak-ng and brought to 16 kHz mono with sox.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio_io/audio_io.hpp"

extern char** environ;

namespace tess::testing {

// A file the engine set-up provides (scripts/engines.sh). Set-up always provides them, so a
// missing one fails the test that needs it rather than skipping it.
inline std::filesystem::path engine_file(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(TESSARINE_ENGINES_DIR) / relative;
  EXPECT_TRUE(std::filesystem::exists(path))
      << path << " is missing: run scripts/engines.sh (scripts/setup.sh runs it)";
  return path;
}

// A child process started without a shell; killed and reaped when it goes out of scope.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment; standard output and
  // error go to `log` (appended).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log) {
    std::vector<std::string> env_texts = env;
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_texts) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaping it if so).
  bool exited() {
    if (pid_ > 0 && !exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // Waits for the end and returns the exit status (-1 when it did not exit normally).
  int wait() {
    if (pid_ > 0 && !exited_ && ::waitpid(pid_, &status_, 0) == pid_) exited_ = true;
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a program to its end; true when it exits with 0.
inline bool run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  ChildProcess child(argv, {}, log);
  return child.started() && child.wait() == 0;
}

// Mono 16 kHz samples of `text` spoken by espeak-ng with `voice_args` (e.g. {"-v", "en-us"}).
inline std::vector<float> espeak_speech(const std::filesystem::path& dir, const std::string& text,
                                        const std::vector<std::string>& voice_args = {}) {
  const auto raw = dir / "espeak.wav";
  const auto out = dir / "speech-16k.wav";
  std::vector<std::string> speak = {"espeak-ng", "-w", raw.string()};
  speak.insert(speak.end(), voice_args.begin(), voice_args.end());
  speak.push_back(text);
  EXPECT_TRUE(run_program(speak, dir / "tools.log")) << "espeak-ng failed";
  EXPECT_TRUE(run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()},
                          dir / "tools.log"))
      << "sox failed";
  auto audio = read_wav_file(out);
  EXPECT_TRUE(audio.has_value()) << (audio ? "" : audio.error());
  if (!audio) return {};
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1u);
  return std::move(audio->samples);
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
