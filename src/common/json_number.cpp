#include "common/json_number.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tarnu::common {

std::optional<std::int64_t> json_i64(const nlohmann::json& value) {
  // Unsigned first: the JSON library counts unsigned values as integers too, and reading one
  // past INT64_MAX as signed would wrap it to a negative number.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built in code from a signed type is stored signed whatever its sign.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tarnu::common
