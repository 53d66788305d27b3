#include "backend/last_screenshot.hpp"

#include <fmt/format.h>

#include "backend/http_client.hpp"
#include "backend/reply_reader.hpp"
#include "shell/dispatch.hpp"

namespace tarnu::backend {

std::optional<std::string> get_last_screenshot_url(platform::AppHandle& app, const BackendSettings& settings,
                                                   const std::optional<std::string>& timer_id) {
  const std::string base = settings.backend_url;
  std::string url = base + "/api/screenshot/last";
  // The id is one path segment whatever it holds: "/", "?" or ".." in it cannot reach
  // another endpoint.
  if (timer_id) url += "/" + encode_path_segment(*timer_id);

  std::optional<std::string> token = settings.token_source ? settings.token_source(app) : std::nullopt;

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});
  req.timeout = settings.request_timeout;
  req.connect_timeout = settings.connect_timeout;
  req.ca_file = settings.ca_file;

  HttpResponse resp;
  try {
    HttpClient client;
    resp = client.send(req);
  } catch (const HttpError& e) {
    if (e.phase() != HttpPhase::Body) throw CommandError(fmt::format("Failed to fetch last screenshot: {}", e.what()));
    if (e.status() == 404) return std::nullopt;
    if (!is_success(e.status()))
      throw CommandError(fmt::format("Request failed with status {}: Unknown error", status_text(e.status())));
    throw CommandError(fmt::format("Failed to parse response: error reading response body: {}", e.what()));
  }
  if (resp.status == 404) return std::nullopt;
  if (!is_success(resp.status))
    throw CommandError(fmt::format("Request failed with status {}: {}", status_text(resp.status), lossy_utf8(resp.body)));

  std::string error;
  auto reply = parse_reply(resp.body, error);
  if (reply && reply->is_null()) return std::nullopt;
  if (reply) {
    if (auto bad = check_reply(*reply, "LastScreenshotResponse",
                               {{"id", FieldKind::Text, true},
                                {"image_url", FieldKind::Text, true},
                                {"capture_time", FieldKind::Text, true},
                                {"monitor_count", FieldKind::I32, false},
                                {"open_windows", FieldKind::TextArray, false},
                                {"timer_id", FieldKind::Text, false}}))
      error = *bad;
  }
  if (!error.empty()) throw CommandError(fmt::format("Failed to parse response: error decoding response body: {}", error));

  std::string image_url = (*reply)["image_url"].get<std::string>();
  if (!image_url.empty() && image_url.front() == '/') return base + image_url;
  return image_url;
}

}  // namespace tarnu::backend
