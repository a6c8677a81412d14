#include "util/cpu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <ctime>
#include <sched.h>
#include <unistd.h>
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
  // Other programs can only take threads away.
  const int now = default_decode_threads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, budget);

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

TEST(EngineThreads, OnlyTheCoresThisProcessMayRunOnAreCounted) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const auto all = physical_core_count();
  ASSERT_TRUE(all.has_value()) << "no CPU topology under /sys";
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  // Held to one processor (as `taskset -c N` holds a whole run), this thread sees one core.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto narrowed = physical_core_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(narrowed, std::optional<std::uint32_t>(1u));
  EXPECT_EQ(physical_core_count(), all);
  EXPECT_LE(*all, static_cast<std::uint32_t>(CPU_COUNT(&before)));
}

TEST(EngineThreads, ProcessorsBusyWithOtherProgramsLeaveOutThisProcessAndBadReadings) {
  struct Case {
    CpuTimes before, after;
    unsigned logical;
    double others;
  };
  // 4 processors over one second are 400 ticks.
  for (const auto& c : {
           Case{{1000, 500, 10}, {1400, 700, 10}, 4, 2.0},    // half busy, none of it ours
           Case{{1000, 500, 10}, {1400, 700, 110}, 4, 1.0},   // one of the two busy is ours
           Case{{1000, 500, 10}, {1400, 700, 310}, 4, 0.0},   // ours counted per thread, above the rest
           Case{{1000, 500, 10}, {1400, 500, 10}, 4, 4.0},    // nothing idle
           Case{{1000, 500, 10}, {1000, 500, 10}, 4, 0.0},    // no time between
           Case{{1400, 700, 10}, {1000, 500, 10}, 4, 0.0},    // counters that went back
           Case{{1000, 500, 10}, {1400, 700, 10}, 0, 0.0},    // no processor count
       }) {
    EXPECT_NEAR(busy_cpus(c.before, c.after, c.logical).others, c.others, 1e-9)
        << c.after.total << ' ' << c.after.idle << ' ' << c.after.own;
  }
}

TEST(EngineThreads, ThisProcesssShareIsKeptApartForAServerStartedBesideIt) {
  // Two of four processors busy over one second, one of them this process's.
  const BusyCpus busy = busy_cpus({1000, 500, 10}, {1400, 700, 110}, 4);
  EXPECT_NEAR(busy.others, 1.0, 1e-9);
  EXPECT_NEAR(busy.mine, 1.0, 1e-9);
  // Own ticks above the machine's busy time (rounding of the two files) count as all of it.
  const BusyCpus over = busy_cpus({1000, 500, 10}, {1400, 700, 310}, 4);
  EXPECT_NEAR(over.others, 0.0, 1e-9);
  EXPECT_NEAR(over.mine, 2.0, 1e-9);
  // The two choices differ only by this process's share.
  const EngineThreads apart = engine_threads_now();
  const EngineThreads together = engine_threads_now(BusyCount::ThisProcessToo);
  EXPECT_LE(together.threads, apart.threads);
  EXPECT_GE(together.others_busy, apart.others_busy);
}

TEST(EngineThreads, EveryCoreOtherProgramsTakeCostsOneThreadDownToOne) {
  struct Case {
    int budget, physical;
    double others;
    int threads;
  };
  for (const auto& c : {Case{7, 8, 0.0, 7}, Case{7, 8, 0.3, 7}, Case{7, 8, 0.35, 6},
                        Case{7, 8, 1.2, 6}, Case{7, 8, 4.0, 3}, Case{7, 8, 3.9, 3},
                        Case{7, 8, 7.5, 1}, Case{7, 8, 40.0, 1}, Case{3, 8, 2.0, 3},
                        Case{3, 8, 5.0, 2}, Case{1, 2, 0.0, 1}, Case{1, 2, 2.0, 1},
                        Case{0, 2, 0.0, 1}}) {
    EXPECT_EQ(threads_beside(c.budget, c.physical, c.others), c.threads)
        << c.budget << ' ' << c.physical << ' ' << c.others;
  }
}

TEST(EngineThreads, TheReadingCountsThisProcesssOwnWorkApart) {
  const auto before = read_cpu_times();
  ASSERT_TRUE(before.has_value());
  // A third of a second of this process's own processor time.
  timespec start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  for (timespec now = start;; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now)) {
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 330) break;
  }
  const auto after = read_cpu_times();
  ASSERT_TRUE(after.has_value());
  const long ticks = sysconf(_SC_CLK_TCK);
  EXPECT_GE(after->own - before->own, static_cast<std::uint64_t>(ticks / 4));
  EXPECT_GT(after->total, before->total);
  EXPECT_LE(after->idle - before->idle, after->total - before->total);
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
