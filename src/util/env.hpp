// Reading the numbers of the tuning switches: one reading rule for every variable, so "+5",
// "5 " and "1.0" mean the same wherever they are set.
#pragma once

#include <charconv>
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

}  // namespace tess
