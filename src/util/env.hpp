// Reading the environment switches and numbers that tune the audio paths: one reading rule for
// every variable, so "+5", "5 " and "1.0" mean the same wherever they are set.
#pragma once

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace tess {

// A number text as the standard conversion reads it: the whole text, with one optional leading
// '+' (never "+-5" or "++5"); anything else is nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The variable read by parse_number; nothing when unset or unreadable.
template <typename T>
std::optional<T> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_number<T>(value);
}

// The variable is set to exactly `expected`.
inline bool env_is(const char* name, std::string_view expected) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == expected;
}

}  // namespace tess
