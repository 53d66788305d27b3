#pragma once
// UTC time as RFC 3339 text, the one form every time the native side writes takes:
// offset "+00:00" (never "Z"), seconds always, and a fraction only when it is non-zero,
// in the fewest of 3, 6 or 9 digits that show it exactly.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::common {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_utc(UtcTime t);
UtcTime utc_now();

// Parses RFC 3339 date-time text: "T" or "t" (or a blank) between date and time, any
// fraction, and "Z", "z" or a "+hh:mm" / "-hh:mm" offset. Returns nullopt for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tarnu::common
