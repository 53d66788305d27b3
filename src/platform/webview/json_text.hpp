#pragma once
// Writes JSON text fast enough for multi-megabyte replies (screenshot data as Base64): long
// strings are copied in runs between the characters that need escaping. Invalid UTF-8 is
// replaced with U+FFFD, as the page could not read it anyway.
#include <string>

#include <nlohmann/json.hpp>

namespace tarnu::platform {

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

}  // namespace tarnu::platform
