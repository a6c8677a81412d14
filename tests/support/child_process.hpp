// A child process started without a shell, and speech generated with espeak-ng and brought to
// 16 kHz mono with sox: shared by the engine tests and the benchmarks (no test framework here).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio_io/audio_io.hpp"

extern char** environ;

namespace tess::testing {

// A child process started without a shell; killed and reaped when it goes out of scope.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment; standard output and
  // error go to `log` (appended). With `own_group` it leads a process group of its own and the
  // kill reaches the whole group, so a shell loop ends with the program it is running.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log, bool own_group = false)
      : own_group_(own_group) {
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
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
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
  bool own_group_ = false;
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
inline std::expected<std::vector<float>, std::string> speak_16k(
    const std::filesystem::path& dir, const std::string& text,
    const std::vector<std::string>& voice_args = {}) {
  const auto raw = dir / "espeak.wav";
  const auto out = dir / "speech-16k.wav";
  std::vector<std::string> speak = {"espeak-ng", "-w", raw.string()};
  speak.insert(speak.end(), voice_args.begin(), voice_args.end());
  speak.push_back(text);
  if (!run_program(speak, dir / "tools.log")) return std::unexpected("espeak-ng failed");
  if (!run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()},
                   dir / "tools.log")) {
    return std::unexpected("sox failed");
  }
  auto audio = read_wav_file(out);
  if (!audio) return std::unexpected(audio.error());
  if (audio->sample_rate != 16000 || audio->channels != 1) {
    return std::unexpected("sox did not give 16 kHz mono");
  }
  return std::move(audio->samples);
}

}  // namespace tess::testing
