// Typed reading of one column of a result row, failing instead of converting when the stored
// value is of another type (a BLOB where text belongs, text in an integer column, an integer
// out of range). Every record read from the database goes through it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/db.hpp"

namespace tess::column_read {

inline std::string_view type_name(SqlType type) {
  switch (type) {
    case SqlType::Integer:
      return "Integer";
    case SqlType::Real:
      return "Real";
    case SqlType::Text:
      return "Text";
    case SqlType::Blob:
      return "Blob";
    case SqlType::Null:
      break;
  }
  return "Null";
}

inline std::string wrong_type(const SqlStatement& row, int column) {
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     type_name(row.column_type(column)), column, row.column_name(column));
}

// Reads `column` as T: std::string (TEXT), bool (INTEGER, any non-zero value is true), a signed
// integer type (INTEGER within the type's range), or std::optional of one of them (NULL is empty).
template <typename T>
std::expected<T, std::string> get(const SqlStatement& row, int column) {
  if constexpr (detail::is_optional<T>::value) {
    if (row.column_is_null(column)) return T{};
    auto value = get<typename T::value_type>(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    return T(std::move(*value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (row.column_type(column) != SqlType::Text) return std::unexpected(wrong_type(row, column));
    return row.column_text(column);
  } else {
    static_assert(std::is_integral_v<T> && (std::is_signed_v<T> || std::is_same_v<T, bool>),
                  "no typed column reader for this type");
    if (row.column_type(column) != SqlType::Integer)
      return std::unexpected(wrong_type(row, column));
    const std::int64_t value = row.column_int(column);
    if constexpr (std::is_same_v<T, bool>) {
      return value != 0;
    } else {
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return std::unexpected(fmt::format("Integer {} out of range at index {}", value, column));
      }
      return static_cast<T>(value);
    }
  }
}

// Reads the columns of one row in order, each into its field; the first failure is kept and
// the reads after it are skipped.
class Sequence {
 public:
  explicit Sequence(const SqlStatement& row) : row_(row) {}

  template <typename T>
  Sequence& next(T& out) {
    const int at = column_++;
    if (!failure_) return *this;
    auto value = get<T>(row_, at);
    if (value) {
      out = std::move(*value);
    } else {
      failure_ = std::unexpected(std::move(value.error()));
    }
    return *this;
  }

  std::expected<void, std::string> done() { return std::move(failure_); }

 private:
  const SqlStatement& row_;
  int column_ = 0;
  std::expected<void, std::string> failure_;
};

}  // namespace tess::column_read
