/*
 * Converts between UtcTime and RFC 3339 text. format_utc floors the instant to its UTC day, writes
 * the date and whole seconds, then adds a fraction only when the sub-second nanoseconds are
 * non-zero. parse_rfc3339 reads the date and time at fixed offsets, then an optional fraction and
 * a required zone. It checks the field ranges before turning the fields into a nanosecond count,
 * with checked arithmetic.
 */
#include "common/time_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarnu::common {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos. It returns false when the text is too short or holds a non-digit,
// and leaves out unchanged then.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_utc(UtcTime t) {
  using namespace std::chrono;
  // Flooring keeps times before 1970 on their own day: one nanosecond before the epoch gives
  // 1969-12-31 with 23:59:59.999999999 since midnight.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = floor<seconds>(since_midnight);
  long long nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[32];
    // For 1500000 ns the millisecond test fails (remainder 500000) and the microsecond test
    // passes, so ".001500" is written.
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 10^8 ns and the ninth 1 ns. Integer division then makes scale 0, so
    // a tenth or later digit is accepted but adds nothing.
    long long scale = 100000000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  char z = s[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -330 minutes. It is subtracted below, so 10:00-05:30 becomes 15:30 UTC.
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Leap second 60 is accepted and folded into the next second, as common parsers do.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // UtcTime counts nanoseconds in 64 bits (about 1677 to 2262); an instant outside that, or
  // whose UTC day does not start inside it (format_utc counts from the day's start), is
  // refused instead of wrapping around into another time.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 +
                            mi * 60 + sec - offset_minutes * 60;
  // Floor division for negative counts: secs -1 gives (-86400)/86400 = -1, a day start of -86400.
  const std::int64_t day_start = (secs >= 0 ? secs / 86400 : (secs - 86399) / 86400) * 86400;
  std::int64_t ns = 0;
  // The day start is checked as well as the instant, because format_utc counts from the day's
  // start.
  if (__builtin_mul_overflow(day_start, std::int64_t{1000000000}, &ns) ||
      __builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return UtcTime{nanoseconds{ns}};
}

}  // namespace tarnu::common
