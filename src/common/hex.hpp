#pragma once
// One hexadecimal digit's value, shared by the parsers of UUIDs, URLs and percent escapes.

namespace tarnu::common {

// 0-15 for 0-9, a-f, A-F; -1 for anything else.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarnu::common
