#include "util/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/fd.hpp"

namespace tess {
namespace {

// Only async-signal-safe calls from here on: the child of a threaded process.
[[noreturn]] void child_fail(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const SpawnRequest& request, const std::array<int, 3>& sources,
                            int report_fd, pid_t parent, char* const* argv, char* const* envp) {
  // Moved out of the way first, so a source that is itself 0, 1 or 2 is not overwritten by an
  // earlier dup2.
  std::array<int, 3> moved{};
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(report_fd, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) child_fail(report_fd, errno);
  }
  // Everything above the standard three goes, the report pipe excepted (it is close-on-exec).
  if (report_fd > 3) (void)::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report_fd) + 1, UINT_MAX, 0);
  for (const auto& [resource, value] : request.limits) {
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) child_fail(report_fd, errno);
  }
  if (request.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    child_fail(report_fd, errno);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The parent may have gone between the fork and the request: then no signal would come.
  if (::getppid() != parent) ::_exit(127);
  ::execve(request.program.c_str(), argv, envp);
  child_fail(report_fd, errno);
}

// The fork itself, in the calling thread: the child's death signal follows this thread.
std::expected<pid_t, int> spawn_here(const SpawnRequest& request) {
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(errno);
  std::array<int, 3> sources{};
  for (int i = 0; i < 3; ++i) sources[i] = request.stdio[i] >= 0 ? request.stdio[i] : null_fd.get();

  // Everything the child needs is made before the fork: it may not allocate.
  std::string program = request.program.string();
  std::vector<std::string> arg_text = request.args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = request.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) run_child(request, sources, report_write.get(), parent, argv.data(), envp.data());
  (void)report_write.close();

  // The pipe closes at the exec; a number on it is the child's failure before that.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

// The kernel sends a child's death signal when the thread that forked it ends, not the process:
// a child started from a short-lived thread would die with that thread. Every child is
// therefore forked by this one thread, which lives until the process ends (and is joined then).
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  std::expected<pid_t, int> spawn(const SpawnRequest& request) {
    // A forked copy of this process has no spawner thread: it forks from its own thread, which
    // is that copy's only one.
    if (::getpid() != owner_) return spawn_here(request);
    std::promise<std::expected<pid_t, int>> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&] { done.set_value(spawn_here(request)); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() : owner_(::getpid()), thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    // A thread starts with its creator's name; this one outlives whichever task spawned first.
    (void)pthread_setname_np(pthread_self(), "spawner");
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  pid_t owner_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace

std::expected<pid_t, int> spawn_contained(const SpawnRequest& request) {
  return Spawner::instance().spawn(request);
}

}  // namespace tess
