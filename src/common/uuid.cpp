/*
 * Makes and reads UUID text. New UUIDs take 16 random bytes, get their version and variant bits
 * set and go through to_text; parse_uuid picks a form by length, reads bytes with read_groups and
 * prints them through the same to_text, so every result is lower-case and hyphenated. uuid_error
 * only words a message for rejected text.
 */
#include "common/uuid.hpp"

#include <array>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/hex.hpp"

namespace tarnu::common {

namespace {

std::string to_text(const std::array<unsigned char, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 digits plus 4 hyphens,
    // the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

// Reads 32 hex digits, with hyphens at the standard places when `hyphenated`.
std::optional<std::array<unsigned char, 16>> read_groups(std::string_view s, bool hyphenated) {
  std::array<unsigned char, 16> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (pos >= s.size() || s[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (pos + 2 > s.size()) return std::nullopt;
    int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
    pos += 2;
  }
  // Characters left after the sixteenth byte fail the parse.
  if (pos != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string random_name_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once, so no lock is shared between threads.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the terminating NUL, so the top index is 63 - 2 = 61, the last of the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out(6, 'x');
  for (auto& c : out) c = kChars[pick(rng)];
  return out;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator failing is practically impossible; fall back to the OS source.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and, on the next line, the top two bits of byte 8 to 10, the RFC
  // 4122 variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return to_text(b);
}

std::optional<std::string> parse_uuid(std::string_view s) {
  std::optional<std::array<unsigned char, 16>> bytes;
  if (s.size() == 36) {
    bytes = read_groups(s, true);
  } else if (s.size() == 32) {
    bytes = read_groups(s, false);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    bytes = read_groups(s.substr(1, 36), true);
  } else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    bytes = read_groups(s.substr(9), true);
  }
  if (!bytes) return std::nullopt;
  return to_text(*bytes);
}

std::string uuid_error(std::string_view s) {
  switch (s.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // In the 45-character form the first nine characters are the prefix and are not checked
        // here.
        if (hex_value(c) < 0 && c != '-' && c != '{' && c != '}' && !(s.size() == 45 && i < 9))
          return fmt::format(
              "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at "
              "{}",
              c, i + 1);
      }
      // Reached when every character is an allowed one, so the text fails on where its hyphens,
      // braces or prefix stand.
      return "invalid group structure: expected 8-4-4-4-12 hexadecimal groups";
    default: return fmt::format("invalid length: expected length 32 for simple format, found {}", s.size());
  }
}

}  // namespace tarnu::common
