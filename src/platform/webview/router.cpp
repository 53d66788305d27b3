#include "platform/webview/router.hpp"

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/utf8_text.hpp"

namespace tarnu::platform {

std::optional<BridgeCall> parse_bridge_message(std::string_view text) {
  // A string the page posts as it is (not through JSON.stringify) may hold half a surrogate
  // pair, which arrives here as bytes that are no UTF-8: it reads as U+FFFD like an escaped one.
  std::string repaired;
  if (common::first_invalid_utf8(text)) {
    repaired = common::sanitize_utf8(text);
    text = repaired;
  }
  // The message object is one level around the arguments.
  common::JsonReading reading = common::read_json_text(text, common::kMaxJsonDepth + 1);
  auto& msg = reading.value;
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) return std::nullopt;
  BridgeCall call;
  call.id = id->get<std::uint64_t>();
  auto cmd = msg.find("cmd");
  if (cmd != msg.end() && cmd->is_string()) call.command = cmd->get<std::string>();
  if (!reading.error.empty()) {
    call.refusal = "the call is not JSON text: " + reading.error;
    return call;
  }
  if (cmd == msg.end() || !cmd->is_string()) {
    call.refusal = "the call names no command";
    return call;
  }
  if (reading.too_deep) {
    call.refusal = fmt::format("invalid args for command `{}`: nested deeper than {} levels", call.command,
                               common::kMaxJsonDepth);
    return call;
  }
  auto args = msg.find("args");
  if (args == msg.end() || args->is_null()) return call;
  if (!args->is_object()) {
    call.refusal = fmt::format("invalid args for command `{}`: invalid type: {}, expected a map", call.command,
                               core::describe_json_value(*args));
    return call;
  }
  call.args = std::move(*args);
  return call;
}

Router::Router(std::shared_ptr<const Capability> capability, std::shared_ptr<const core::CommandTable> commands,
               std::shared_ptr<const core::CommandTable> plugins, core::AppState state,
               std::shared_ptr<core::AppHandle> app, std::string app_origin)
    : capability_(std::move(capability)),
      commands_(std::move(commands)),
      plugins_(std::move(plugins)),
      state_(std::move(state)),
      app_(std::move(app)),
      app_origin_(std::move(app_origin)) {}

void Router::route(const BridgeCall& call, const core::Reply& reply) const {
  bool local = !call.origin.empty() && call.origin == app_origin_;
  if (!local) {
    reply(false,
          fmt::format("{} not allowed from origin {}", call.command, call.origin.empty() ? "(none)" : call.origin));
    return;
  }
  if (!call.refusal.empty()) {
    reply(false, call.refusal);
    return;
  }
  core::CommandContext ctx{state_, app_, {}};
  if (call.command.rfind("plugin:", 0) == 0) {
    if (auto refusal = capability_->check(call.command, call.window_label, local)) {
      reply(false, *refusal);
      return;
    }
    if (!plugins_->dispatch(call.command, call.args, std::move(ctx), reply))
      reply(false, core::command_not_found_text(call.command));
    return;
  }
  if (!commands_->dispatch(call.command, call.args, std::move(ctx), reply))
    reply(false, core::command_not_found_text(call.command));
}

}  // namespace tarnu::platform
