#pragma once
// Reading, writing and deleting a text under any key of the shared store.json. The text
// moves unchanged: these neither encrypt nor decrypt.
#include <optional>
#include <string>

#include "backend/backend_error.hpp"
#include "core/app_handle.hpp"

namespace tarnu::backend {

// The text under `key`; nothing when the key is absent, holds another JSON type, or the
// store cannot be opened.
std::optional<std::string> get_secure_token(core::AppHandle& app, const std::string& key);
// Stores `value` as a JSON string and saves. Throws BackendError ("Failed to open
// store.json", "Failed to save store: ..."); a failed save keeps the change in memory.
void set_secure_token(core::AppHandle& app, const std::string& key, const std::string& value);
// Deletes `key` (absent is fine) and saves; a store that cannot be opened is left alone.
// Throws BackendError("Failed to save store: ...").
void delete_secure_token(core::AppHandle& app, const std::string& key);

}  // namespace tarnu::backend
