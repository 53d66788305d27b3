#pragma once
// Image URLs of locally recorded screenshots: the stored image_url, made absolute with the
// backend's base URL when it is relative. Functions throw db::DataError with the command's text.
#include <string>
#include <string_view>

#include "core/db_pool.hpp"
#include "records/image_url_text.hpp"

namespace tarnu::records {

std::string screenshot_image_url(core::db::Pool& pool, std::string_view id);
std::string latest_screenshot_image_url(core::db::Pool& pool, std::string_view timer_id);

}  // namespace tarnu::records
