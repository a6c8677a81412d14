/*
 * Checks where the instance socket is placed and whom a second launch will talk to over it. The
 * first test feeds instance_socket_path different runtime folders and reads back the chosen folder
 * and its mode. The second connects to a listener of the same user, then, when run as root, to one
 * held by a forked child that has dropped to another account. A pipe orders parent and child, so
 * the connection is tried only once the child has reported on its listener.
 */
#include "lib/instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

// Uses lstat, so a link would be reported as itself and not as the folder it points to.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Binding creates the socket file, so the path must not exist yet. A failed bind or listen gives
// an empty UniqueFd, which callers test as false.
UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

TEST(InstanceSocket, LiesInAFolderOnlyTheUserCanEnter) {
  TempDir dir;
  const Folders folders{dir.path() / "data", dir.path() / "logs", dir.path() / "config"};
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  const fs::path fallback = dir.path() / "data" / "instance";
  const struct {
    const char* what;
    std::optional<unsigned> runtime_mode;  // nothing: the variable is unset
    fs::path folder;
  } cases[] = {
      {"a private runtime folder", 0700, runtime},
      {"a runtime folder others can write", 0777, fallback},
      {"a runtime folder others can enter", 0755, fallback},
      {"no runtime folder", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    // The mode is set before each call because the choice depends on it: 0700 keeps the runtime
    // folder, while 0777 and 0755 both lead to data/instance.
    if (c.runtime_mode) ::chmod(runtime.c_str(), *c.runtime_mode);
    testing::EnvOverride env("XDG_RUNTIME_DIR", c.runtime_mode ? runtime.c_str() : nullptr);
    auto path = instance_socket_path(folders, "0123abcd");
    ASSERT_TRUE(path.has_value()) << c.what << ": " << path.error();
    EXPECT_EQ(path->parent_path(), c.folder) << c.what;
    EXPECT_EQ(path->filename(), "com.tessarine.notes-0123abcd.sock") << c.what;
    EXPECT_EQ(mode_of(path->parent_path()), 0700u) << c.what;
  }
  // An instance folder that an earlier version left open is narrowed; a link there is refused.
  ::chmod(fallback.c_str(), 0755);
  testing::EnvOverride env("XDG_RUNTIME_DIR", nullptr);
  ASSERT_TRUE(instance_socket_path(folders, "x").has_value());
  EXPECT_EQ(mode_of(fallback), 0700u);
  // The real folder has to go first, or the link could not be created under the same name.
  fs::remove_all(fallback);
  fs::create_directory_symlink(runtime, fallback);
  EXPECT_FALSE(instance_socket_path(folders, "x").has_value());
}

// Another account listening first where the app looks (a shared folder it could write) is not
// handed anything, and the launch goes on to start on its own.
TEST(InstanceSocket, ASquattedSocketIsNotBelievedAndOurOwnIs) {
  TempDir dir;
  const fs::path ours = dir.path() / "ours.sock";
  UniqueFd own = listen_at(ours);
  ASSERT_TRUE(own);
  // One thread can play both sides: the connection completes in the listen queue, before accept4
  // is called.
  UniqueFd connected = connect_to_running_instance(ours);
  ASSERT_TRUE(connected);
  UniqueFd accepted(::accept4(own.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(peer_is_same_user(accepted.get()));
  EXPECT_FALSE(connect_to_running_instance(dir.path() / "nobody-listens.sock"));

  if (::geteuid() != 0) GTEST_SKIP() << "another account is played by root dropping to nobody";
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const fs::path squatted = shared / "squatted.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // The group is dropped first, since after setuid the process would no longer have the right to
    // change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    UniqueFd fd = listen_at(squatted);
    char ok = fd ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    // Accepts whatever comes and reads it, as a squatter would.
    for (;;) {
      const int peer = ::accept(fd.get(), nullptr, nullptr);
      char buffer[256];
      while (peer >= 0 && ::read(peer, buffer, sizeof buffer) > 0) {
      }
      if (peer >= 0) ::close(peer);
    }
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has tried to listen. Without this wait the refusal below could merely
  // mean that nobody was listening yet.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  EXPECT_FALSE(connect_to_running_instance(squatted));
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace tess
