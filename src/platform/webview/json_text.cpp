/*
 * Serialises nlohmann json and ordered_json values to JSON text by hand, so long strings such as
 * Base64 data are copied in runs rather than byte by byte. append_string scans a string, copies
 * each run of plain ASCII in one append, escapes quotes, backslashes and control bytes, passes
 * valid UTF-8 through and writes U+FFFD for each invalid byte. append_value recurses through
 * arrays and objects in the value's own order and leaves other scalars to the library's dump.
 * estimated_size gives the reserve figure, and the public overloads only forward to these
 * templates.
 */
#include "platform/webview/json_text.hpp"

#include <cstdint>

namespace tarnu::platform {

namespace {

// Length of the valid UTF-8 sequence at s[i] (1..4), or 0 when it is not valid.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  // Checking k < n makes a sequence cut off at the end of the string read as invalid instead of
  // reading past it.
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and 0x80..0xBF are stray continuation
  // bytes, so both fall through to 0; "C3 A9" gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // 0xF0 needs a second byte of at least 0x90 to avoid overlong forms, and 0xF4 one below 0x90
    // to stay at or under U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_string(std::string& out, const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0, i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain bytes are only counted here; they are copied later in one append from `run`.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flushes the pending run before the byte at i is written in its escaped or replaced form.
    out.append(s, run, i - run);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(s, i);
      // Only the bad lead byte is replaced and the scan resumes at the next byte, so each
      // following stray continuation byte also becomes its own U+FFFD.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, len);
        i += len;
      }
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
    }
    run = i;
  }
  // Copies whatever plain run is left after the last escaped byte.
  out.append(s, run, n - run);
  out += '"';
}

}  // namespace

namespace {

// One writer for both object kinds: an ordered_json reply keeps the key order its command
// built (the page shows records as they were made), a json value its sorted order.
template <class Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string(out, value.template get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Numbers, booleans and null go through the library in compact form (indent -1).
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

template <class Json>
std::size_t estimated_size(const Json& value) {
  switch (value.type()) {
    // Two more for the quotes; escapes can make the real text longer, so this is a floor, not a
    // bound.
    case Json::value_t::string: return value.template get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& v : value) n += estimated_size(v) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      // Each member adds four bytes for the key's quotes, the colon and the comma.
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + estimated_size(it.value());
      return n;
    }
    // A flat allowance for the text of a number, boolean or null.
    default: return 24;
  }
}

template <class Json>
std::string text_of(const Json& value) {
  std::string out;
  out.reserve(estimated_size(value));
  append_value(out, value);
  return out;
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }
std::size_t estimated_json_size(const nlohmann::json& value) { return estimated_size(value); }
std::size_t estimated_json_size(const nlohmann::ordered_json& value) { return estimated_size(value); }
std::string to_json_text(const nlohmann::json& value) { return text_of(value); }
std::string to_json_text(const nlohmann::ordered_json& value) { return text_of(value); }
void append_json(std::string& out, const std::string& text) { append_string(out, text); }
std::string to_json_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

}  // namespace tarnu::platform
