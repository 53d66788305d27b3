#pragma once
// Strict reading of the backend's JSON replies: a reply either has every required field
// with the right type or is refused as a whole, with a message that names the fault.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu::backend {

enum class FieldKind { Text, I32, TextArray, Any };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

// Parses `text` as JSON; a top-level object that names one key twice is refused.
// Returns the value or sets `error` to the reader's message.
std::optional<nlohmann::json> parse_reply(std::string_view text, std::string& error);

// Checks an object against `fields`; nullopt when it fits, else the message. Absent and
// null optional fields are accepted; other keys are ignored.
std::optional<std::string> check_reply(const nlohmann::json& value, std::string_view type_name,
                                       const std::vector<FieldSpec>& fields);

}  // namespace tarnu::backend
