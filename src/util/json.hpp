// Small JSON helpers shared by the records that are sent to the interface.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The compact JSON text of `value`, the one way the application writes JSON. A string holding
// bytes that are not UTF-8 costs those bytes (each becomes U+FFFD), never an exception.
template <typename BasicJson>
std::string dump_json(const BasicJson& value, bool ensure_ascii = false) {
  return value.dump(-1, ' ', ensure_ascii, BasicJson::error_handler_t::replace);
}

// An absent value is written as JSON null, a present one as itself.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Parses `text`; a value that is not JSON, or an object that names one member twice, reads as a
// discarded value (is_discarded()).
inline nlohmann::ordered_json parse_json_unique_keys(std::string_view text) {
  using Json = nlohmann::ordered_json;
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  Json parsed = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& value) {
        using E = Json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == E::key && !open_objects.empty() &&
            !open_objects.back().insert(value.get<std::string>()).second) {
          duplicate = true;
        }
        return true;
      },
      false);
  return duplicate ? Json(Json::value_t::discarded) : parsed;
}

// A float as the number of its own shortest form, not that of its widening to double (0.1f is
// written 0.1, not 0.10000000149011612). Finite values only.
inline double f32_json(float value) {
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace tess
