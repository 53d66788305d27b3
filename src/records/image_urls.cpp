#include "records/image_urls.hpp"

#include <optional>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/uuid.hpp"
#include "core/db_settings.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "records/row_reading.hpp"

namespace tarnu::records {

namespace {

struct UrlRow {
  bool found = false;
  Cell url;
};

UrlRow query_url(core::db::Pool& pool, std::string_view sql, std::optional<std::string_view> param,
                 std::string_view error_prefix) {
  UrlRow out;
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare(sql);
    if (param) stmt.bind(1, *param);
    if (stmt.step()) {
      out.found = true;
      out.url = cell_at(stmt, 0);
    }
  } catch (const std::exception& e) {
    throw core::db::DataError(std::string(error_prefix) + e.what());
  }
  return out;
}

std::optional<std::string> stored_url(const Cell& c) {
  auto r = read_text(c);
  if (r.is_unreadable()) throw core::db::DataError("Failed to get image_url column: " + r.error);
  if (r.is_null()) return std::nullopt;
  return r.value;
}

}  // namespace

std::string screenshot_image_url(core::db::Pool& pool, std::string_view id) {
  core::add_telemetry_breadcrumb("screenshot", core::TelemetryLevel::Debug,
                                 fmt::format("Fetching screenshot data for ID: {}", id));
  auto canonical = common::parse_uuid(id);
  if (!canonical) throw core::db::DataError("Invalid UUID format");
  TLOG_DEBUG(core::log::kMain, "Fetching screenshot data for ID: {}", *canonical);
  auto row = query_url(pool, "SELECT image_url FROM screenshots WHERE id = ? LIMIT 1", std::string_view(*canonical),
                       "Recoverable: failed to fetch screenshot from local DB (table/schema may be unavailable): ");
  if (!row.found) throw core::db::DataError(fmt::format("Screenshot with ID {} not found", *canonical));
  auto url = stored_url(row.url);
  if (!url) throw core::db::DataError(fmt::format("Screenshot {} has no image_url", *canonical));
  return absolute_image_url(*url, build::kBackendUrl, build::kGraphqlUrl);
}

std::string latest_screenshot_image_url(core::db::Pool& pool, std::string_view timer_id) {
  core::add_telemetry_breadcrumb("screenshot", core::TelemetryLevel::Debug, "Fetching latest screenshot data");
  TLOG_DEBUG(core::log::kMain, "Fetching latest screenshot data for timer: {}", timer_id);
  UrlRow row = timer_id.empty()
                   ? query_url(pool, "SELECT image_url FROM screenshots ORDER BY capture_time DESC LIMIT 1",
                               std::nullopt,
                               "Recoverable: failed to fetch latest screenshot from local DB (table/schema may be "
                               "unavailable): ")
                   : query_url(pool,
                               "SELECT image_url FROM screenshots WHERE timer_id=? ORDER BY capture_time DESC LIMIT 1",
                               timer_id,
                               "Recoverable: failed to fetch latest timer screenshot from local DB (table/schema may "
                               "be unavailable): ");
  if (!row.found) throw core::db::DataError("No screenshots found in database");
  auto url = stored_url(row.url);
  if (!url) throw core::db::DataError("Latest screenshot has no image_url");
  return absolute_image_url(*url, build::kBackendUrl, build::kGraphqlUrl);
}

}  // namespace tarnu::records
