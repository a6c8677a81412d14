/*
 * Works out how many threads the engine may use on this machine at this moment. The lasting budget
 * is the physical core count less one, or a number set in the process tuning, and either is capped
 * by the affinity mask and the cgroup quota. `engine_threads_now` lowers that budget by the load
 * it finds between two readings of /proc, which it keeps in static variables behind a mutex for
 * all its callers. `start_with_passive_engine_waits` may replace the running program with a fresh
 * start of itself, so it belongs before any work that must not be lost.
 */
#include "util/cpu.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "util/trim.hpp"
#include "util/util.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// Limits only the counts derived from the machine; a thread count set in the tuning may exceed it.
constexpr int kMaxEngineThreads = 8;

// A topology file's text without its line end; nothing when it cannot be read.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::string(trim_whitespace(*text));
}

// The processors the calling thread may run on, indexed by number. The mask is sized for the
// machine's processors; a machine with more than the fixed set's 1024 needs a larger one.
std::optional<std::vector<bool>> affinity_mask() {
  // Tries masks for 1024, 4096, 16384 and 65536 processors, and gives up after that.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 16); cpus *= 4) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    // Whole words of `unsigned long`, rounded up, give the mask the size and alignment that the
    // cast to `cpu_set_t` needs.
    std::vector<unsigned long> words((bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    auto* set = reinterpret_cast<cpu_set_t*>(words.data());
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::vector<bool> mask(cpus);
      for (std::size_t n = 0; n < cpus; ++n) mask[n] = CPU_ISSET_S(n, bytes, set);
      return mask;
    }
    // EINVAL means the kernel's mask is larger than the buffer, so a larger one is worth trying;
    // another error would not go away with size.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// Read once: every decode asks, and the machine's cores do not change while it runs.
int cores_for_budget() {
  // The first caller fills this and concurrent callers wait for it. An affinity changed later is
  // not seen here, but `engine_thread_budget` reads the mask anew for its cap.
  static const int cores = [] {
    if (auto physical = physical_core_count()) return static_cast<int>(*physical);
    const unsigned logical = std::thread::hardware_concurrency();
    // The standard library answers 0 when it cannot tell, and 4 is assumed then.
    return logical == 0 ? 4 : static_cast<int>(logical);
  }();
  return cores;
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses.
std::optional<std::uint64_t> own_ticks(const std::string& stat) {
  // The last parenthesis is searched for, since a command name such as "a) b" would end the name
  // too early at the first one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  // After the name: state (3), ppid … cmajflt (4–12), utime (14), stime (15).
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14 || number == 15) {
      try {
        (number == 14 ? user : system) = std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    // Both fields have been read at this point. A text that ends sooner leaves the loop and gives
    // nothing instead of a partial sum.
    if (number == 15) return user + system;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessorTicks> processor_ticks(std::string_view proc_stat,
                                              const std::vector<bool>& allowed) {
  ProcessorTicks ticks;
  std::string_view rest = proc_stat;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "cpuN user nice system idle iowait irq softirq steal …"; the machine's own "cpu " line
    // sums every processor and is left out.
    if (!line.starts_with("cpu") || line.size() < 4 ||
        !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields{std::string(line.substr(3))};
    std::size_t number = 0;
    if (!(fields >> number)) continue;
    // An empty `allowed` admits every processor; otherwise a number beyond the mask counts as not
    // allowed.
    if (!allowed.empty() && (number >= allowed.size() || !allowed[number])) continue;
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    std::uint64_t value = 0;
    int column = 0;
    // Guest time is already counted in user.
    for (; column < 8 && fields >> value; ++column) {
      total += value;
      // Columns 3 and 4 are idle and iowait, and a processor waiting for a disk is free for other
      // work. "cpu0 100 0 50 800 50 0 0 0" adds 1000 to the total and 850 to idle.
      if (column == 3 || column == 4) idle += value;
    }
    if (column < 4) continue;  // not a reading: no idle column
    ticks.total += total;
    ticks.idle += idle;
    ++ticks.processors;
  }
  if (ticks.processors == 0 || ticks.total == 0) return std::nullopt;
  return ticks;
}

// When the affinity mask cannot be read, an empty one is passed on, and the reading then covers
// every processor.
std::optional<CpuTimes> read_cpu_times() {
  const auto stat = read_file("/proc/stat");
  const auto self = read_file("/proc/self/stat");
  if (!stat || !self) return std::nullopt;
  // Programs on processors this process may not use take nothing from its engines.
  const auto ticks = processor_ticks(*stat, affinity_mask().value_or(std::vector<bool>{}));
  const auto own = own_ticks(*self);
  if (!ticks || !own) return std::nullopt;
  return CpuTimes{ticks->total, ticks->idle, *own, ticks->processors};
}

BusyCpus busy_cpus(const CpuTimes& before, const CpuTimes& after, unsigned logical) {
  // The counters are unsigned, so a total that ran backwards would wrap to a huge span, and an
  // equal one would divide by zero below.
  if (after.total <= before.total || logical == 0) return {};
  const double span = static_cast<double>(after.total - before.total);
  // The kernel's iowait count can decrease between readings. A drop is taken as no idle time
  // rather than as a wrapped difference.
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  const double own = after.own >= before.own ? static_cast<double>(after.own - before.own) : 0.0;
  // /proc/stat counts every processor's ticks; a process's own ticks are counted per thread.
  const double busy = std::clamp(std::max(0.0, span - idle) / span * logical, 0.0,
                                 static_cast<double>(logical));
  // One processor's share of the span is `span / logical`. With 8 processors, 800 ticks passed,
  // 400 idle and 200 own, 4 processors were busy, 2 of them with this process and 2 with others.
  // The minimum keeps the others' part from going below zero.
  const double mine = std::min(own / (span / logical), busy);
  return {busy - mine, mine};
}

int threads_beside(int budget, int physical, double others_busy) {
  // Also guards the clamp below, whose upper bound must not lie under its lower bound of 1.
  if (budget < 1) return 1;
  // A load up to 0.3 of a processor costs no thread; beyond that each begun processor costs one.
  // With 8 cores and a budget of 7, a load of 0.3 leaves 7 threads and a load of 1.2 leaves 6.
  const double taken = std::ceil(std::max(0.0, others_busy - 0.3));
  // One core stays free in any case. The load is capped at the core count before the conversion to
  // `int`; a negative result is raised to 1 by the clamp.
  const int free_cores = physical - 1 - static_cast<int>(std::min(taken, static_cast<double>(physical)));
  return std::clamp(free_cores, 1, budget);
}

EngineThreads engine_threads_now(BusyCount count) {
  const int budget = engine_thread_budget();
  // A set thread count is not lowered by load, and a budget of one cannot be, so neither case pays
  // for a measurement.
  if (process_tuning().engine_threads || budget <= 1) return {budget, budget, 0.0};
  using Clock = std::chrono::steady_clock;
  constexpr auto kShortest = std::chrono::milliseconds(250);
  constexpr auto kOldest = std::chrono::seconds(30);
  static std::mutex mutex;
  static std::optional<CpuTimes> last;
  static Clock::time_point last_at;
  static BusyCpus last_busy;
  // Held through the sleep below as well: callers arriving meanwhile wait, and can then use the
  // fresh reading instead of each taking their own.
  std::lock_guard lock(mutex);
  auto at = Clock::now();
  // Readings closer together than 250 ms span too few ticks to judge by, so the last result is
  // used again.
  if (!last || at - last_at >= kShortest) {
    std::optional<CpuTimes> before = last;
    // The first call, or one more than 30 seconds after the last reading, would average over
    // nothing or over stale load. It takes a new starting point and blocks for 250 ms; other calls
    // compare with the kept reading and do not sleep.
    if (!before || at - last_at > kOldest) {
      before = read_cpu_times();
      std::this_thread::sleep_for(kShortest);
      at = Clock::now();
    }
    auto now = read_cpu_times();
    // Without a reading the full budget is given, and the kept values stay as they were for the
    // next call.
    if (!before || !now) return {budget, budget, 0.0};
    last_busy = busy_cpus(*before, *now, now->processors);
    last = now;
    last_at = at;
  }
  // Both shares are kept apart in `last_busy`, so callers that count this process and callers that
  // do not can use the same reading.
  const double busy =
      last_busy.others + (count == BusyCount::ThisProcessToo ? last_busy.mine : 0.0);
  return {threads_beside(budget, cores_for_budget(), busy), budget, busy};
}

std::optional<std::uint32_t> physical_core_count() {
  // A process held to some processors (a container's CPU set, `taskset`) counts only their
  // cores: threads beyond them would only take turns on the same ones.
  const auto allowed = affinity_mask();
  // Hardware threads of one core share both ids and fall together in the set. The package is part
  // of the key because core ids repeat between sockets: two sockets with cores 0 to 3 make 8.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    // The folder also holds names such as "cpufreq" and "cpuidle", so digits alone may follow
    // "cpu".
    const auto name = it->path().filename().string();
    if (!name.starts_with("cpu") || name.size() < 4 ||
        !std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const int number = std::atoi(name.c_str() + 3);
    if (allowed && (number >= std::ssize(*allowed) || !(*allowed)[number])) continue;
    auto package = read_trimmed(it->path() / "topology" / "physical_package_id");
    auto core = read_trimmed(it->path() / "topology" / "core_id");
    if (package && core) cores.emplace(std::move(*package), std::move(*core));
  }
  // No readable topology means unknown, not zero, and `cores_for_budget` then falls back to the
  // logical count.
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<int> affinity_cpu_count() {
  const auto mask = affinity_mask();
  if (!mask) return std::nullopt;
  const auto count = static_cast<int>(std::count(mask->begin(), mask->end(), true));
  return count > 0 ? std::optional<int>(count) : std::nullopt;
}

namespace {

// "QUOTA PERIOD" in processors; nothing for "max" or what does not read.
std::optional<double> quota_of(std::string_view cpu_max) {
  const std::string_view text = trim_ascii(cpu_max);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string quota(text.substr(0, blank));
  const std::string period(trim_ascii(text.substr(blank + 1)));
  if (quota == "max") return std::nullopt;
  char* end = nullptr;
  const double q = std::strtod(quota.c_str(), &end);
  // The number must fill its whole text, so "100x" is refused.
  if (end == quota.c_str() || *end != '\0') return std::nullopt;
  const double p = std::strtod(period.c_str(), &end);
  // Written as a negation so that a NaN fails too. "150000 100000" gives 1.5 processors.
  if (end == period.c_str() || *end != '\0' || !(q > 0) || !(p > 0)) return std::nullopt;
  return q / p;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const CpuLimitFiles& files) {
  const auto membership = read_file(files.self_cgroup);
  if (!membership) return std::nullopt;
  // The unified hierarchy's line is "0::PATH"; the lines of version 1 controllers name them.
  std::optional<std::string> path;
  std::string_view rest = *membership;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::")) path = std::string(trim_ascii(line.substr(3)));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (!path) return std::nullopt;
  // A quota anywhere above the process limits it too: the smallest one counts.
  std::optional<double> smallest;
  // The leading slash has to go: joining an absolute path to `cgroup_root` would discard the root.
  std::filesystem::path at = std::filesystem::path(*path).relative_path();
  for (;;) {
    if (auto text = read_file(files.cgroup_root / at / "cpu.max")) {
      if (auto q = quota_of(*text); q && (!smallest || *q < *smallest)) smallest = q;
    }
    // Tested after the read, so the root folder's own file is looked at last. For "/a/b" the order
    // is "a/b", "a" and the root; a level without a readable file sets no limit.
    if (at.empty()) break;
    at = at.parent_path();
  }
  return smallest;
}

std::optional<int> usable_cpu_count(const CpuLimitFiles& files) {
  std::optional<int> usable = affinity_cpu_count();
  if (const auto quota = cgroup_cpu_quota(files)) {
    // A quota is rounded down but never below one: 2.5 gives 2 and 0.5 gives 1.
    const int whole = std::max(1, static_cast<int>(std::floor(*quota)));
    usable = usable ? std::min(*usable, whole) : whole;
  }
  return usable;
}

int engine_thread_budget(const CpuLimitFiles& files) {
  // 12 cores give 11, clamped to 8, and a quota of 4 processors then lowers that to 4. The cap
  // below applies to a set number as well.
  const int wanted = process_tuning().engine_threads.value_or(
      std::clamp(cores_for_budget() - 1, 1, kMaxEngineThreads));
  const auto usable = usable_cpu_count(files);
  return usable ? std::min(wanted, *usable) : wanted;
}

int engine_thread_budget() { return engine_thread_budget(CpuLimitFiles{}); }

bool engine_waits_passive() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy == nullptr) return false;
  std::string value(policy);
  // Makes the comparison ignore case, which the "PASSIVE" set by the restart relies on. The
  // `unsigned char` parameter keeps `tolower` from getting a negative value.
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "passive";
}

bool passive_engine_waits_wanted(const CpuLimitFiles& files) {
  // A policy already in the environment stands. This also ends the restart: the program started
  // again finds OMP_WAIT_POLICY set and does not start itself once more.
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) {
    return false;
  }
  const auto usable = usable_cpu_count(files);
  return usable && *usable <= kMostProcessorsForPassiveWaits;
}

void start_with_passive_engine_waits() {
  if (!passive_engine_waits_wanted()) return;
  // The arguments as this program was started with, from the kernel's own copy.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    // The arguments are separated by zero bytes, and an empty one between two of them is kept, so
    // later arguments hold their positions.
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) return;
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not be changed or moved from here
  // until `execv`.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv.data());
  // Not started again: the runtime keeps what it read, so the setting would only mislead.
  ::unsetenv("OMP_WAIT_POLICY");
}

int foreground_engine_threads(const CpuLimitFiles& files) {
  if (process_tuning().engine_threads) return engine_thread_budget(files);
  // Threads that spin while waiting lose much when they share a core, so the measured load decides
  // their number. Passive waits give the core up, so the count below takes every usable processor
  // up to 8, without measuring and without keeping a core free.
  if (!engine_waits_passive()) return engine_threads_now().threads;
  const auto usable = usable_cpu_count(files);
  return std::clamp(usable.value_or(4), 1, kMaxEngineThreads);
}

std::string engine_thread_summary() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spins = std::getenv("GOMP_SPINCOUNT");
  std::string waits;
  if (policy != nullptr) waits = fmt::format("OMP_WAIT_POLICY={}", policy);
  if (spins != nullptr) waits += fmt::format("{}GOMP_SPINCOUNT={}", waits.empty() ? "" : ", ", spins);
  if (waits.empty()) waits = "OMP_WAIT_POLICY and GOMP_SPINCOUNT unset, the runtime's default";
  const auto usable = usable_cpu_count();
  const std::string allowed =
      usable ? fmt::format("{} usable by this process", *usable) : std::string("usable unknown");
  if (auto set = process_tuning().engine_threads) {
    return fmt::format("{} (TESSARINE_ENGINE_THREADS={}, {}); {}", engine_thread_budget(), *set,
                       allowed, waits);
  }
  const auto physical = physical_core_count();
  // Named only for passive waits, where the count does not depend on load; otherwise asking for it
  // could block for a measurement and the answer would soon be out of date.
  const std::string live = engine_waits_passive()
                               ? fmt::format("; a live decode takes {}", foreground_engine_threads())
                               : std::string();
  return fmt::format(
      "{} ({} {} cores, logical {}, {}), fewer while other programs keep cores busy{}; {}",
      engine_thread_budget(), physical ? std::to_string(*physical) : std::string("unknown"),
      physical ? "physical" : "counted", std::thread::hardware_concurrency(), allowed, live, waits);
}

}  // namespace tess
