#include "backend/backend_call.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backend/backend_error.hpp"

namespace tarnu::backend {

core::HttpResponse send_to_backend(core::HttpRequest req, const BackendSettings& settings,
                                   std::chrono::milliseconds timeout) {
  req.timeout = timeout;
  req.connect_timeout = settings.connect_timeout;
  req.ca_file = settings.ca_file;
  // What carries a body or a credential is meant for the backend alone, and only the backend's
  // own answer counts as its outcome (an upload marked synced on another host's word is lost).
  const bool credential = std::any_of(req.headers.begin(), req.headers.end(),
                                      [](const core::HttpHeader& h) { return h.credential; });
  if (req.body || credential) req.same_origin = true;
  core::HttpClient client;
  return client.send(req);
}

nlohmann::json decode_reply(std::string_view body, std::string_view type_name, const std::vector<FieldSpec>& fields,
                            bool null_allowed) {
  std::string error;
  auto reply = parse_reply(body, error);
  if (reply && reply->is_null() && null_allowed) return nullptr;
  if (reply) {
    if (auto bad = check_reply(*reply, type_name, fields)) error = *bad;
  }
  if (!error.empty())
    throw BackendError(fmt::format("Failed to parse response: error decoding response body: {}", error));
  return std::move(*reply);
}

}  // namespace tarnu::backend
