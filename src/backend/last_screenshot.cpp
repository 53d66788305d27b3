#include "backend/last_screenshot.hpp"

#include <fmt/format.h>

#include "backend/backend_call.hpp"
#include "backend/backend_error.hpp"

namespace tarnu::backend {

std::optional<std::string> get_last_screenshot_url(core::AppHandle& app, const BackendSettings& settings,
                                                   const std::optional<std::string>& timer_id) {
  const std::string base = settings.backend_url;
  std::string url = base + "/api/screenshot/last";
  // The id is one path segment whatever it holds: "/", "?" or ".." in it cannot reach
  // another endpoint.
  if (timer_id) url += "/" + core::encode_path_segment(*timer_id);

  std::optional<std::string> token = settings.token_source ? settings.token_source(app) : std::nullopt;

  core::HttpRequest req;
  req.method = "GET";
  req.url = url;
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});

  core::HttpResponse resp;
  try {
    resp = send_to_backend(std::move(req), settings, settings.request_timeout);
  } catch (const core::HttpError& e) {
    if (e.phase() != core::HttpPhase::Body)
      throw BackendError(fmt::format("Failed to fetch last screenshot: {}", e.what()));
    if (e.status() == 404) return std::nullopt;
    if (!core::is_success(e.status()))
      throw BackendError(
          fmt::format("Request failed with status {}: Unknown error", core::http_status_text(e.status())));
    throw BackendError(fmt::format("Failed to parse response: error reading response body: {}", e.what()));
  }
  if (resp.status == 404) return std::nullopt;
  if (!core::is_success(resp.status))
    throw BackendError(fmt::format("Request failed with status {}: {}", core::http_status_text(resp.status),
                                   core::lossy_utf8(resp.body)));

  auto reply = decode_reply(resp.body, "LastScreenshotResponse",
                            {{"id", FieldKind::Text, true},
                             {"image_url", FieldKind::Text, true},
                             {"capture_time", FieldKind::Text, true},
                             {"monitor_count", FieldKind::I32, false},
                             {"open_windows", FieldKind::TextArray, false},
                             {"timer_id", FieldKind::Text, false}},
                            true);
  if (reply.is_null()) return std::nullopt;

  std::string image_url = reply["image_url"].get<std::string>();
  if (!image_url.empty() && image_url.front() == '/') return base + image_url;
  return image_url;
}

}  // namespace tarnu::backend
