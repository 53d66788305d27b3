#pragma once
// Can this machine reach the internet at all? A HEAD request to each probe target in turn,
// each bounded by its own short time-out; no credentials, no headers of our own.
#include <chrono>
#include <string>
#include <vector>

#include "backend/backend_error.hpp"

namespace tarnu::backend {

// True at the first target that answers 2xx (the rest are not contacted). Throws
// BackendError("Failed to create client: ...") only when no HTTP client can be made.
bool check_network(const std::vector<std::string>& targets, std::chrono::milliseconds timeout,
                   const std::string& ca_file = {});

}  // namespace tarnu::backend
