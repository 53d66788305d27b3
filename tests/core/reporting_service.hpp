#pragma once
// The error-reporting service as the telemetry tests see it: the shared local HTTP server
// receives the envelopes, and these helpers give its address as a DSN, answer as the service
// does, and read the events back out of what arrived.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace tarnu::testing {

// An envelope split into its three lines.
struct Envelope {
  nlohmann::json header;
  nlohmann::json item_header;
  std::string payload_text;
  nlohmann::json event;
};
Envelope parse_envelope(const std::string& body);

// "http://<key>@127.0.0.1:<port>/<project>"
std::string service_dsn(const HttpServer& service, const std::string& key = "0123456789abcdef0123456789abcdef",
                        const std::string& project = "42");

// The service's answer: `status` with a small JSON body and the given extra headers, the
// connection kept open for the next envelope.
HttpServer::Handler service_answer(int status, std::vector<std::pair<std::string, std::string>> headers = {});

// The events of every envelope received so far, in arrival order.
std::vector<nlohmann::json> received_events(const HttpServer& service);

}  // namespace tarnu::testing
