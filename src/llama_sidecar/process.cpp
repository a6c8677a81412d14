// Child processes through posix_spawn and waitpid, and what /proc and /sys tell about the
// machine and about a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "llama_sidecar/internal.hpp"
#include "util/fd.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace tess {
namespace {

// What the model server reads from its environment: its key, the thread runtime's and the
// compute library's settings, the language of its messages, and the search path of a build
// that is a script. The session bus, the display and its authority, this application's own
// variables and the server's own argument variables (which could move its address) stay out.
bool server_reads(std::string_view name) {
  for (std::string_view kept : {"LLAMA_API_KEY", "LANG", "LC_ALL", "PATH"}) {
    if (name == kept) return true;
  }
  return name.starts_with("OMP_") || name.starts_with("GGML_");
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced && server_reads(name)) out.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) {
    if (server_reads(key)) out.push_back(key + "=" + value);
  }
  return out;
}

// The limits of a model server: it holds a session's transcript and note in memory, so it writes
// no core file; it needs a handful of descriptors of its own plus one per connection, and
// starts a thread for each connection, so the descriptor limit also bounds how many threads a
// flood of idle connections can make it start (past it, a connection waits in the listening
// queue until an idle one times out). Its address space stays unbounded: the model is mapped
// whole, and a GPU driver maps more.
constexpr rlim_t kServerDescriptors = 128;

void confine_model_server(SpawnRequest& request,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
  request.env = child_environment(extra_env);
  request.limits = {{RLIMIT_CORE, 0}, {RLIMIT_NOFILE, kServerDescriptors}};
  request.no_new_privs = true;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Spec& spec) {
  SpawnRequest request;
  request.program = spec.executable;
  request.args = spec.args;
  confine_model_server(request, spec.extra_env);
  UniqueFd read_end;
  UniqueFd write_end;
  UniqueFd log_file;
  if (spec.capture_output) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    read_end = UniqueFd(pipe_fds[0]);
    write_end = UniqueFd(pipe_fds[1]);
    request.stdio = {-1, write_end.get(), write_end.get()};
  } else if (spec.stderr_file) {
    log_file = UniqueFd(::open(spec.stderr_file->c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log_file) return std::unexpected(errno_text(errno));
    request.stdio = {-1, -1, log_file.get()};
  }
  auto pid = spawn_contained(request);
  if (!pid) return std::unexpected(errno_text(pid.error()));
  ChildProcess child;
  child.pid_ = *pid;
  child.executable_ = spec.executable;
  child.output_fd_ = read_end.release();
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

}  // namespace tess
