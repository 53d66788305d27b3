#pragma once
// What the backend calls are pointed at: the build's endpoints and limits by default, and
// anything else when a test (or a different host) hands in its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"

namespace tarnu::backend {

using TokenSource = std::function<std::optional<std::string>(core::AppHandle&)>;

struct BackendSettings {
  std::string backend_url;         // base URL, used as given (only the sign-in trims it)
  std::string desktop_api_secret;  // empty: the upload sends no key
  std::vector<std::string> probe_urls;
  // A backend that never answers must not hold a worker forever: every backend call is
  // bounded, so slow links still finish. A sign-in is a click that waits for its answer: it is
  // told within seconds that the backend did not answer, not after minutes.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);  // sign-in, last screenshot
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(3);
  std::string ca_file;  // extra trust anchors (tests); empty: the system's store only
  // The session token; by default the decrypted token from store.json.
  TokenSource token_source;

  // The build's settings with the stored-token reader.
  static BackendSettings from_build();
};

// "a;b; c" -> {"a", "b", "c"}: blanks around entries and empty entries are dropped.
std::vector<std::string> split_probe_urls(std::string_view list);

// "TarnuDesktop/{version} ({os}/{arch})", the names as the build target calls them.
std::string user_agent();

}  // namespace tarnu::backend
