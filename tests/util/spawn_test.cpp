#include "util/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/fd.hpp"

namespace tess {
namespace {

using namespace std::chrono_literals;

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// What /proc says of a process, or nothing once it is gone.
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold blanks: the fields follow its closing parenthesis.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  ProcStat st;
  rest >> st.state >> st.parent >> st.group;
  return st;
}

bool alive(const std::optional<ProcStat>& st) { return st && st->state != 'Z' && st->state != 'X'; }

// Every live process whose parent is `pid` or which is in the process group `pid`.
std::vector<pid_t> live_children_or_group(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t other = std::stoi(name);
    if (other == pid) continue;
    auto st = proc_stat(other);
    if (alive(st) && (st->parent == pid || st->group == pid)) found.push_back(other);
  }
  return found;
}

TEST(SpawnContained, AChildDiesWhenTheProcessThatStartedItIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The "application": its own process group, a long-running child, then it waits to be killed.
    ::setpgid(0, 0);
    SpawnRequest request{"/bin/sleep", {"60"}, {}, {-1, -1, -1}, {}};
    auto child = spawn_contained(request);
    const pid_t pid = child ? *child : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(alive(proc_stat(child)));
  EXPECT_EQ(proc_stat(child)->parent, app);

  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive(proc_stat(child)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive(proc_stat(child))) << "the child outlived the killed application";
  EXPECT_TRUE(live_children_or_group(app).empty());
}

// The death signal follows the process: a child asked for by a thread that then ends (a task
// that starts the model server) lives on until the application itself goes.
TEST(SpawnContained, AChildOutlivesTheThreadThatAskedForIt) {
  std::expected<pid_t, int> child = std::unexpected(0);
  std::thread([&] { child = spawn_contained({"/bin/sleep", {"60"}, {}, {-1, -1, -1}, {}}); }).join();
  ASSERT_TRUE(child.has_value()) << child.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(proc_stat(*child)));
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

TEST(SpawnContained, TheChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor the application did not mark close-on-exec is not handed over either.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  ASSERT_LT(leaked.get(), 10);  // among the ones the shell below looks at
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  // A descriptor is open when the shell can point its output at it.
  SpawnRequest request{"/bin/sh",
                       {"-c", "for fd in 3 4 5 6 7 8 9; do (: >&$fd) 2>/dev/null && printf '%s ' $fd; "
                              "done; echo end"},
                       {},
                       {-1, write_end.get(), -1}, {}};
  auto pid = spawn_contained(request);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  (void)write_end.close();
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(text, "end\n");
}

TEST(SpawnContained, AProgramThatCannotRunIsAFailureOfTheCall) {
  auto missing = spawn_contained({"/nonexistent/program", {}, {}, {-1, -1, -1}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  auto not_a_program = spawn_contained({"/etc/passwd", {}, {}, {-1, -1, -1}, {}});
  ASSERT_FALSE(not_a_program.has_value());
  EXPECT_EQ(not_a_program.error(), EACCES);
}

}  // namespace
}  // namespace tess
