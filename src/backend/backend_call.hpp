#pragma once
// What every call to the backend shares: the request bounded by the settings' time-outs and
// trusting their extra anchors, and the strict reading of a successful JSON reply.
#include <chrono>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_settings.hpp"
#include "backend/reply_reader.hpp"
#include "core/http_client.hpp"

namespace tarnu::backend {

// Sends `req` with `timeout` on the whole call and the settings' connect time-out and CA
// file. A request with a body or a credential header follows no redirect to another origin.
// Throws HttpError as HttpClient::send does.
core::HttpResponse send_to_backend(core::HttpRequest req, const BackendSettings& settings,
                                   std::chrono::milliseconds timeout);

// The reply body parsed and checked as `type_name`; a JSON null passes as is when
// `null_allowed`. Anything else fails the command with
// "Failed to parse response: error decoding response body: <why>".
nlohmann::json decode_reply(std::string_view body, std::string_view type_name, const std::vector<FieldSpec>& fields,
                            bool null_allowed = false);

}  // namespace tarnu::backend
