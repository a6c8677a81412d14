// Small JSON helpers shared by the records that are sent to the interface.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace tess {

// An absent value is written as JSON null, a present one as itself.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A float as the number of its own shortest form, not that of its widening to double (0.1f is
// written 0.1, not 0.10000000149011612). Finite values only.
inline double f32_json(float value) {
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace tess
