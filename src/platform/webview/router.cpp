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

namespace {

// Reads the leading members of the message object and stops at the first that is neither the
// id nor the command, at any value that is an array or object, at the end of the head and at any
// error.
class HeadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  CallHead head;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t n) override {
    if (key_ == "id") head.id = n;
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (key_ == "cmd") head.command = s;
    return scalar();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return !in_object_ && (in_object_ = true); }
  bool key(string_t& k) override {
    key_ = k;
    return key_ == "id" || key_ == "cmd";
  }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value of the id or the command: the reading goes on to the next member until both are
  // known.
  bool scalar() {
    key_.clear();
    return in_object_ && !(head.id && head.command);
  }
  bool in_object_ = false;
  std::string key_;
};

}  // namespace

CallHead read_call_head(std::string_view text) {
  HeadReader reader;
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, false);
  return reader.head;
}

std::string oversized_call_text(std::string_view command, std::size_t limit) {
  if (command.empty()) return fmt::format("the call is larger than the {} bytes a call may have", limit);
  return fmt::format("the call is larger than the {} bytes a call of `{}` may have", limit, command);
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

void Router::route(BridgeCall call, const core::Reply& reply) const {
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
    if (!plugins_->dispatch(call.command, std::move(call.args), std::move(ctx), reply))
      reply(false, core::command_not_found_text(call.command));
    return;
  }
  if (!commands_->dispatch(call.command, std::move(call.args), std::move(ctx), reply))
    reply(false, core::command_not_found_text(call.command));
}

std::size_t Router::max_call_bytes(std::string_view command) const {
  return (command.rfind("plugin:", 0) == 0 ? plugins_ : commands_)->max_call_bytes(command);
}

SizeCheck Router::check_size(std::string_view head, std::size_t bytes) const {
  CallHead h = read_call_head(head);
  const std::string command = h.command.value_or("");
  const std::size_t limit = max_call_bytes(command);
  if (bytes <= limit) return {};
  SizeCheck out;
  out.fits = false;
  if (h.id) {
    out.refused.emplace();
    out.refused->id = *h.id;
    out.refused->command = command;
    out.refused->refusal = oversized_call_text(command, limit);
  }
  return out;
}

std::optional<BridgeCall> Router::read_call(std::string_view text) const {
  std::optional<BridgeCall> call = parse_bridge_message(text);
  // The head named another command than the text as a whole does (a key given twice): the
  // call is held to the limit of the one that would run.
  if (call && call->refusal.empty() && text.size() > max_call_bytes(call->command)) {
    call->args = nlohmann::json::object();
    call->refusal = oversized_call_text(call->command, max_call_bytes(call->command));
  }
  return call;
}

}  // namespace tarnu::platform
