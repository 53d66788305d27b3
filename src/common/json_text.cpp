#include "common/json_text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace tarnu::common {

namespace {

// Length of the valid UTF-8 sequence at s[i] (1..4), or 0 when it is not valid.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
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
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(s, i);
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
    case Json::value_t::string: append_string(out, value.template get_ref<const std::string&>()); return;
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
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

template <class Json>
std::size_t estimated_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.template get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& v : value) n += estimated_size(v) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + estimated_size(it.value());
      return n;
    }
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

// Level by level, so that memory follows the widest level and nothing recurses.
template <class Json>
bool deeper_than(const Json& value, std::size_t limit) {
  std::vector<const Json*> level, next;
  if (value.is_structured()) level.push_back(&value);
  for (std::size_t depth = 1; !level.empty(); ++depth) {  // the containers of `level` nest `depth` deep
    if (depth > limit) return true;
    next.clear();
    for (const Json* v : level)
      for (const auto& child : *v)
        if (child.is_structured()) next.push_back(&child);
    level.swap(next);
  }
  return false;
}

// The UTF-16 code unit of the escape \uXXXX at text[i], or -1 when there is none.
int escape_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The text with every unpaired surrogate escape replaced by \ufffd; nullopt when it has none.
// A backslash only ever starts an escape (outside strings it is no JSON at all), so escapes
// are found without following the strings.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    int unit = escape_unit(text, i);
    if (unit < 0) {
      i += 2;  // another escape, \\ included
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Builds the value as the library's own reader does, except that an array or object opening
// deeper than the limit is passed over up to its end and stands as null in its place.
class BoundedReader {
 public:
  using json = nlohmann::json;
  BoundedReader(json& root, std::size_t limit) : dom_(root, false), limit_(limit) {}

  bool null() { return skipping_ > 0 || dom_.null(); }
  bool boolean(bool v) { return skipping_ > 0 || dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return skipping_ > 0 || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return skipping_ > 0 || dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return skipping_ > 0 || dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return skipping_ > 0 || dom_.string(v); }
  bool binary(json::binary_t& v) { return skipping_ > 0 || dom_.binary(v); }
  bool key(json::string_t& v) { return skipping_ > 0 || dom_.key(v); }
  bool start_object(std::size_t n) { return !enter() || dom_.start_object(n); }
  bool start_array(std::size_t n) { return !enter() || dom_.start_array(n); }
  bool end_object() { return leave() ? dom_.end_object() : skipped(); }
  bool end_array() { return leave() ? dom_.end_array() : skipped(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at_ = position > 0 ? position - 1 : 0;  // the count of bytes read, the bad one included
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::optional<std::size_t> error_at() const { return error_at_; }

 private:
  // True when the opening container is kept.
  bool enter() {
    if (skipping_ == 0 && depth_ < limit_) {
      ++depth_;
      return true;
    }
    ++skipping_;
    too_deep_ = true;
    return false;
  }
  // True when the closing container is a kept one.
  bool leave() {
    if (skipping_ > 0) return false;
    --depth_;
    return true;
  }
  bool skipped() { return --skipping_ > 0 || dom_.null(); }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t limit_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;
  bool too_deep_ = false;
  std::optional<std::size_t> error_at_;
};

}  // namespace

bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) { return deeper_than(value, limit); }
bool nested_deeper_than(const nlohmann::ordered_json& value, std::size_t limit) { return deeper_than(value, limit); }

JsonReading read_json_text(std::string_view text, std::size_t limit) {
  JsonReading reading;
  auto repaired = without_lone_surrogates(text);
  BoundedReader reader(reading.value, limit);
  nlohmann::json::sax_parse(repaired ? std::string_view(*repaired) : text, &reader);
  reading.too_deep = reader.too_deep();
  if (auto at = reader.error_at()) reading.error = fmt::format("invalid JSON at byte {}", *at);
  return reading;
}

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

}  // namespace tarnu::common
