#pragma once
// UTF-8 helpers for text that comes from outside (window titles, monitor names, paths):
// validation, replacement of broken sequences, and cutting by characters instead of bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::common {

// The length of the valid UTF-8 sequence that starts at byte `i` of `text` (i < text.size()),
// with its code point in `cp`; 0 when none starts there (a stray continuation byte, an overlong
// form, a surrogate, past U+10FFFF or cut short).
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& cp);

// Byte offset of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid), or nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Leading and trailing Unicode white space removed. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text` holds nothing but Unicode white space (or nothing at all). Text that is
// not valid UTF-8 is never blank.
bool is_blank_text(std::string_view text);

// At most `max_chars` code points of `text` (valid UTF-8), never cut inside one.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace tarnu::common
