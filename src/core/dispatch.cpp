/*
 * Turns one call from the page into a reply. CommandTable maps a name to its mode, handler and
 * message-size limit, and dispatch either runs a Sync handler at once in the caller's thread or
 * queues it on the task runner's local or remote lane. Args and RecordReader pull typed values out
 * of the call's JSON arguments and throw CommandError carrying the invalid-args text on a missing
 * key or a wrong type. run_command catches that, like any std::exception, and turns it into a
 * not-ok reply, and only after the reply has been handed over does it run the context's
 * after_reply work.
 */
#include "core/dispatch.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/json_number.hpp"

namespace tarnu::core {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  // For example key "id", command "load" and reason "invalid type: null, expected a string" give
  // "invalid args `id` for command `load`: invalid type: null, expected a string".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string queue_full_text(std::string_view name, std::size_t waiting) {
  return fmt::format("Command {} refused: {} calls already wait for a worker", name, waiting);
}

std::string describe_json_value(const json& v) {
  // Signed and unsigned integers both read as "integer", so -5 gives "integer `-5`". Floats and
  // strings use dump(), so a string keeps its JSON quotes and 1.5 gives "floating point `1.5`".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached for the json kinds not listed above, such as discarded or binary values.
    default: return "value";
  }
}

namespace {

std::string type_error(const json& v, std::string_view expected) {
  // Record readers append " in field `x`" to this text, so a reason names both the argument and
  // the field.
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

}  // namespace

// ---- RecordReader ----

void RecordReader::fail(const std::string& reason) const {
  throw CommandError(invalid_args_text(key_, command_, reason));
}

const json* RecordReader::find(const std::string& field) const {
  // nlohmann's find returns end() on a json that is not an object, so such a record reads as
  // having no fields.
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &*it;
}

std::string RecordReader::text(const std::string& field) const {
  const json* v = find(field);
  // A required text: absent fails as a missing field, while a null fails as a type error naming
  // null.
  if (!v) fail(fmt::format("missing field `{}`", field));
  if (!v->is_string()) fail(type_error(*v, "a string") + fmt::format(" in field `{}`", field));
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::opt_text(const std::string& field) const {
  const json* v = find(field);
  // The opt_ readers treat an absent field and a null one alike as no value. Any other type that
  // does not match is an error, not an absent value.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(type_error(*v, "a string") + fmt::format(" in field `{}`", field));
  return v->get<std::string>();
}

std::optional<std::int64_t> RecordReader::opt_i64(const std::string& field) const {
  const json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  // json_i64 returns empty for a value it cannot read as an i64, and that empty result becomes a
  // type error naming the value.
  auto n = common::json_i64(*v);
  if (!n) fail(type_error(*v, "i64") + fmt::format(" in field `{}`", field));
  return n;
}

std::optional<std::uint64_t> RecordReader::opt_u64(const std::string& field) const {
  const json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  auto n = common::json_u64(*v);
  if (!n) fail(type_error(*v, "u64") + fmt::format(" in field `{}`", field));
  return n;
}

std::optional<bool> RecordReader::opt_bool(const std::string& field) const {
  const json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) fail(type_error(*v, "a boolean") + fmt::format(" in field `{}`", field));
  return v->get<bool>();
}

json RecordReader::any(const std::string& field) const {
  const json* v = find(field);
  // Never fails: an absent field reads as a JSON null.
  return v ? *v : json(nullptr);
}

// ---- Args ----

const json* Args::find(const std::string& key) const {
  // Args built from anything but an object reads as if every key were absent, so each required
  // read fails with the missing-key text.
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

void Args::fail(const std::string& key, const std::string& reason) const {
  throw CommandError(invalid_args_text(key, command_, reason));
}

std::string Args::text(const std::string& key) const {
  const json* v = find(key);
  // The reason names the command and key again, so the whole text is e.g. "invalid args `id` for
  // command `load`: command load missing required key id".
  if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
  if (!v->is_string()) fail(key, type_error(*v, "a string"));
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(const std::string& key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, type_error(*v, "a string"));
  return v->get<std::string>();
}

std::optional<std::uint64_t> Args::opt_u64(const std::string& key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = common::json_u64(*v);
  if (!n) fail(key, type_error(*v, "u64"));
  return n;
}

std::optional<bool> Args::opt_bool(const std::string& key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) fail(key, type_error(*v, "a boolean"));
  return v->get<bool>();
}

std::vector<std::string> Args::opt_text_list(const std::string& key) const {
  const json* v = find(key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  // A single element that is not a string fails the whole list; no element is skipped.
  if (!v->is_array()) fail(key, type_error(*v, "a sequence"));
  for (const auto& e : *v) {
    if (!e.is_string()) fail(key, type_error(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

json Args::any(const std::string& key) const {
  const json* v = find(key);
  // Unlike text(), a key present with null passes; only an absent key fails.
  if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
  return *v;
}

json Args::take(const std::string& key) const {
  if (!find(key)) fail(key, fmt::format("command {} missing required key {}", command_, key));
  // obj_ is mutable, so a const Args can give up the value. The key stays in the object, so find()
  // still succeeds for a later read and yields the moved-from value.
  return std::move(obj_[key]);
}

RecordReader Args::record(const std::string& key, std::initializer_list<std::string_view> fields,
                          std::string_view type_name) const {
  const json* v = find(key);
  if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
  // An object is passed on as it is; its keys are not checked against `fields`.
  if (v->is_object()) return RecordReader(*v, key, command_);
  if (v->is_array()) {
    // An array must have exactly one element per field, e.g. [7, "x"] for two fields; three
    // elements give "invalid length 3, expected struct Note with 2 elements".
    if (v->size() != fields.size())
      fail(key,
           fmt::format("invalid length {}, expected struct {} with {} elements", v->size(), type_name, fields.size()));
    json obj = json::object();
    std::size_t i = 0;
    // Pairs the i-th element with the i-th declared field, so [7, "x"] with fields {"id", "name"}
    // becomes {"id": 7, "name": "x"}. The size check above keeps i in range.
    for (auto f : fields) obj[std::string(f)] = (*v)[i++];
    return RecordReader(std::move(obj), key, command_);
  }
  // fail is [[noreturn]], so no return statement follows.
  fail(key, type_error(*v, fmt::format("struct {}", type_name)));
}

// ---- CommandTable ----

void CommandTable::add(std::string name, Mode mode, Handler handler, std::size_t max_call_bytes) {
  // Assigning through operator[] means a second add under the same name replaces the first entry.
  entries_[std::move(name)] = Entry{mode, std::move(handler), max_call_bytes};
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::size_t CommandTable::max_call_bytes(std::string_view name) const {
  auto it = entries_.find(name);
  // An unknown name still gets the default limit, so the size of a call's message can be bounded
  // before the name is found missing.
  return it == entries_.end() ? kMaxCallBytes : it->second.max_call_bytes;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

void run_command(const Handler& handler, const Args& args, CommandContext& ctx, const Reply& reply) {
  // Stays null unless the handler returns; on a throw it becomes the error text instead.
  ordered_json result;
  bool ok = true;
  try {
    result = handler(args, ctx);
  } catch (
      const std::exception& e) {  // CommandError, a lower layer's own error, anything else: the call is always answered
    ok = false;
    result = ordered_json(e.what());
  }
  // The reply always runs before after_reply, on failure as on success, so work such as an exit
  // request comes after the answer is queued.
  reply(ok, std::move(result));
  for (auto& fn : ctx.after_reply) fn();
  // Cleared so that running this context again does not repeat the same work.
  ctx.after_reply.clear();
}

// args and ctx are taken by value because an async call moves both into its task, which outlives
// this call.
bool CommandTable::dispatch(const std::string& name, json args, CommandContext ctx, Reply reply) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == Mode::Sync) {
    Args a(std::move(args), name);
    run_command(entry.handler, a, ctx, reply);
    return true;
  }
  // app is copied out first because ctx is moved into the task's capture in the same submit
  // expression.
  auto app = ctx.app;
  const bool remote = entry.mode == Mode::Remote;
  // The reply stays here until the call is queued: a refused call is answered with it.
  auto answer = std::make_shared<Reply>(std::move(reply));
  // The reply is shared: the task calls it when it runs, and if submit refuses, the task is
  // dropped while this copy still answers the call here.
  const bool queued = app->tasks().submit(
      remote ? kRemoteLane : kLocalLane,
      [handler = entry.handler, a = Args(std::move(args), name), ctx = std::move(ctx), answer]() mutable {
        run_command(handler, a, ctx, *answer);
      });
  // The number in the refusal is the lane's configured waiting limit from its Limits constant, not
  // a count taken at this moment.
  if (!queued) (*answer)(false, queue_full_text(name, (remote ? kRemoteLaneLimits : kLocalLaneLimits).waiting));
  // True even for a refused call, since that call has already been answered.
  return true;
}

}  // namespace tarnu::core
