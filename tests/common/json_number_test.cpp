// Integers read out of JSON values: what counts as one and where the ranges end.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/json_number.hpp"

namespace tarnu::common {

namespace {

using nlohmann::json;

TEST(JsonNumber, ReadsIntegersOnlyAndRefusesWhatIsOutOfRange) {
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    json value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  } cases[] = {
      {"zero", json::parse("0"), 0, 0u},
      {"positive", json::parse("42"), 42, 42u},
      {"negative", json::parse("-5"), -5, std::nullopt},
      {"largest signed", json::parse("9223372036854775807"), kI64Max, static_cast<std::uint64_t>(kI64Max)},
      {"one past the largest signed", json::parse("9223372036854775808"), std::nullopt,
       static_cast<std::uint64_t>(kI64Max) + 1},
      {"largest unsigned", json::parse("18446744073709551615"), std::nullopt, kU64Max},
      {"smallest signed", json::parse("-9223372036854775808"), kI64Min, std::nullopt},
      {"past the largest unsigned (read as a float)", json::parse("18446744073709551616"), std::nullopt, std::nullopt},
      {"non-negative built from a signed type", json(std::int64_t{7}), 7, 7u},
      {"whole float", json::parse("1.0"), std::nullopt, std::nullopt},
      {"whole float with an exponent", json::parse("1e2"), std::nullopt, std::nullopt},
      {"negative zero", json::parse("-0.0"), std::nullopt, std::nullopt},
      {"fraction", json::parse("2.5"), std::nullopt, std::nullopt},
      {"string of digits", json("12"), std::nullopt, std::nullopt},
      {"boolean", json(true), std::nullopt, std::nullopt},
      {"null", json(nullptr), std::nullopt, std::nullopt},
      {"array", json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_i64(c.value), c.i64) << c.what;
    EXPECT_EQ(json_u64(c.value), c.u64) << c.what;
  }
}

}  // namespace
}  // namespace tarnu::common
