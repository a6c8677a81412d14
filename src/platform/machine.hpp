// What the machine has: its memory, the free space of its disks (both read from the system at
// each call), and what a graphics device's name says about it. The processors and the threads
// the engines may use are `util/cpu.hpp`'s.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t total_memory_bytes();

// The bytes this user may still write on the filesystem that holds `folder`, or why that could
// not be read ("disk space query failed: …").
std::expected<std::uint64_t, std::string> free_disk_bytes(const std::filesystem::path& folder);

// A word that starts with a letter followed by a digit ("A770", "B580"): how a discrete Intel
// Arc card is named, as against the integrated ones.
bool has_letter_digit_word(std::string_view text);
// A graphics card of its own (NVIDIA, a Radeon RX or Pro, a numbered Intel Arc).
bool is_discrete_gpu_name(std::string_view name);
// Graphics built into the processor (Intel UHD, HD or Iris, an AMD Radeon without RX or Pro,
// an Intel Arc without a model number).
bool is_integrated_gpu_name(std::string_view name);

}  // namespace tess
