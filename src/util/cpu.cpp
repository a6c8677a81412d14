#include "util/cpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include "util/env.hpp"

namespace tess {
namespace {

constexpr int kMaxEngineThreads = 8;

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::optional<int> engine_threads_setting() {
  const auto value = env_number<int>("TESSARINE_ENGINE_THREADS");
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
  if (auto set = engine_threads_setting()) {
    return fmt::format("{} (TESSARINE_ENGINE_THREADS)", *set);
  }
  const auto physical = physical_core_count();
  return fmt::format("{} ({} {} cores, logical {})", engine_thread_budget(),
                     physical ? std::to_string(*physical) : std::string("unknown"),
                     physical ? "physical" : "counted", std::thread::hardware_concurrency());
}

}  // namespace tess
