#include "util/cpu.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

using testing::EnvOverride;

TEST(EngineThreads, TheSettingWinsWhenItIsACountAndIsIgnoredOtherwise) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  const int chosen = engine_thread_budget();
  struct Case {
    const char* value;
    int threads;  // 0: the machine's own choice
  };
  for (const auto& c : {Case{"3", 3}, Case{"+12", 12}, Case{"1", 1}, Case{"64", 64},
                        Case{"0", 0}, Case{"65", 0}, Case{"-2", 0}, Case{"two", 0},
                        Case{"", 0}}) {
    EnvOverride env("TESSARINE_ENGINE_THREADS", c.value);
    EXPECT_EQ(engine_thread_budget(), c.threads ? c.threads : chosen) << '"' << c.value << '"';
  }
}

TEST(EngineThreads, AnEngineNeverTakesEveryCoreAndTheLiveDecodesShareOneBudget) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  const unsigned logical = std::thread::hardware_concurrency();
  const int budget = engine_thread_budget();
  EXPECT_GE(budget, 1);
  EXPECT_LE(budget, 8);
  if (auto physical = physical_core_count(); physical && *physical > 1) {
    EXPECT_LT(budget, static_cast<int>(*physical));
  }
  if (logical > 1) {
    EXPECT_LT(budget, static_cast<int>(logical));
  }
  EXPECT_EQ(default_decode_threads(), budget);

  for (const char* workers : {"1", "2", "4"}) {
    EnvOverride env("TESSARINE_DECODE_THREADS", workers);
    const int each = live_chunk_decode_threads();
    EXPECT_GE(each, 1);
    // Together the live decodes stay within the budget unless it is smaller than the workers.
    if (budget >= static_cast<int>(decode_thread_count())) {
      EXPECT_LE(each * static_cast<int>(decode_thread_count()), budget) << workers;
    }
  }
  EXPECT_NE(engine_thread_summary().find(std::to_string(budget)), std::string::npos);
}

TEST(EngineWait, TheStartUpLogSaysHowWaitingThreadsWait) {
  {
    EnvOverride policy("OMP_WAIT_POLICY", "PASSIVE");
    EXPECT_NE(engine_thread_summary().find("OMP_WAIT_POLICY=PASSIVE"), std::string::npos);
  }
  EnvOverride unset("OMP_WAIT_POLICY", nullptr);
  EXPECT_NE(engine_thread_summary().find("OMP_WAIT_POLICY unset"), std::string::npos);
}

// Run only by the test below, in the program it started again: writes the wait policy this run
// of the program was started with.
TEST(EngineWait, DISABLED_WritesThePolicyItStartedWith) {
  const char* out = std::getenv("TESSARINE_TEST_POLICY_OUT");
  ASSERT_NE(out, nullptr);
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  std::ofstream(out) << (policy != nullptr ? policy : "(unset)");
}

TEST(EngineWait, AStartWithoutAPolicyStartsAgainWithPassiveAndAGivenPolicyStays) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tess-wait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto policy_in_restart = [&](const char* given) {
    const auto out = dir / "policy";
    std::filesystem::remove(out);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("TESSARINE_TEST_POLICY_OUT", out.c_str(), 1);
      if (given != nullptr) {
        ::setenv("OMP_WAIT_POLICY", given, 1);
      } else {
        ::unsetenv("OMP_WAIT_POLICY");
      }
      char name[] = "tessarine_tests";
      char filter[] = "--gtest_filter=EngineWait.DISABLED_WritesThePolicyItStartedWith";
      char disabled[] = "--gtest_also_run_disabled_tests";
      char* argv[] = {name, filter, disabled, nullptr};
      restart_with_passive_engine_wait(argv);
      // Not started again: the policy given is the one this run keeps.
      std::ofstream(out) << "no restart:" << std::getenv("OMP_WAIT_POLICY");
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text;
    std::getline(std::ifstream(out), text);
    return text;
  };
  EXPECT_EQ(policy_in_restart(nullptr), "PASSIVE");
  EXPECT_EQ(policy_in_restart("ACTIVE"), "no restart:ACTIVE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tess
