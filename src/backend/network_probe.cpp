#include "backend/network_probe.hpp"

#include <fmt/format.h>

#include "backend/backend_error.hpp"
#include "core/http_client.hpp"

namespace tarnu::backend {

bool check_network(const std::vector<std::string>& targets, std::chrono::milliseconds timeout,
                   const std::string& ca_file) {
  std::optional<core::HttpClient> client;
  try {
    client.emplace();
  } catch (const core::HttpError& e) {
    throw BackendError(fmt::format("Failed to create client: {}", e.what()));
  }
  for (const auto& target : targets) {
    core::HttpRequest req;
    req.method = "HEAD";
    req.url = target;
    req.timeout = timeout;
    req.ca_file = ca_file;
    try {
      if (core::is_success(client->send(req).status)) return true;
    } catch (const core::HttpError&) {
      // Unreachable, too slow or refused: the next target decides.
    }
  }
  return false;
}

}  // namespace tarnu::backend
