#include "platform/webview/router.hpp"

#include <fmt/format.h>


namespace tarnu::platform {

std::optional<BridgeCall> parse_bridge_message(const std::string& text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return std::nullopt;
  BridgeCall call;
  if (!msg.contains("id") || !msg["id"].is_number_unsigned()) return std::nullopt;
  call.id = msg["id"].get<std::uint64_t>();
  call.command = msg["cmd"].get<std::string>();
  if (msg.contains("args")) {
    if (msg["args"].is_object()) call.args = std::move(msg["args"]);
    else if (!msg["args"].is_null()) return std::nullopt;
  }
  return call;
}

Router::Router(std::shared_ptr<const Capability> capability, std::shared_ptr<const CommandTable> commands,
               std::shared_ptr<const CommandTable> plugins, AppState state, std::shared_ptr<AppHandle> app,
               std::string app_origin)
    : capability_(std::move(capability)),
      commands_(std::move(commands)),
      plugins_(std::move(plugins)),
      state_(std::move(state)),
      app_(std::move(app)),
      app_origin_(std::move(app_origin)) {}

void Router::route(const BridgeCall& call, const Reply& reply) const {
  bool local = !call.origin.empty() && call.origin == app_origin_;
  if (!local) {
    reply(false, fmt::format("{} not allowed from origin {}", call.command, call.origin.empty() ? "(none)" : call.origin));
    return;
  }
  CommandContext ctx{state_, app_, {}};
  if (call.command.rfind("plugin:", 0) == 0) {
    if (auto refusal = capability_->check(call.command, call.window_label, local)) {
      reply(false, *refusal);
      return;
    }
    if (!plugins_->dispatch(call.command, call.args, std::move(ctx), reply))
      reply(false, command_not_found_text(call.command));
    return;
  }
  if (!commands_->dispatch(call.command, call.args, std::move(ctx), reply))
    reply(false, command_not_found_text(call.command));
}

}  // namespace tarnu::platform
