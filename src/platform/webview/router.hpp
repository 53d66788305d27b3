#pragma once
// Where a call from the page goes: only the application's origin may call anything; names
// "plugin:NAME|CMD" pass the capability check and go to the plugin table; every other name
// goes to the program's command table. A call is always answered exactly once.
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

class Router {
 public:
  // `app_origin` is the one origin whose page may call anything.
  Router(std::shared_ptr<const Capability> capability, std::shared_ptr<const core::CommandTable> commands,
         std::shared_ptr<const core::CommandTable> plugins, core::AppState state, std::shared_ptr<core::AppHandle> app,
         std::string app_origin = "app://localhost");

  // Runs sync commands in the calling thread and async ones on the task runner; `reply` may
  // be called from either.
  void route(const BridgeCall& call, const core::Reply& reply) const;

 private:
  std::shared_ptr<const Capability> capability_;
  std::shared_ptr<const core::CommandTable> commands_;
  std::shared_ptr<const core::CommandTable> plugins_;
  core::AppState state_;
  std::shared_ptr<core::AppHandle> app_;
  std::string app_origin_;
};

}  // namespace tarnu::platform
