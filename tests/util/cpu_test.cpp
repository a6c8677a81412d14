#include "util/cpu.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tess
