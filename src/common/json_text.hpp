#pragma once
// JSON text that crosses the bridge or is kept in a store file.
// Writing is fast enough for multi-megabyte replies (screenshot data as Base64): long strings
// are copied in runs between the characters that need escaping. Invalid UTF-8 is replaced with
// U+FFFD, as the page could not read it anyway.
// Reading never recurses and bounds the nesting: a page can post text nested a hundred thousand
// levels deep, and copying, writing or comparing such a value recurses once per level.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnu::common {

// The deepest nesting of arrays and objects a value may have to cross the bridge (a call's
// arguments, a reply, an event's payload) or to be kept in a store. The page's JavaScript
// engine cannot take a literal nested a few thousand levels deep, and the native side copies
// and writes values recursively; what the user interface sends and keeps is a handful deep.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when `value` nests arrays and objects more than `limit` levels deep (a scalar is 0
// levels, [] is 1, [[]] is 2). Walks without recursion and stops at the first level too deep.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit = kMaxJsonDepth);
bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit = kMaxJsonDepth);

struct JsonReading {
  // The value read; when the text is not JSON, as much as was read before the error.
  nlohmann::json value;
  // Some array or object lay deeper than the limit: it was left out and reads as null.
  bool too_deep = false;
  // Empty when the text is JSON; otherwise "invalid JSON at byte N", N the offset of the byte
  // where reading failed (the text's length when it ended too early).
  std::string error;
};

// Reads JSON text without recursion, `limit` levels deep at most. A lone UTF-16 surrogate
// escape ("\ud800" without its pair, as JavaScript's JSON.stringify writes an unpaired half)
// reads as U+FFFD, the way invalid UTF-8 is written.
JsonReading read_json_text(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Bytes the text of `value` takes when nothing needs escaping (for reserving).
std::size_t estimated_json_size(const nlohmann::json& value);
std::size_t estimated_json_size(const nlohmann::ordered_json& value);
// Objects are written in the value's own key order: sorted for json, as built for ordered_json.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
// A text as a JSON string (either value type would do; this picks one for plain texts).
void append_json(std::string& out, const std::string& text);
std::string to_json_text(const std::string& text);

}  // namespace tarnu::common
