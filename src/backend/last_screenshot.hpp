#pragma once
// Asking the backend for the newest screenshot it holds (of one timer, or of any).
#include <optional>
#include <string>

#include "backend/backend_error.hpp"
#include "backend/backend_settings.hpp"
#include "core/app_handle.hpp"

namespace tarnu::backend {

// The image URL, made absolute when the backend gives a path starting with "/"; nothing
// when the backend holds no such screenshot. Throws BackendError with the failure text.
std::optional<std::string> get_last_screenshot_url(core::AppHandle& app, const BackendSettings& settings,
                                                   const std::optional<std::string>& timer_id);

}  // namespace tarnu::backend
