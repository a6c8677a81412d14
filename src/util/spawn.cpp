#include "util/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The parent may have gone between the fork and the request: then no signal would come.
  if (::getppid() != parent) ::_exit(127);
  ::execve(request.program.c_str(), argv, envp);
  child_fail(report_fd, errno);
}

}  // namespace

std::expected<pid_t, int> spawn_contained(const SpawnRequest& request) {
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

}  // namespace tess
