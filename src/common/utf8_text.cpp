/*
 * UTF-8 helpers that all step through text with decode_utf8_at, one sequence at a time. A failed
 * decode ends validation, becomes U+FFFD when sanitizing, stops leading-space trimming, makes text
 * not blank, and elsewhere counts as one non-space character. utf8_prefix alone works on raw
 * bytes.
 */
#include "common/utf8_text.hpp"

#include <cstdint>

namespace tarnu::common {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte's high bits give the length and its low bits start the code point; for example
  // 0xE2 matches 1110xxxx, so len is 3 and cp starts at 0x02.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives ((0x02 << 6 | 0x02) << 6) | 0x2C =
    // 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8_at(text, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8_at(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only the bad byte is skipped, so the next byte is tried as a start of its own; E2 82
      // followed by 41 gives U+FFFD U+FFFD A.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  char32_t cp;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = decode_utf8_at(text, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = start;
  // Walk forward remembering where the last non-blank character ends.
  for (std::size_t i = start; i < text.size();) {
    std::size_t n = decode_utf8_at(text, i, cp);
    if (n == 0) {
      n = 1;
      cp = U'?';  // a broken byte is not white space
    }
    i += n;
    // end moves only past non-space characters, so white space after the last of them falls
    // outside the result.
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

bool is_blank_text(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8_at(text, i, cp);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  char32_t cp;
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    std::size_t n = decode_utf8_at(text, i, cp);
    // A byte that does not decode counts as one character, so the loop always advances.
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tarnu::common
