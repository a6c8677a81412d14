// How many threads the engines may use. A therapist's machine is never idle (a video call runs
// beside the app in telehealth), and the engines' threads wait for each other: one thread that
// loses its core stalls the rest. So an engine never takes every core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Distinct (package, core) pairs under /sys/devices/system/cpu of the processors this process
// may run on; nothing when unreadable.
std::optional<std::uint32_t> physical_core_count();

// Where the processor limits of this process are read from. The machine's own files unless a
// test points them elsewhere.
struct CpuLimitFiles {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";  // "0::/its/path" names the cgroup
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";     // where that path is mounted
};

// Logical processors the calling thread may run on (its affinity mask, which the threads it
// starts and the programs it runs inherit); nothing when it cannot be read.
std::optional<int> affinity_cpu_count();

// The processors' worth of time that the cgroup v2 quota grants: `cpu.max` ("QUOTA PERIOD", or
// "max PERIOD" for none) of this process's cgroup and of every cgroup above it, the smallest;
// nothing without a quota or when the files cannot be read.
std::optional<double> cgroup_cpu_quota(const CpuLimitFiles& files = {});

// The processors an engine may keep busy: the affinity count, lowered to the whole processors
// the quota grants (threads beyond a quota are throttled together, which stalls threads that
// wait for each other), at least 1; nothing when neither limits it.
std::optional<int> usable_cpu_count(const CpuLimitFiles& files = {});

// Threads for one engine run: TESSARINE_ENGINE_THREADS when it is a number from 1 to 64;
// otherwise one fewer than the physical cores this process may run on (the logical processors
// when the topology is unreadable), at least 1 and at most 8. Either way never more than the
// processors the process may use.
int engine_thread_budget();
int engine_thread_budget(const CpuLimitFiles& files);

// Processor time since boot as /proc/stat and /proc/self/stat count it, in clock ticks, over the
// processors this process may run on.
struct CpuTimes {
  std::uint64_t total = 0;  // those processors, every state
  std::uint64_t idle = 0;   // idle and waiting for input or output
  std::uint64_t own = 0;    // this process's threads, user and system
  unsigned processors = 0;  // how many processors `total` and `idle` count
};

// The summed ticks of /proc/stat's processor lines ("cpuN …") whose number `allowed` admits
// (every one when it is empty); nothing when no such line reads.
struct ProcessorTicks {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  unsigned processors = 0;
};
std::optional<ProcessorTicks> processor_ticks(std::string_view proc_stat,
                                              const std::vector<bool>& allowed);

// The reading now; nothing when either file cannot be read or parsed.
std::optional<CpuTimes> read_cpu_times();

// Logical processors kept busy between two readings: by other programs (the counted processors'
// busy time less this process's own, as a share of the interval times their count) and by this
// process.
struct BusyCpus {
  double others = 0.0;
  double mine = 0.0;
};
BusyCpus busy_cpus(const CpuTimes& before, const CpuTimes& after, unsigned logical);

// Threads for a run that starts now, when other programs keep `others_busy` logical processors
// busy: the budget, less one thread per core the others take (up to 0.3 of a core is noise and
// ignored), at least 1. The engines' threads wait for each other, so a thread without a core of
// its own stalls the run; fewer threads with cores of their own finish sooner.
int threads_beside(int budget, int physical, double others_busy);

struct EngineThreads {
  int threads = 1;
  int budget = 1;
  double others_busy = 0.0;  // logical processors that the counted programs kept busy
};

// An in-process decode leaves this process's own work out (its other threads are its own
// decodes, which the budget already shares out); a server started beside it counts it too.
enum class BusyCount { OthersOnly, ThisProcessToo };

// Threads for an engine run that starts now: the setting when there is one, otherwise the budget
// fitted to the cores that other programs leave free, measured since the last call when that was
// a quarter of a second to half a minute ago, else over a quarter of a second now.
EngineThreads engine_threads_now(BusyCount count = BusyCount::OthersOnly);

// The thread choice and where it came from, and how waiting threads wait, for the start-up log.
std::string engine_thread_summary();

}  // namespace tess
