#pragma once
// Version 4 UUIDs in lower-case hyphenated text, random name suffixes, and the parser for the four input forms
// accepted from callers: hyphenated, 32 hex digits, braced {hyphenated}, and urn:uuid:hyphenated.
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::common {

std::string new_uuid_v4();

// Six random letters and digits, for the name of a file made beside another (a temporary copy
// that a rename puts in place).
std::string random_name_suffix();

// Canonical lower-case hyphenated text of a UUID in any accepted form, or nullopt.
std::optional<std::string> parse_uuid(std::string_view text);

// Human-readable reason why `text` is not a UUID, in the style callers put after
// "Invalid ... format: ".
std::string uuid_error(std::string_view text);

}  // namespace tarnu::common
