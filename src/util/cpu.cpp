#include "util/cpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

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

std::optional<int> engine_threads_setting() {
  const auto value = tuning_number<int>(TuningSwitch::EngineThreads);
  if (!value || *value < 1 || *value > 64) return std::nullopt;
  return *value;
}

int cores_for_budget() {
  if (auto physical = physical_core_count()) return static_cast<int>(*physical);
  const unsigned logical = std::thread::hardware_concurrency();
  return logical == 0 ? 4 : static_cast<int>(logical);
}

}  // namespace

std::optional<std::uint32_t> physical_core_count() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("cpu") || name.size() < 4 ||
        !std::isdigit(static_cast<unsigned char>(name[3])))
      continue;
    auto package = read_trimmed(it->path() / "topology" / "physical_package_id");
    auto core = read_trimmed(it->path() / "topology" / "core_id");
    if (package && core) cores.emplace(std::move(*package), std::move(*core));
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

int engine_thread_budget() {
  if (auto set = engine_threads_setting()) return *set;
  return std::clamp(cores_for_budget() - 1, 1, kMaxEngineThreads);
}

std::string engine_thread_summary() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const std::string waits = policy != nullptr
                                ? fmt::format("OMP_WAIT_POLICY={}", policy)
                                : std::string("OMP_WAIT_POLICY unset, the runtime's default");
  if (auto set = engine_threads_setting()) {
    return fmt::format("{} (TESSARINE_ENGINE_THREADS); {}", *set, waits);
  }
  const auto physical = physical_core_count();
  return fmt::format("{} ({} {} cores, logical {}); {}", engine_thread_budget(),
                     physical ? std::to_string(*physical) : std::string("unknown"),
                     physical ? "physical" : "counted", std::thread::hardware_concurrency(), waits);
}

}  // namespace tess
