// Small JSON helpers shared by the records that are sent to the interface.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace tess {

// An absent value is written as JSON null, a present one as itself.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tess
