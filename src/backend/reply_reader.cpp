#include "backend/reply_reader.hpp"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "common/json_number.hpp"
#include "core/dispatch.hpp"

namespace tarnu::backend {

using nlohmann::json;

std::optional<json> parse_reply(std::string_view text, std::string& error) {
  std::set<std::string> top_keys;
  std::optional<std::string> duplicate;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!top_keys.insert(key).second) duplicate = key;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch);
    if (duplicate) {
      error = fmt::format("duplicate field `{}`", *duplicate);
      return std::nullopt;
    }
    return value;
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

namespace {

std::string invalid_type(const json& v, std::string_view expected, std::string_view field) {
  return fmt::format("invalid type: {}, expected {} at field `{}`", core::describe_json_value(v), expected, field);
}

std::optional<std::string> check_field(const json& v, const FieldSpec& f) {
  switch (f.kind) {
    case FieldKind::Text:
      if (!v.is_string()) return invalid_type(v, "a string", f.name);
      return std::nullopt;
    case FieldKind::I32: {
      if (!v.is_number_integer()) return invalid_type(v, "i32", f.name);
      const auto n = common::json_i64(v);
      const bool fits = n && *n >= INT32_MIN && *n <= INT32_MAX;
      if (!fits)
        return fmt::format("invalid value: {}, expected i32 at field `{}`", core::describe_json_value(v), f.name);
      return std::nullopt;
    }
    case FieldKind::TextArray:
      if (!v.is_array()) return invalid_type(v, "a sequence", f.name);
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type(item, "a string", f.name);
      return std::nullopt;
    case FieldKind::Any: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_reply(const json& value, std::string_view type_name,
                                       const std::vector<FieldSpec>& fields) {
  if (!value.is_object())
    return fmt::format("invalid type: {}, expected struct {}", core::describe_json_value(value), type_name);
  for (const auto& f : fields) {
    auto it = value.find(std::string(f.name));
    if (it == value.end() || (it->is_null() && f.kind != FieldKind::Any)) {
      if (f.required) {
        if (it == value.end()) return fmt::format("missing field `{}`", f.name);
        return invalid_type(*it, f.kind == FieldKind::I32 ? "i32" : "a string", f.name);
      }
      continue;
    }
    if (auto err = check_field(*it, f)) return err;
  }
  return std::nullopt;
}

}  // namespace tarnu::backend
