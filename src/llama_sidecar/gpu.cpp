// The Vulkan devices the installed server lists, their classes and the selection of one. What a
// device's name says about it is the platform's (platform/machine.hpp).
#include <algorithm>
#include <cctype>
#include <charconv>

#include "llama_sidecar/internal.hpp"

namespace tess {
namespace {

// Finds the GPU for the server by running the installed binary with --list-devices and reading its
// output. cached_vulkan_devices answers from the state kept in LlamaProcess, and otherwise checks
// that the binary exists and verifies before enumerate_vulkan_devices may run it. The output is
// parsed line by line, and select_vulkan_device picks one device by rank first and memory second.
// The ranks are 2 for discrete, 1 for an unrecognized name and 0 for integrated, so an
// unrecognized card beats an integrated one whatever their memory. A failure gives an empty
// optional, not an error.
int rank_of(std::string_view name) {
  if (is_discrete_gpu_name(name)) return 2;
  if (is_integrated_gpu_name(name)) return 0;
  return 1;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed first. A second one stays and makes the
  // parse fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. The error code catches text without leading digits and values beyond 64
  // bits, and the end pointer catches trailing text: "12x" parses as 12 but stops before the x, so
  // it is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string VulkanDevice::debug() const {
  return fmt::format("VulkanDevice {{ index: {}, name: \"{}\", total_mib: {} }}", index, name,
                     total_mib);
}

std::string_view gpu_class_text(GpuClass c) {
  switch (c) {
    case GpuClass::Dgpu:
      return "dgpu";
    case GpuClass::Igpu:
      return "igpu";
    case GpuClass::None:
      return "none";
    case GpuClass::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

// Discrete is tested before integrated, as in rank_of, so a name that matches both gets the same
// treatment in both places. None means there is no device, while Unknown means a device whose name
// fits neither kind.
GpuClass gpu_class_of(const std::optional<VulkanDevice>& device) {
  if (!device) return GpuClass::None;
  if (is_discrete_gpu_name(device->name)) return GpuClass::Dgpu;
  if (is_integrated_gpu_name(device->name)) return GpuClass::Igpu;
  return GpuClass::Unknown;
}

// A line that does not have the device form gives an empty result, so the caller can feed in
// headings and log lines without filtering them.
std::optional<VulkanDevice> parse_vulkan_device_line(std::string_view line) {
  line = trim_ascii(line);
  if (!line.starts_with("Vulkan")) return std::nullopt;
  line.remove_prefix(6);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The text between the prefix and the colon must be just the number: "Vulkan1:" gives 1, while
  // "Vulkan 1:" fails because the blank is not trimmed.
  auto index = parse_unsigned(line.substr(0, colon));
  // The index is stored in 32 bits, so a larger one is refused here instead of being cut by the
  // cast below.
  if (!index || *index > 0xFFFFFFFFull) return std::nullopt;
  std::string_view rest = trim_ascii(line.substr(colon + 1));
  // The search runs from the end because a device name may itself contain parentheses. In "Card
  // (TM) X (a, b)" the last group holds the figures and "Card (TM) X" stays as the name.
  const auto open = rest.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = rest.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view figures = rest.substr(open + 1, close - open - 1);
  const auto comma = figures.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = trim_ascii(figures.substr(comma + 1));
  second = second.substr(0, second.find(','));
  second = trim_ascii(second);
  const auto blank = second.find_first_of(" \t");
  auto total = parse_unsigned(second.substr(0, blank));
  if (!total) return std::nullopt;
  return VulkanDevice{static_cast<std::uint32_t>(*index),
                      std::string(trim_ascii(rest.substr(0, open))), *total};
}

std::vector<VulkanDevice> parse_vulkan_devices(std::string_view text) {
  std::vector<VulkanDevice> out;
  std::size_t start = 0;
  // The loop leaves through the break after the last line. For "x\n" the second round starts at 2,
  // the size of the text, sees an empty line that parses to nothing, and ends. Empty text takes
  // one such round.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto device = parse_vulkan_device_line(line)) out.push_back(std::move(*device));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<VulkanDevice> select_vulkan_device(const std::vector<VulkanDevice>& devices) {
  std::optional<VulkanDevice> best;
  for (const auto& d : devices) {
    // Pairs compare rank first, so a discrete card with 8000 MiB, (2, 8000), beats an integrated
    // one with 32000 MiB, (0, 32000). On a full tie the later device wins because of >=: of two
    // equal cards at index 0 and 1, index 1 is chosen.
    if (!best || std::pair(rank_of(d.name), d.total_mib) >=
                     std::pair(rank_of(best->name), best->total_mib)) {
      best = d;
    }
  }
  return best;
}

std::optional<VulkanDevice> enumerate_vulkan_devices(AppHandle& app) {
  const auto path = server_path(app);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) {
    log::warn(kLlamaTarget,
              "Vulkan device enumeration skipped: {} not on disk yet (will be retried after binary "
              "download completes)",
              path.string());
    return std::nullopt;
  }
  auto state = llama_state(app);
  const auto limit = state ? (*state)->tuning().listing_limit : std::chrono::milliseconds(15000);
  auto run = run_and_capture(path, {"--list-devices"}, limit);
  if (!run) {
    log::warn(kLlamaTarget, "Vulkan device enumeration: --list-devices spawn failed: {}",
              run.error());
    return std::nullopt;
  }
  if (run->timed_out) {
    // A listing that hangs counts as one that found nothing, so no caller waits on it again.
    log::warn(kLlamaTarget, "Vulkan device enumeration: --list-devices did not finish within {} ms",
              limit.count());
  }
  // Devices printed before the time limit are dropped too, since a cut-off listing may lack the
  // better card.
  const auto devices =
      run->timed_out ? std::vector<VulkanDevice>{} : parse_vulkan_devices(run->output);
  std::string listed;
  for (const auto& d : devices) listed += (listed.empty() ? "" : ", ") + d.debug();
  log::warn(kLlamaTarget, "Vulkan device enumeration: found {} device(s): [{}]", devices.size(),
            listed);
  if (devices.empty()) {
    log::warn(kLlamaTarget,
              "Vulkan device enumeration: no devices parsed from --list-devices output");
    return std::nullopt;
  }
  // The list is not empty here and the first device always fills the result, so picked can be
  // dereferenced without a test.
  auto picked = select_vulkan_device(devices);
  log::warn(kLlamaTarget,
            "Selected Vulkan device: Vulkan{} {} ({} MiB total VRAM, dGPU={}, iGPU={})",
            picked->index, picked->name, picked->total_mib, is_discrete_gpu_name(picked->name),
            is_integrated_gpu_name(picked->name));
  return picked;
}

std::optional<VulkanDevice> cached_vulkan_devices(AppHandle& app) {
  auto state = llama_state(app);
  if (!state) return std::nullopt;
  if (auto cached = (*state)->cached_device()) return *cached;
  // This returns before fill_device_once, so a missing binary is not recorded as a result and a
  // later call, after the download, can still list the devices.
  if (!llama_server_exists(app)) {
    log::warn(kLlamaTarget,
              "Vulkan device enumeration skipped: {} not on disk yet (will be retried after binary "
              "download completes)",
              server_path(app).string());
    return std::nullopt;
  }
  // Only a build whose side file and executable match the pin is run, for the listing too.
  if (!llama_server_verified(app) || !check_server_executable(app, false)) return std::nullopt;
  // The listing is passed as a function, so the process is started only if fill_device_once calls
  // it.
  return (*state)->fill_device_once([&app] { return enumerate_vulkan_devices(app); });
}

}  // namespace tess
