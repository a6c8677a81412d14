// Helpers shared by the parts of the language-model server module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llama_sidecar/llama_sidecar.hpp"
#include "util/trim.hpp"

namespace tess {

// An unsigned decimal number with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The side file beside an installed file, and whether it holds the pin.
bool side_file_matches(const std::filesystem::path& side_file, std::string_view pin);
std::filesystem::path model_side_file(const std::filesystem::path& model);

inline constexpr std::string_view kServerName = "llama-server";
inline constexpr std::string_view kCpuServerName = "llama-server-cpu";
inline constexpr std::string_view kLogName = "llama-server.log";
inline constexpr std::string_view kPidFileName = "llama-server.pid";

}  // namespace tess
