// Child processes through posix_spawn and waitpid, and what /proc and /sys tell about the
// machine and about a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "llama_sidecar/internal.hpp"
#include "util/fd.hpp"

extern char** environ;

namespace tess {
namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Spec& spec) {
  FileActions fa;
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.stderr_file) {
      posix_spawn_file_actions_addopen(&fa.actions, 2, spec.stderr_file->c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.executable.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(spec.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spec.executable.c_str(), &fa.actions, nullptr, argv.data(), envp.data());
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return std::unexpected(errno_text(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.executable_ = spec.executable;
  child.output_fd_ = pipe_fds[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      executable_(std::move(other.executable_)),
      exit_code_(other.exit_code_),
      output_fd_(std::exchange(other.output_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill_and_wait();
    if (output_fd_ >= 0) ::close(output_fd_);
    pid_ = std::exchange(other.pid_, -1);
    executable_ = std::move(other.executable_);
    exit_code_ = other.exit_code_;
    output_fd_ = std::exchange(other.output_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait();
  if (output_fd_ >= 0) ::close(output_fd_);
}

std::optional<int> ChildProcess::try_exit_code() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_code_;
}

void ChildProcess::kill_and_wait() {
  if (pid_ <= 0 || exit_code_) return;
  // Only a child not yet reaped is signalled: its pid cannot have been reused.
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_code_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 128 + SIGKILL;
}

std::expected<CapturedRun, std::string> run_and_capture(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit) {
  ChildProcess::Spec spec;
  spec.executable = executable;
  spec.args = args;
  spec.capture_output = true;
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{child->output_fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      run.timed_out = true;
      break;
    }
    const ssize_t n = ::read(child->output_fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  if (run.timed_out) {
    child->kill_and_wait();
  } else {
    while (!child->try_exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return run;
}

bool process_listens_on(pid_t pid, std::uint16_t port) {
  if (pid <= 0 || port == 0) return false;
  std::ifstream tcp("/proc/net/tcp");
  const std::string wanted = fmt::format("0100007F:{:04X}", port);
  std::set<std::string> inodes;
  std::string line;
  std::getline(tcp, line);  // heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == wanted && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && inodes.contains(target.string())) return true;
  }
  return false;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace tess
