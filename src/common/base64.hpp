#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding). The decoder is strict: it refuses
// whitespace, missing or extra padding, characters outside the alphabet and non-zero
// trailing bits, so one value has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::common {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarnu::common
