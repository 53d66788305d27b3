#pragma once
// The command table and the dispatcher: exact name matching, argument extraction by
// camelCase key, sync commands run in the caller's thread, async ones on the task runner.
#include <cstddef>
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
  // As any(), the value moved out of the arguments instead of copied (a later read of `key`
  // finds null): for a body that keeps a large argument.
  json take(const std::string& key) const;
  // A record with `fields` in declaration order; `type_name` is used in error texts.
  RecordReader record(const std::string& key, std::initializer_list<std::string_view> fields,
                      std::string_view type_name) const;
  const std::string& command() const { return command_; }

 private:
  const json* find(const std::string& key) const;
  [[noreturn]] void fail(const std::string& key, const std::string& reason) const;
  mutable json obj_;  // mutable for take()
  std::string command_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Sync: runs in the caller's thread (the window's, for the page's calls), in call order.
// Async: runs on a worker of the local lane. Remote: async, and it waits on another party (a
// server, the desktop's notification service), so it runs on a worker of the remote lane. An
// async call that finds its lane's waiting places all taken is refused (queue_full_text).
enum class Mode { Sync, Async, Remote };

// A body returns the reply value or throws CommandError. Replies keep the key order the
// body built (several replies have a fixed key order); a plain `json` converts implicitly.
using Handler = std::function<ordered_json(const Args&, CommandContext&)>;
// Completes a call once: ok with the result, or not ok with the error text (a JSON string).
using Reply = std::function<void(bool ok, ordered_json value)>;

// The most bytes the page's message for a call may have, unless its command says otherwise:
// far more than any call of the interface takes (its largest are lists of ids and offline
// timer actions), so that a larger one is a page gone wrong, refused before it is read.
inline constexpr std::size_t kMaxCallBytes = 1u << 20;
// Room in a call's message for what comes beside its one large argument (the id, the command
// name, the other arguments), for the commands whose limit is that argument's.
inline constexpr std::size_t kCallFrameBytes = 64u << 10;

class CommandTable {
 public:
  // `max_call_bytes`: the most bytes a call's message may have (the bridge refuses a larger one
  // before reading it); a command whose real use needs more, or far less, says so.
  void add(std::string name, Mode mode, Handler handler, std::size_t max_call_bytes = kMaxCallBytes);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // The most bytes a call of `name` may have; kMaxCallBytes for a name not in the table.
  std::size_t max_call_bytes(std::string_view name) const;

  // Routes one call. Returns false (and does nothing) when the name is not in the table.
  bool dispatch(const std::string& name, json args, CommandContext ctx, Reply reply) const;

 private:
  struct Entry {
    Mode mode;
    Handler handler;
    std::size_t max_call_bytes;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// "Command {} not found": what the bridge rejects an unknown name with.
std::string command_not_found_text(std::string_view name);
// What an async call is refused with when `waiting` calls already wait for a worker of its lane.
std::string queue_full_text(std::string_view name, std::size_t waiting);

// Runs a body and turns its outcome into a reply; exceptions other than CommandError are
// rejected with their text too, so a call is always answered.
void run_command(const Handler& handler, const Args& args, CommandContext& ctx, const Reply& reply);

}  // namespace tarnu::core
