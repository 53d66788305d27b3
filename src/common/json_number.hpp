#pragma once
// Integers read out of JSON values. Only numbers written as integers count: a float is no
// integer here even when it is whole (1.0, 1e2), nor is a string, a boolean or null. A value
// outside the range asked for is refused, never wrapped.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tarnu::common {

// The value as a signed 64-bit integer; nullopt past INT64_MAX.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

// The value as an unsigned 64-bit integer; nullopt below zero.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

}  // namespace tarnu::common
