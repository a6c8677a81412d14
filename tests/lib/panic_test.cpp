#include "lib/panic.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "support/proc_limits.hpp"

namespace tess {
namespace {

std::string core_limits_line() { return testing::proc_limit("self", "Max core file size"); }

// What the start-up call leaves: 0 when the process is sealed, 2 when it is dumpable, 3 when
// a core file may still be written.
int sealed_state() {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0 ||
      core_limits_line() != "0 0") {
    return 3;
  }
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 2;
}

// As after `ulimit -c unlimited`, the start-up call, and a crash through the hook: the child
// ends with the hook's status unless a check fails first.
[[noreturn]] void seal_then_crash() {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CORE, &unlimited);
  install_panic_hook();
  if (!keep_memory_out_of_dumps(false) || sealed_state() != 0) ::_exit(sealed_state() + 10);
  // The hard limit went to 0 too: the process cannot raise it back.
  if (::setrlimit(RLIMIT_CORE, &unlimited) == 0) ::_exit(20);
  std::terminate();
}

[[noreturn]] void keep_in_a_rig() {
  const rlimit some{4096, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CORE, &some);
  (void)keep_memory_out_of_dumps(true);
  const bool unchanged =
      ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 && core_limits_line() == "4096 unlimited";
  ::_exit(unchanged ? 0 : 1);
}

// Run in children: the call cannot be undone in a process.
TEST(CoreDumps, AUsersBuildLeavesNoCoreAndNoReadableMemoryAndTheCrashHookStillReports) {
  EXPECT_EXIT(seal_then_crash(), ::testing::ExitedWithCode(101),
              "tessarine: fatal error at .*uncaught exception");
}

TEST(CoreDumps, ATestRigsBuildStaysAsItWas) {
  EXPECT_EXIT(keep_in_a_rig(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tess
