// Install id and hardware profile.
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/log.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "telemetry/telemetry.hpp"
#include "util/json.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

#if defined(__x86_64__)
// Keeps the install id and gathers a coarse picture of the machine. The data takes one path: the
// probes fill MachineFacts, a pure conversion rounds them into a HardwareProfile, and that goes
// into the ping metadata with platform and version. A probe that fails leaves its value absent and
// does not stop the others. The architecture here is fixed when the program is built, while
// cpu_arch comes from the running kernel, so a 32-bit build on a 64-bit kernel can report two
// different values.
constexpr std::string_view kBinArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBinArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kBinArch = "x86";
#else
constexpr std::string_view kBinArch = "unknown";
#endif

// The models live in the app-data folder; before it exists, the nearest folder above it that
// does tells the same drive.
std::optional<std::uint64_t> free_bytes_near(std::filesystem::path folder) {
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0) {
      // f_bavail is what an unprivileged user may still fill, counted in units of f_frsize. Both
      // are widened first so that the product does not overflow a 32-bit type.
      return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
    }
    // The climb ends at the root, or at the empty path for a relative folder; without this test it
    // would loop there forever.
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

}  // namespace

std::string get_install_id(CredentialStore& store) {
  auto read = lookup_app_credential(store, kInstallIdAccount);
  if (read.found()) return read.text;
  if (read.failed()) {
    log::warn(kTelemetryLog, "Could not read install id: {}", read.text);
    return {};
  }
  std::string id = uuid_v4();
  // When the write fails the new id is still returned, but a later call that finds none makes a
  // different one.
  if (auto stored = write_app_credential(store, kInstallIdAccount, id); !stored) {
    log::warn(kTelemetryLog, "Could not persist install id: {}", stored.error());
  }
  return id;
}

Json HardwareProfile::to_json() const {
  Json j;
  j["os_version"] = optional_json(os_version);
  j["ram_gb"] = optional_json(ram_gb);
  j["cpu_arch"] = cpu_arch;
  j["bin_arch"] = bin_arch;
  j["cpu_cores"] = optional_json(cpu_cores);
  j["gpu_class"] = gpu_class;
  j["tier"] = optional_json(tier);
  j["disk_free_gb"] = optional_json(disk_free_gb);
  return j;
}

std::string HardwareProfile::compact_json() const {
  return dump_json(to_json(), true);
}

Json PingMetadata::to_json() const {
  Json j;
  j["platform"] = platform;
  j["app_version"] = app_version;
  j["system"] = system.to_json();
  return j;
}

std::uint64_t ram_gb_from_bytes(std::uint64_t bytes) {
  // Adding half a GiB before the shift rounds to the nearest: 15.6 GiB gives 16 and 16.4 GiB also
  // gives 16.
  return (bytes + (1ull << 29)) >> 30;
}

std::uint64_t disk_free_gb_from_bytes(std::uint64_t bytes) {
  // The divisor is 10 GiB in bytes, so 57 GiB gives 50 and anything below 10 GiB gives 0.
  return 10 * (bytes / 10737418240ull);
}

// Different spellings of one architecture become one name, so "amd64" gives "x86_64". A failed
// probe gives "unknown:" with nothing after the colon.
std::string cpu_arch_from_machine(std::optional<std::string_view> machine) {
  if (!machine) return "unknown:";
  const std::string_view m = *machine;
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
  return "unknown:" + std::string(m);
}

MachineFacts probe_machine(AppHandle& app) {
  MachineFacts facts;
  struct utsname names {};
  if (::uname(&names) == 0) {
    if (names.release[0] != '\0') facts.kernel_release = names.release;
    if (names.machine[0] != '\0') facts.machine = names.machine;
  }
  struct sysinfo memory {};
  if (::sysinfo(&memory) == 0) {
    // sysinfo counts memory in blocks of mem_unit bytes, so totalram alone is not a byte count.
    facts.total_ram_bytes =
        static_cast<std::uint64_t>(memory.totalram) * static_cast<std::uint64_t>(memory.mem_unit);
  }
  // sysconf returns -1 on failure, which must not be cast to a huge unsigned count.
  if (long cpus = ::sysconf(_SC_NPROCESSORS_ONLN); cpus > 0) {
    facts.logical_cpus = static_cast<std::uint64_t>(cpus);
  }
  if (auto data = app.app_data_dir()) facts.free_disk_bytes = free_bytes_near(*data);
  facts.gpu_class = gpu_class_text(gpu_class_of(cached_vulkan_devices(app)));
  // Without a database in the application state the tier stays absent.
  if (auto* db = app.state().get<AppDb>()) {
    if (auto tier = resolve_notes_tier(app, *db).tier) facts.tier = notes_model_word(*tier);
  }
  return facts;
}

// Works from the facts alone and probes nothing. The exact byte counts end here; only the rounded
// figures go on.
HardwareProfile hardware_profile_from(const MachineFacts& facts) {
  HardwareProfile p;
  p.os_version = facts.kernel_release;
  if (facts.total_ram_bytes) p.ram_gb = ram_gb_from_bytes(*facts.total_ram_bytes);
  p.cpu_arch = cpu_arch_from_machine(facts.machine);
  p.bin_arch = kBinArch;
  p.cpu_cores = facts.logical_cpus;
  p.gpu_class = facts.gpu_class;
  p.tier = facts.tier;
  if (facts.free_disk_bytes) p.disk_free_gb = disk_free_gb_from_bytes(*facts.free_disk_bytes);
  return p;
}

PingMetadata collect_ping_metadata(AppHandle& app) {
  return {std::string(kPlatform), std::string(kAppVersion),
          hardware_profile_from(probe_machine(app))};
}

}  // namespace tess
