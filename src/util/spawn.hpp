// Starting a child program that holds nothing of the application's but what it is handed: its
// standard descriptors and its environment. Every other descriptor is closed in the child before
// the program runs, whatever its close-on-exec flag says, and the child asks the kernel to end it
// when the thread that started it goes (PR_SET_PDEATHSIG), so it never outlives the application.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tess {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  // What becomes the child's standard input, output and error; -1 gives /dev/null.
  std::array<int, 3> stdio = {-1, -1, -1};
  // Resource limits set in the child before the program runs, soft and hard alike, so the
  // program cannot raise them again.
  std::vector<std::pair<int, rlim_t>> limits;
  // Whether the program, and anything it starts, runs without the means to gain privileges
  // (set-user-id files, file capabilities): PR_SET_NO_NEW_PRIVS.
  bool no_new_privs = false;
};

// The child's pid, or the errno of what failed (the program's own exec failure included). Any
// thread may call it: the fork happens on one thread that lives as long as the process, so the
// child dies with the process, not with the thread that asked.
std::expected<pid_t, int> spawn_contained(const SpawnRequest& request);

}  // namespace tess
