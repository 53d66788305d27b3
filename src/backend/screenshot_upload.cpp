#include "backend/screenshot_upload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "backend/backend_call.hpp"
#include "backend/backend_error.hpp"
#include "core/db_settings.hpp"
#include "core/logging.hpp"
#include "core/token_crypto.hpp"
#include "records/row_reading.hpp"
#include "records/screenshot_files.hpp"
#include "records/screenshot_rows.hpp"

namespace tarnu::backend {

using nlohmann::json;

namespace {

std::string new_boundary() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i > 0 && i % 8 == 0) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// A file name inside a quoted header parameter, in the form encoding of browsers: a quote and
// line breaks become %22, %0D and %0A, so a name cannot end the parameter or the header. A
// backslash becomes %5C: parsers that take it as an escape and parsers that keep it as it
// stands would otherwise read two different names.
std::string quoted_param(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\\') out += "%5C";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

std::string encode_form(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::size_t size = boundary.size() + 8;
  for (const auto& p : parts)
    size += p.value.size() + p.name.size() + boundary.size() + 160 + (p.file_name ? p.file_name->size() * 3 : 0);
  std::string out;
  out.reserve(size);  // one allocation for the whole body
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quoted_param(p.name) + "\"";
    if (p.file_name) out += "; filename=\"" + quoted_param(*p.file_name) + "\"";
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n";
    out += p.value;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string windows_json(const std::vector<std::string>& titles) {
  try {
    return json(titles).dump();
  } catch (const json::exception&) {  // a title that is not valid UTF-8
    return "[]";
  }
}

struct Row {
  std::string file_path;
  std::int32_t monitor_count = 1;
  std::vector<std::string> open_windows;
  std::optional<std::string> timer_id;
  std::uint64_t key_presses = 0, mouse_clicks = 0, mouse_scrolls = 0;
  std::optional<std::string> owner;  // the user the capture was taken for
};

std::uint64_t count_column(const records::Cell& c) {
  if (c.type != SQLITE_INTEGER) return 0;
  return c.integer < 0 ? 0 : static_cast<std::uint64_t>(c.integer);
}

// The connection is released before returning: the upload that follows may take long.
Row read_row(core::db::Pool& pool, const std::string& screenshot_id) {
  auto rows = records::screenshot_send_row(pool, screenshot_id);
  if (rows.empty()) throw BackendError(fmt::format("Screenshot {} not found", screenshot_id));
  const records::Row& cells = rows.front();
  Row row;
  switch (cells[0].type) {
    case SQLITE_TEXT: row.file_path = cells[0].bytes; break;
    case SQLITE_NULL: throw BackendError("error occurred while decoding column \"file_path\": unexpected null");
    default: throw BackendError("error occurred while decoding column \"file_path\": mismatched types, expected TEXT");
  }
  if (auto n = records::read_i32(cells[1]); n.is_value()) row.monitor_count = n.value;
  if (auto titles = records::parse_window_titles(cells[2]))
    for (const auto& t : *titles) row.open_windows.push_back(t.get<std::string>());
  if (cells[3].type == SQLITE_TEXT) row.timer_id = cells[3].bytes;
  row.key_presses = count_column(cells[4]);
  row.mouse_clicks = count_column(cells[5]);
  row.mouse_scrolls = count_column(cells[6]);
  if (cells[7].type != SQLITE_NULL) row.owner = cells[7].bytes;
  return row;
}

}  // namespace

std::string screenshot_format(std::string_view path) { return records::path_extension(path).value_or("webp"); }

BackendUploadResponse upload_screenshot_to_backend(core::AppHandle& app, const BackendSettings& settings,
                                                   const UploadInput& input) {
  const std::string url = settings.backend_url + "/api/screenshot/upload";
  std::optional<std::string> token = settings.token_source ? settings.token_source(app) : std::nullopt;

  // Only files inside the screenshots folder are sent: the path comes from a row the page can write.
  std::string read_error;
  auto file = records::read_screenshot_file(records::screenshots_dir(app), input.file_path, read_error);
  if (!file) throw BackendError("Failed to read screenshot file: " + read_error);
  std::string bytes = std::move(*file);
  std::string file_name = path_file_name(input.file_path).value_or("screenshot.webp");

  std::vector<FormPart> parts;
  parts.push_back({"screenshot", std::move(bytes), file_name, std::string(content_type_for(input.format))});
  parts.push_back({"monitor_count", std::to_string(input.monitor_count), {}, {}});
  parts.push_back({"keyboard_activity", fmt::format("{{\"count\":{}}}", input.key_presses), {}, {}});
  parts.push_back({"mouse_activity",
                   fmt::format("{{\"clicks\":{},\"scrolls\":{}}}", input.mouse_clicks, input.mouse_scrolls),
                   {},
                   {}});
  parts.push_back({"open_windows", windows_json(input.open_windows), {}, {}});
  if (input.timer_id) parts.push_back({"timer_id", *input.timer_id, {}, {}});
  const std::string boundary = new_boundary();

  core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.user_agent = user_agent();
  req.body = encode_form(parts, boundary);
  req.body_required = true;
  parts.clear();  // the image is in the body now; do not keep it twice
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  req.headers.push_back({"x-client-type", "desktop"});
  req.headers.push_back({"Accept", "*/*"});
  req.headers.push_back({"Accept-Language", "en-US,en;q=0.9"});
  req.headers.push_back({"Origin", settings.backend_url});
  req.headers.push_back({"Referer", settings.backend_url + "/"});
  if (!settings.desktop_api_secret.empty()) {
    req.headers.push_back({"x-tarnu-key", settings.desktop_api_secret, true});
  } else {
    TLOG_DEBUG(core::log::kCapture, "DESKTOP_API_SECRET not baked in \xE2\x80\x94 x-tarnu-key header NOT sent");
  }
  if (token) req.headers.push_back({"x-desktop-cookie", *token, true});

  core::HttpResponse resp;
  try {
    resp = send_to_backend(std::move(req), settings, settings.upload_timeout);
  } catch (const core::HttpError& e) {
    if (e.phase() != core::HttpPhase::Body)
      throw BackendError(fmt::format("Failed to upload screenshot: {}", e.what()));
    if (!core::is_success(e.status()))
      throw BackendError(
          fmt::format("Upload failed with status {}: Unknown error", core::http_status_text(e.status())));
    throw BackendError(fmt::format("Failed to parse response: error reading response body: {}", e.what()));
  }
  if (!core::is_success(resp.status))
    throw BackendError(fmt::format("Upload failed with status {}: {}", core::http_status_text(resp.status),
                                   core::lossy_utf8(resp.body)));

  auto reply = decode_reply(resp.body, "BackendUploadResponse",
                            {{"id", FieldKind::Text, true},
                             {"image_url", FieldKind::Text, true},
                             {"capture_time", FieldKind::Text, false},
                             {"monitor_count", FieldKind::I32, false},
                             {"open_windows", FieldKind::TextArray, false},
                             {"timer_id", FieldKind::Text, false},
                             {"keyboard_activity", FieldKind::Any, false},
                             {"mouse_activity", FieldKind::Any, false}});

  BackendUploadResponse out{reply["id"].get<std::string>(), reply["image_url"].get<std::string>()};
  TLOG_DEBUG(core::log::kCapture, "Screenshot uploaded successfully. id={}, image_url={}", out.id, out.image_url);
  return out;
}

std::string upload_unsynced_screenshot(core::AppHandle& app, core::db::Pool& pool, const BackendSettings& settings,
                                       const std::string& screenshot_id) {
  Row row = read_row(pool, screenshot_id);
  // A user's screenshot goes out only under that user's own session; one without a user yet
  // goes under whoever is signed in, as it always has.
  if (row.owner && core::signed_in_user_id(app) != row.owner)
    throw BackendError(fmt::format("Screenshot {} belongs to another user", screenshot_id));

  UploadInput input;
  input.file_path = row.file_path;
  input.monitor_count = row.monitor_count;
  input.open_windows = std::move(row.open_windows);
  // The row's own timer and activity, as the batch path sends them; without them the
  // backend would file the screenshot under no timer with no activity.
  input.timer_id = row.timer_id;
  input.key_presses = row.key_presses;
  input.mouse_clicks = row.mouse_clicks;
  input.mouse_scrolls = row.mouse_scrolls;
  input.format = screenshot_format(row.file_path);

  BackendUploadResponse reply = upload_screenshot_to_backend(app, settings, input);

  try {
    records::set_screenshot_synced(pool, screenshot_id);
  } catch (const core::db::DbError& e) {
    throw BackendError(fmt::format("Failed to mark synced: {}", e.what()));
  }
  records::delete_synced_screenshot_file(pool, records::screenshots_dir(app), screenshot_id, row.file_path);
  return reply.id;
}

}  // namespace tarnu::backend
