#include "util/cpu.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

using testing::EnvOverride;

TEST(EngineThreads, TheSettingWinsWhenItIsACountAndIsIgnoredOtherwise) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  const int chosen = engine_thread_budget();
  // A setting above the processors this process may use gets those.
  const int usable = usable_cpu_count().value_or(64);
  struct Case {
    const char* value;
    int threads;  // 0: the machine's own choice
  };
  for (const auto& c : {Case{"3", 3}, Case{"+12", 12}, Case{"1", 1}, Case{"64", 64},
                        Case{"0", 0}, Case{"65", 0}, Case{"-2", 0}, Case{"two", 0},
                        Case{"", 0}}) {
    EnvOverride env("TESSARINE_ENGINE_THREADS", c.value);
    EXPECT_EQ(engine_thread_budget(), c.threads ? std::min(c.threads, usable) : chosen)
        << '"' << c.value << '"';
  }
}

// The calling thread's processors cut to the first `n` it may use; the old mask comes back when
// the object goes.
class PinnedThread {
 public:
  explicit PinnedThread(int n) {
    CPU_ZERO(&before_);
    EXPECT_EQ(sched_getaffinity(0, sizeof before_, &before_), 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
  }
  ~PinnedThread() { sched_setaffinity(0, sizeof before_, &before_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t before_;
};

TEST(EngineThreads, AnAffinityMaskCapsEveryEnginesThreads) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  const int free_budget = engine_thread_budget();
  const auto allowed = affinity_cpu_count();
  ASSERT_TRUE(allowed.has_value());
  // Two processors where the machine gives three or more, else one.
  const int pin = *allowed > 2 ? 2 : 1;
  struct Seen {
    std::optional<int> affinity;
    int budget = 0, now = 0, server_start = 0, decode = 0, set = 0;
  } seen;
  std::thread pinned([&] {
    PinnedThread mask(pin);
    seen.affinity = affinity_cpu_count();
    seen.budget = engine_thread_budget();
    seen.now = engine_threads_now().threads;
    seen.server_start = engine_threads_now(BusyCount::ThisProcessToo).threads;
    seen.decode = default_decode_threads();
    EnvOverride many("TESSARINE_ENGINE_THREADS", "16");
    seen.set = engine_thread_budget();
  });
  pinned.join();
  EXPECT_EQ(seen.affinity, pin);
  EXPECT_EQ(seen.budget, std::min(free_budget, pin));
  EXPECT_LE(seen.now, pin);
  EXPECT_LE(seen.server_start, pin);
  EXPECT_LE(seen.decode, pin);
  EXPECT_EQ(seen.set, pin);
  // This thread's own mask was left as it was.
  EXPECT_EQ(affinity_cpu_count(), allowed);
}

// A fake cgroup tree: the membership file and the cpu.max of each level that has one.
struct FakeCgroup {
  explicit FakeCgroup(const std::filesystem::path& dir, const std::string& membership,
                      const std::vector<std::pair<std::string, std::string>>& cpu_max) {
    files.self_cgroup = dir / "cgroup";
    files.cgroup_root = dir / "fs";
    std::filesystem::create_directories(files.cgroup_root);
    std::ofstream(files.self_cgroup) << membership;
    for (const auto& [level, text] : cpu_max) {
      std::filesystem::create_directories(files.cgroup_root / level);
      std::ofstream(files.cgroup_root / level / "cpu.max") << text;
    }
  }
  CpuLimitFiles files;
};

TEST(EngineThreads, TheCgroupQuotaIsTheSmallestOnTheWayUpAndMaxMeansNone) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> cpu_max;
    std::optional<double> quota;
  };
  const std::string here = "0::/user.slice/app.scope\n";
  const std::vector<Case> cases = {
      {"a quota of two", here, {{"user.slice/app.scope", "200000 100000\n"}}, 2.0},
      {"no quota", here, {{"user.slice/app.scope", "max 100000\n"}}, std::nullopt},
      {"a tighter parent", here,
       {{"user.slice/app.scope", "400000 100000\n"}, {"user.slice", "150000 100000\n"}}, 1.5},
      {"a looser parent", here,
       {{"user.slice/app.scope", "50000 100000"}, {"user.slice", "800000 100000"}}, 0.5},
      {"only the parent", here, {{"user.slice", "300000 100000"}}, 3.0},
      {"the namespace's root", "0::/\n", {{"", "100000 50000"}}, 2.0},
      {"version 1 lines only", "4:cpu,cpuacct:/user.slice\n1:name=systemd:/\n",
       {{"user.slice", "200000 100000"}}, std::nullopt},
      {"version 1 and 2 lines", "4:cpu:/x\n0::/user.slice/app.scope\n",
       {{"user.slice/app.scope", "300000 100000"}}, 3.0},
      {"unreadable values", here, {{"user.slice/app.scope", "lots 100000"}}, std::nullopt},
      {"a zero period", here, {{"user.slice/app.scope", "100000 0"}}, std::nullopt},
      {"no cpu.max anywhere", here, {}, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const FakeCgroup fake(dir.path() / std::to_string(i++), c.membership, c.cpu_max);
    const auto quota = cgroup_cpu_quota(fake.files);
    ASSERT_EQ(quota.has_value(), c.quota.has_value()) << c.what;
    if (quota) {
      EXPECT_DOUBLE_EQ(*quota, *c.quota) << c.what;
    }
  }
  CpuLimitFiles missing;
  missing.self_cgroup = dir.path() / "absent";
  EXPECT_FALSE(cgroup_cpu_quota(missing).has_value());
}

TEST(EngineThreads, AQuotaCapsTheBudgetToItsWholeProcessorsAtLeastOne) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  testing::TempDir dir;
  const FakeCgroup none(dir.path() / "none", "0::/a\n", {{"a", "max 100000"}});
  const int free_budget = engine_thread_budget(none.files);
  EXPECT_EQ(usable_cpu_count(none.files), affinity_cpu_count());
  struct Case {
    const char* cpu_max;
    int usable;
  };
  for (const auto& c : {Case{"200000 100000", 2}, Case{"250000 100000", 2},
                        Case{"50000 100000", 1}, Case{"100000 100000", 1}}) {
    const FakeCgroup fake(dir.path() / c.cpu_max, "0::/a\n", {{"a", c.cpu_max}});
    EXPECT_EQ(usable_cpu_count(fake.files), std::min(c.usable, affinity_cpu_count().value_or(64)))
        << c.cpu_max;
    EXPECT_EQ(engine_thread_budget(fake.files), std::min(free_budget, c.usable)) << c.cpu_max;
  }
}

// A live decode, which the user waits on, takes every processor this process may use when its
// waiting threads sleep at once; with spinning waits it keeps the background rule.
TEST(EngineThreads, ALiveDecodeTakesEveryUsableProcessorOnlyWhenWaitingThreadsSleep) {
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  testing::TempDir dir;
  const int allowed = affinity_cpu_count().value_or(4);
  struct Case {
    const char* policy;
    const char* cpu_max;
    std::optional<int> threads;  // nothing: the background rule
  };
  const std::vector<Case> cases = {
      {"PASSIVE", "max 100000", std::min(allowed, 8)},
      {"passive", "max 100000", std::min(allowed, 8)},
      {"PASSIVE", "150000 100000", 1},
      {"PASSIVE", "300000 100000", std::min(allowed, 3)},
      {"ACTIVE", "max 100000", std::nullopt},
      {"", "max 100000", std::nullopt},
      {nullptr, "max 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.policy ? c.policy : "unset") + " / " + c.cpu_max;
    const FakeCgroup fake(dir.path() / std::to_string(&c - cases.data()), "0::/a\n",
                          {{"a", c.cpu_max}});
    EnvOverride policy("OMP_WAIT_POLICY", c.policy);
    EXPECT_EQ(engine_waits_passive(), c.threads.has_value()) << what;
    const int threads = foreground_engine_threads(fake.files);
    if (c.threads) {
      EXPECT_EQ(threads, *c.threads) << what;
    } else {
      EXPECT_GE(threads, 1) << what;
      EXPECT_LE(threads, engine_thread_budget()) << what;
    }
  }
  // The setting wins over both.
  EnvOverride passive("OMP_WAIT_POLICY", "PASSIVE");
  EnvOverride three("TESSARINE_ENGINE_THREADS", "3");
  EXPECT_EQ(foreground_engine_threads(), std::min(allowed, 3));
}

// The program waits passively only on one or two processors, and never over the user's choice.
TEST(EngineWait, WaitingThreadsSleepAtOnceOnlyOnOneOrTwoProcessorsUnlessTheUserChose) {
  testing::TempDir dir;
  const int allowed = affinity_cpu_count().value_or(4);
  struct Case {
    const char* cpu_max;
    const char* policy;
    const char* spins;
    bool wanted;
  };
  for (const auto& c : {Case{"150000 100000", nullptr, nullptr, true},
                        Case{"200000 100000", nullptr, nullptr, true},
                        Case{"300000 100000", nullptr, nullptr, allowed <= 2},
                        Case{"max 100000", nullptr, nullptr, allowed <= 2},
                        Case{"150000 100000", "ACTIVE", nullptr, false},
                        Case{"150000 100000", "PASSIVE", nullptr, false},
                        Case{"150000 100000", nullptr, "300000", false}}) {
    const FakeCgroup fake(dir.path() / (std::string(c.cpu_max) + (c.policy ? c.policy : "") +
                                        (c.spins ? c.spins : "")),
                          "0::/a\n", {{"a", c.cpu_max}});
    EnvOverride policy("OMP_WAIT_POLICY", c.policy);
    EnvOverride spins("GOMP_SPINCOUNT", c.spins);
    EXPECT_EQ(passive_engine_waits_wanted(fake.files), c.wanted)
        << c.cpu_max << " " << (c.policy ? c.policy : "-") << " " << (c.spins ? c.spins : "-");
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

// What `read` gives with this thread held to the first processor it may run on (as `taskset -c N`
// holds a whole run); the mask is put back before it returns.
template <typename Read>
auto on_one_processor(Read read) {
  cpu_set_t before;
  CPU_ZERO(&before);
  EXPECT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto got = read();
  EXPECT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  return got;
}

TEST(EngineThreads, OnlyTheCoresThisProcessMayRunOnAreCounted) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const auto all = physical_core_count();
  ASSERT_TRUE(all.has_value()) << "no CPU topology under /sys";
  EXPECT_EQ(on_one_processor([] { return physical_core_count(); }),
            std::optional<std::uint32_t>(1u));
  EXPECT_EQ(physical_core_count(), all);
  EXPECT_LE(*all, static_cast<std::uint32_t>(CPU_COUNT(&allowed)));

  // The busy reading too: programs on the processors this process may not use (a second run
  // pinned beside this one) take nothing from its engines.
  const auto ticks = read_cpu_times();
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ(ticks->processors, static_cast<unsigned>(CPU_COUNT(&allowed)));
  const auto narrowed = on_one_processor([] { return read_cpu_times(); });
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(narrowed->processors, 1u);
  if (CPU_COUNT(&allowed) > 1) {
    EXPECT_LT(narrowed->total, ticks->total);
  }
}

TEST(EngineThreads, OnlyTheProcessorsOfTheMaskAreReadFromTheMachinesTicks) {
  // The machine's own line sums every processor and is never read; a line too short to hold the
  // idle column is no reading; "cpufreq" is no processor.
  const std::string stat =
      "cpu  900 0 900 9000 0 0 0 0 0 0\n"
      "cpu0 10 0 10 80 0 0 0 0 0 0\n"
      "cpu1 20 0 20 50 10 0 0 0 0 0\n"
      "cpu2 30 0 30 40 0 0 0 0\n"
      "cpu3 40 0 40\n"
      "cpufreq 1 2 3 4 5\n"
      "intr 12345 0 0\n";
  struct Case {
    std::vector<bool> allowed;
    std::optional<ProcessorTicks> ticks;
  };
  for (const auto& c : {
           Case{{}, ProcessorTicks{300, 180, 3}},                       // no mask: every reading
           Case{{false, true}, ProcessorTicks{100, 60, 1}},             // one processor
           Case{{true, false, true, false}, ProcessorTicks{200, 120, 2}},
           Case{{false, false, false, true}, std::nullopt},             // its line is no reading
           Case{{false, false, false, false, false, true}, std::nullopt},  // not in the file
       }) {
    const auto got = processor_ticks(stat, c.allowed);
    ASSERT_EQ(got.has_value(), c.ticks.has_value()) << c.allowed.size();
    if (!got) continue;
    EXPECT_EQ(got->total, c.ticks->total);
    EXPECT_EQ(got->idle, c.ticks->idle);
    EXPECT_EQ(got->processors, c.ticks->processors);
  }
  EXPECT_FALSE(processor_ticks("cpu  1 2 3 4\nintr 5\n", {}).has_value());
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
  struct Case {
    const char* policy;
    const char* spins;
    const char* says;
  };
  for (const auto& c : {Case{"PASSIVE", nullptr, "OMP_WAIT_POLICY=PASSIVE"},
                        Case{nullptr, "10000", "GOMP_SPINCOUNT=10000"},
                        Case{"PASSIVE", "0", "OMP_WAIT_POLICY=PASSIVE, GOMP_SPINCOUNT=0"},
                        Case{nullptr, nullptr, "GOMP_SPINCOUNT unset, the runtime's default"}}) {
    EnvOverride policy("OMP_WAIT_POLICY", c.policy);
    EnvOverride spins("GOMP_SPINCOUNT", c.spins);
    EXPECT_NE(engine_thread_summary().find(c.says), std::string::npos) << c.says;
  }
  // Where waiting threads sleep at once the log also says what a live decode takes.
  EnvOverride unset("TESSARINE_ENGINE_THREADS", nullptr);
  EnvOverride passive("OMP_WAIT_POLICY", "PASSIVE");
  EXPECT_NE(engine_thread_summary().find(
                "; a live decode takes " + std::to_string(foreground_engine_threads()) + ";"),
            std::string::npos)
      << engine_thread_summary();
}

}  // namespace
}  // namespace tess
