#pragma once
// Where a call from the page goes: only the application's origin may call anything; names
// "plugin:NAME|CMD" pass the capability check and go to the plugin table; every other name
// goes to the program's command table. A call is always answered exactly once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/dispatch.hpp"
#include "platform/webview/capability.hpp"

namespace tarnu::platform {

struct BridgeCall {
  std::uint64_t id = 0;  // the page's number for the call, echoed in the answer
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string origin;  // "app://localhost" for our own page
  // Set when the message could not be taken as a call: it is rejected with this text and
  // nothing runs.
  std::string refusal;
};

// Reads the page's message text {"id": n, "cmd": "...", "args": {...}}, its arguments at most
// kMaxJsonDepth levels deep. Every message with a readable id is a call, to be answered: one
// whose arguments are not an object, nest too deep or are not JSON carries a refusal. nullopt
// when there is no id to answer (not a JSON object, or no unsigned integer "id" before any
// error in the text). Lone surrogates, escaped or as broken UTF-8, read as U+FFFD.
std::optional<BridgeCall> parse_bridge_message(std::string_view text);

// What the start of a call's message says, read without the rest: its id and command name when
// they come before anything else in it, as the bridge writes them ({"id": n, "cmd": "...", ...}).
// What follows them, or a key before them that is neither, ends the reading.
struct CallHead {
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;
};
CallHead read_call_head(std::string_view text);

// Whether a message may be read, told from its head and its length alone.
struct SizeCheck {
  bool fits = true;
  // Past its limit: the call as it is refused, when the head gives its id (without one there is
  // nothing to answer).
  std::optional<BridgeCall> refused;
};

// What a call larger than `limit` bytes is refused with.
std::string oversized_call_text(std::string_view command, std::size_t limit);

class Router {
 public:
  // `app_origin` is the one origin whose page may call anything.
  Router(std::shared_ptr<const Capability> capability, std::shared_ptr<const core::CommandTable> commands,
         std::shared_ptr<const core::CommandTable> plugins, core::AppState state, std::shared_ptr<core::AppHandle> app,
         std::string app_origin = "app://localhost");

  // Runs sync commands in the calling thread and async ones on the task runner; `reply` may
  // be called from either. The call's arguments go to the command as they are, not copied.
  void route(BridgeCall call, const core::Reply& reply) const;

  // The most bytes a call of `command` may have: what its table says (kMaxCallBytes for a name
  // in neither table).
  std::size_t max_call_bytes(std::string_view command) const;
  // A message of at least `bytes` bytes whose text begins with `head` (the whole text or its
  // first characters), checked against the limit of the command its head names, kMaxCallBytes
  // when the head names none. Reads nothing past the head.
  SizeCheck check_size(std::string_view head, std::size_t bytes) const;
  // parse_bridge_message, and the call refused when the text is larger than the limit of the
  // command it turned out to name. Safe from any thread.
  std::optional<BridgeCall> read_call(std::string_view text) const;

 private:
  std::shared_ptr<const Capability> capability_;
  std::shared_ptr<const core::CommandTable> commands_;
  std::shared_ptr<const core::CommandTable> plugins_;
  core::AppState state_;
  std::shared_ptr<core::AppHandle> app_;
  std::string app_origin_;
};

}  // namespace tarnu::platform
