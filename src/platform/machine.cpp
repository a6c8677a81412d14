/*
 * Reads memory and disk figures from the system and sorts graphics device names into discrete and
 * integrated by substring. Both name tests work on a lowercased copy and share the Radeon marks
 * and the Intel Arc word test, so those two families fall on one side or the other. A name that
 * matches no mark, such as "llvmpipe", gets false from both.
 */
#include "platform/machine.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace tess {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // `totalram` counts units of `mem_unit` bytes; widening before the multiplication keeps large
  // totals from overflowing where long has 32 bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::expected<std::uint64_t, std::string> free_disk_bytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("disk space query failed: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  }
  // `f_bavail` leaves out blocks reserved for root, and it is counted in `f_frsize` units.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool has_letter_digit_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    // "Arc A770" passes on "A770"; "Arc 140V" does not, because its last word starts with a digit.
    if (i - start >= 2 && std::isalpha(static_cast<unsigned char>(text[start])) &&
        std::isdigit(static_cast<unsigned char>(text[start + 1]))) {
      return true;
    }
  }
  return false;
}

bool is_discrete_gpu_name(std::string_view name) {
  const std::string n = lowered(name);
  for (std::string_view mark :
       {"nvidia", "geforce", "quadro", "tesla", "rtx", "gtx", "radeon rx ", "radeon pro"}) {
    if (contains(n, mark)) return true;
  }
  if (contains(n, "intel") && contains(n, "arc")) return has_letter_digit_word(n);
  return false;
}

bool is_integrated_gpu_name(std::string_view name) {
  const std::string n = lowered(name);
  if (contains(n, "uhd graphics") || contains(n, "hd graphics") || contains(n, "iris")) return true;
  if (contains(n, "radeon") && !contains(n, "radeon rx ") && !contains(n, "radeon pro"))
    return true;
  if (contains(n, "intel") && contains(n, "arc")) return !has_letter_digit_word(n);
  return false;
}

}  // namespace tess
