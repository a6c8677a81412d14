// How many threads the engines may use. A therapist's machine is never idle (a video call runs
// beside the app in telehealth), and the engines' threads wait for each other: one thread that
// loses its core stalls the rest. So a run in the background never takes every core; a live
// decode, which the user waits on, does where its threads sleep as soon as they wait.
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

// Whether this program's engine threads sleep as soon as they wait (OMP_WAIT_POLICY "passive",
// as the program was started: the OpenMP runtime reads it once, as the program loads).
bool engine_waits_passive();

// Where the engines' threads sleep as soon as they wait: on one or two processors. whisper.cpp's
// threads meet after every step of a decode; left to the runtime's default, a thread that
// arrives first spins a long while before it sleeps, and beside other busy programs it burns the
// time slice that the thread it waits for needs (on two cores beside four busy loops a 12-s
// chunk took 15–28 s on two such threads, 6–8 s on two that sleep at once). Where two threads
// meet, sleeping at once costs nothing on idle cores (a 12-s chunk 2.0 s either way); where more
// do, it does (three: +5–10 %, four: +15–20 %, six: +50 %), so larger machines keep the default
// and fit their thread counts to the load instead.
inline constexpr int kMostProcessorsForPassiveWaits = 2;

// Whether this program should wait passively: it may use at most
// `kMostProcessorsForPassiveWaits` processors and neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is
// set (a choice of the user's stays).
bool passive_engine_waits_wanted(const CpuLimitFiles& files = {});
// Starts the program again with OMP_WAIT_POLICY=PASSIVE before anything else runs when that is
// wanted. Returns only when it is not, or when starting again failed (the program then goes on
// as it was started).
void start_with_passive_engine_waits();

// Threads for a decode the user waits on while the session goes on (a live chunk): the setting
// when there is one; with passive waits every processor this process may use, at most 8 (4 when
// unknown), since a waiting thread gives its processor back at once and beside busy programs
// each thread earns its own share of the processors; otherwise `engine_threads_now`.
int foreground_engine_threads(const CpuLimitFiles& files = {});

// The thread choice and where it came from, and how waiting threads wait, for the start-up log.
std::string engine_thread_summary();

}  // namespace tess
