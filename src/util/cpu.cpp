#include "util/cpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <sched.h>

#include "util/trim.hpp"
#include "util/util.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

constexpr int kMaxEngineThreads = 8;

// A topology file's text without its line end; nothing when it cannot be read.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::string(trim_whitespace(*text));
}

// Read once: every decode asks, and the machine's cores do not change while it runs.
int cores_for_budget() {
  static const int cores = [] {
    if (auto physical = physical_core_count()) return static_cast<int>(*physical);
    const unsigned logical = std::thread::hardware_concurrency();
    return logical == 0 ? 4 : static_cast<int>(logical);
  }();
  return cores;
}

// The fields of /proc/self/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses.
std::optional<std::uint64_t> own_ticks(const std::string& stat) {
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
    if (number == 15) return user + system;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times() {
  const auto stat = read_file("/proc/stat");
  const auto self = read_file("/proc/self/stat");
  if (!stat || !self || !stat->starts_with("cpu ")) return std::nullopt;
  std::istringstream line(stat->substr(4, stat->find('\n')));
  CpuTimes times;
  std::uint64_t value = 0;
  // user nice system idle iowait irq softirq steal; guest time is already counted in user.
  for (int column = 0; column < 8 && line >> value; ++column) {
    times.total += value;
    if (column == 3 || column == 4) times.idle += value;
  }
  if (times.total == 0) return std::nullopt;
  const auto own = own_ticks(*self);
  if (!own) return std::nullopt;
  times.own = *own;
  return times;
}

BusyCpus busy_cpus(const CpuTimes& before, const CpuTimes& after, unsigned logical) {
  if (after.total <= before.total || logical == 0) return {};
  const double span = static_cast<double>(after.total - before.total);
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  const double own = after.own >= before.own ? static_cast<double>(after.own - before.own) : 0.0;
  // /proc/stat counts every processor's ticks; a process's own ticks are counted per thread.
  const double busy = std::clamp(std::max(0.0, span - idle) / span * logical, 0.0,
                                 static_cast<double>(logical));
  const double mine = std::min(own / (span / logical), busy);
  return {busy - mine, mine};
}

int threads_beside(int budget, int physical, double others_busy) {
  if (budget < 1) return 1;
  const double taken = std::ceil(std::max(0.0, others_busy - 0.3));
  const int free_cores = physical - 1 - static_cast<int>(std::min(taken, static_cast<double>(physical)));
  return std::clamp(free_cores, 1, budget);
}

EngineThreads engine_threads_now(BusyCount count) {
  const int budget = engine_thread_budget();
  if (process_tuning().engine_threads || budget <= 1) return {budget, budget, 0.0};
  using Clock = std::chrono::steady_clock;
  constexpr auto kShortest = std::chrono::milliseconds(250);
  constexpr auto kOldest = std::chrono::seconds(30);
  static std::mutex mutex;
  static std::optional<CpuTimes> last;
  static Clock::time_point last_at;
  static BusyCpus last_busy;
  std::lock_guard lock(mutex);
  const unsigned logical = std::max(1u, std::thread::hardware_concurrency());
  auto at = Clock::now();
  if (!last || at - last_at >= kShortest) {
    std::optional<CpuTimes> before = last;
    if (!before || at - last_at > kOldest) {
      before = read_cpu_times();
      std::this_thread::sleep_for(kShortest);
      at = Clock::now();
    }
    auto now = read_cpu_times();
    if (!before || !now) return {budget, budget, 0.0};
    last_busy = busy_cpus(*before, *now, logical);
    last = now;
    last_at = at;
  }
  const double busy =
      last_busy.others + (count == BusyCount::ThisProcessToo ? last_busy.mine : 0.0);
  return {threads_beside(budget, cores_for_budget(), busy), budget, busy};
}

std::optional<std::uint32_t> physical_core_count() {
  // A process held to some processors (a container's CPU set, `taskset`) counts only their
  // cores: threads beyond them would only take turns on the same ones.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool narrowed = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("cpu") || name.size() < 4 ||
        !std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const int number = std::atoi(name.c_str() + 3);
    if (narrowed && number < CPU_SETSIZE && !CPU_ISSET(number, &allowed)) continue;
    auto package = read_trimmed(it->path() / "topology" / "physical_package_id");
    auto core = read_trimmed(it->path() / "topology" / "core_id");
    if (package && core) cores.emplace(std::move(*package), std::move(*core));
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

int engine_thread_budget() {
  if (auto set = process_tuning().engine_threads) return *set;
  return std::clamp(cores_for_budget() - 1, 1, kMaxEngineThreads);
}

std::string engine_thread_summary() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const std::string waits = policy != nullptr
                                ? fmt::format("OMP_WAIT_POLICY={}", policy)
                                : std::string("OMP_WAIT_POLICY unset, the runtime's default");
  if (auto set = process_tuning().engine_threads) {
    return fmt::format("{} (TESSARINE_ENGINE_THREADS); {}", *set, waits);
  }
  const auto physical = physical_core_count();
  return fmt::format("{} ({} {} cores, logical {}), fewer while other programs keep cores busy; {}",
                     engine_thread_budget(),
                     physical ? std::to_string(*physical) : std::string("unknown"),
                     physical ? "physical" : "counted", std::thread::hardware_concurrency(), waits);
}

}  // namespace tess
