#pragma once
// The command table and the dispatcher: exact name matching, argument extraction by
// camelCase key, sync commands run in the caller's thread, async ones on the task runner.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"

namespace tarnu::core {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Thrown by a command body: the call is rejected with what() as the error text. The layers
// below the commands throw errors of their own (the data layer's db::DataError, the backend
// client's); these pass through a command unchanged and are answered the same way, so their
// texts reach the page exactly as the layer that failed wrote them.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandContext {
  AppState state;  // copies share every part
  std::shared_ptr<AppHandle> app;
  // Work to run once the reply has been handed over (an exit request, say), so that the
  // reply is queued for the page before it.
  std::vector<std::function<void()>> after_reply;
};

// The JSON form of a value's type as conversion errors name it, e.g. "integer `-5`".
std::string describe_json_value(const json& v);

// Reads the fields of one record argument, given as an object or as a complete array.
class RecordReader {
 public:
  RecordReader(json fields, std::string key, std::string command)
      : fields_(std::move(fields)), key_(std::move(key)), command_(std::move(command)) {}
  std::string text(const std::string& field) const;
  std::optional<std::string> opt_text(const std::string& field) const;
  std::optional<std::int64_t> opt_i64(const std::string& field) const;
  std::optional<std::uint64_t> opt_u64(const std::string& field) const;
  std::optional<bool> opt_bool(const std::string& field) const;
  // Any JSON value; absent reads as null.
  json any(const std::string& field) const;
  const json& raw() const { return fields_; }

 private:
  [[noreturn]] void fail(const std::string& reason) const;
  const json* find(const std::string& field) const;
  json fields_;
  std::string key_;
  std::string command_;
};

class Args {
 public:
  Args(json object, std::string command) : obj_(std::move(object)), command_(std::move(command)) {}

  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  std::optional<std::uint64_t> opt_u64(const std::string& key) const;
  std::optional<bool> opt_bool(const std::string& key) const;
  // An array of texts; absent or null gives the empty list.
  std::vector<std::string> opt_text_list(const std::string& key) const;
  json any(const std::string& key) const;  // required, any JSON value (null included)
  // A record with `fields` in declaration order; `type_name` is used in error texts.
  RecordReader record(const std::string& key, std::initializer_list<std::string_view> fields,
                      std::string_view type_name) const;
  const std::string& command() const { return command_; }

 private:
  const json* find(const std::string& key) const;
  [[noreturn]] void fail(const std::string& key, const std::string& reason) const;
  json obj_;
  std::string command_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

enum class Mode { Sync, Async };

// A body returns the reply value or throws CommandError. Replies keep the key order the
// body built (several replies have a fixed key order); a plain `json` converts implicitly.
using Handler = std::function<ordered_json(const Args&, CommandContext&)>;
// Completes a call once: ok with the result, or not ok with the error text (a JSON string).
using Reply = std::function<void(bool ok, ordered_json value)>;

class CommandTable {
 public:
  void add(std::string name, Mode mode, Handler handler);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Routes one call. Returns false (and does nothing) when the name is not in the table.
  bool dispatch(const std::string& name, json args, CommandContext ctx, Reply reply) const;

 private:
  struct Entry {
    Mode mode;
    Handler handler;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// "Command {} not found": what the bridge rejects an unknown name with.
std::string command_not_found_text(std::string_view name);

// Runs a body and turns its outcome into a reply; exceptions other than CommandError are
// rejected with their text too, so a call is always answered.
void run_command(const Handler& handler, const Args& args, CommandContext& ctx, const Reply& reply);

}  // namespace tarnu::core
