#include "reporting_service.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace tarnu::testing {

Envelope parse_envelope(const std::string& body) {
  Envelope env;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::runtime_error("not an envelope: " + body);
  env.header = nlohmann::json::parse(body.substr(0, first));
  env.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  std::size_t length = env.item_header.at("length").get<std::size_t>();
  env.payload_text = body.substr(second + 1, length);
  env.event = nlohmann::json::parse(env.payload_text);
  return env;
}

std::string service_dsn(const HttpServer& service, const std::string& key, const std::string& project) {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, service.port(), project);
}

HttpServer::Handler service_answer(int status, std::vector<std::pair<std::string, std::string>> headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return [status, headers](const RawRequest&) { return Reply::keep_open(status, R"({"id":"received"})", headers); };
}

std::vector<nlohmann::json> received_events(const HttpServer& service) {
  std::vector<nlohmann::json> out;
  for (const auto& r : service.requests()) out.push_back(parse_envelope(r.body).event);
  return out;
}

}  // namespace tarnu::testing
