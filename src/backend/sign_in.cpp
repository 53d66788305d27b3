#include "backend/sign_in.hpp"

#include <fmt/format.h>

#include "backend/backend_call.hpp"
#include "backend/backend_error.hpp"
#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"

namespace tarnu::backend {

using nlohmann::ordered_json;

namespace {

// The JSON reader's message without the text it read last ("last read: '...'"), which is a
// piece of the reply.
std::string without_read_text(std::string_view message) {
  constexpr std::string_view kRead = "last read: '";
  const auto at = message.find(kRead);
  if (at == std::string_view::npos) return std::string(message);
  const auto expected = message.rfind("'; ");
  const std::size_t end = expected != std::string_view::npos && expected >= at + kRead.size() ? expected + 1
                                                                                              : message.size();
  return std::string(message.substr(0, at)) + "last read: (not shown)" + std::string(message.substr(end));
}

std::string graphql_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/graphql";
}

// The first error's message when `errors` is a non-empty array whose first element carries
// a text message; "Sign in failed" for any other non-empty array; nothing otherwise.
std::optional<std::string> reply_error(const ordered_json& reply, bool force) {
  const ordered_json* errors = reply.is_object() && reply.contains("errors") ? &reply["errors"] : nullptr;
  bool has_errors = errors && errors->is_array() && !errors->empty();
  if (!has_errors) return force ? std::optional<std::string>("Sign in failed") : std::nullopt;
  const ordered_json& first = (*errors)[0];
  if (first.is_object() && first.contains("message") && first["message"].is_string())
    return first["message"].get<std::string>();
  return "Sign in failed";
}

const ordered_json* member(const ordered_json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

}  // namespace

ordered_json native_sign_in(const BackendSettings& settings, const std::string& email, const std::string& password) {
  ordered_json input = ordered_json::object();
  input["email"] = email;
  input["password"] = password;
  ordered_json variables = ordered_json::object();
  variables["input"] = std::move(input);
  ordered_json payload = ordered_json::object();
  payload["query"] = kLoginQuery;
  payload["variables"] = std::move(variables);

  core::HttpRequest req;
  req.method = "POST";
  req.url = graphql_url(settings.backend_url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = payload.dump();
  req.body_is_credential = true;  // e-mail and password

  // The password is a known secret while it is sent: no text made meanwhile carries it.
  const core::HeldSecret held_password(password);
  core::HttpResponse resp;
  try {
    resp = send_to_backend(std::move(req), settings, settings.request_timeout);
  } catch (const core::HttpError& e) {
    if (e.phase() == core::HttpPhase::Body)
      throw BackendError(fmt::format("failed to read response body: {}", e.what()));
    throw BackendError(e.what());
  }

  const std::string status = core::http_status_text(resp.status);
  const std::string text = core::lossy_utf8(resp.body);
  // The size only: the body carries the session token.
  TLOG_INFO(core::log::kMain, "native_sign_in status={} body={}", status, text.size());

  ordered_json reply;
  try {
    reply = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    // Described, not copied: a reply of the sign-in can carry the session or echo the password.
    throw BackendError(fmt::format("error decoding response body (status={}): {} \xE2\x80\x94 raw: {} bytes, not shown",
                                   status, without_read_text(e.what()), resp.body.size()));
  }

  if (!core::is_success(resp.status)) throw BackendError(*reply_error(reply, true));
  if (auto err = reply_error(reply, false)) throw BackendError(*err);

  const ordered_json* login = member(member(&reply, "data"), "login");
  const ordered_json* token = member(login, "setCookieHeader");
  if (!token || !token->is_string() || token->get<std::string>().empty())
    throw BackendError("No session token returned from server");
  const ordered_json* user = member(login, "user");

  ordered_json result = ordered_json::object();
  result["token"] = token->get<std::string>();
  result["session_cookie"] = token->get<std::string>();
  result["user"] = user ? *user : ordered_json(nullptr);
  return result;
}

}  // namespace tarnu::backend
