#include "backend/secure_token.hpp"

#include "backend/backend_error.hpp"

namespace tarnu::backend {

namespace {

constexpr const char* kStoreFile = "store.json";

std::shared_ptr<core::Store> open_store(core::AppHandle& app) {
  try {
    return app.store(kStoreFile);
  } catch (const core::StoreError&) {
    return nullptr;
  }
}

void save(core::Store& store) {
  try {
    store.save();
  } catch (const core::StoreError& e) {
    throw BackendError(std::string("Failed to save store: ") + e.what());
  }
}

}  // namespace

std::optional<std::string> get_secure_token(core::AppHandle& app, const std::string& key) {
  auto store = open_store(app);
  if (!store) return std::nullopt;
  auto value = store->get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void set_secure_token(core::AppHandle& app, const std::string& key, const std::string& value) {
  auto store = open_store(app);
  if (!store) throw BackendError("Failed to open store.json");
  store->set(key, value);
  save(*store);
}

void delete_secure_token(core::AppHandle& app, const std::string& key) {
  auto store = open_store(app);
  if (!store) return;
  store->remove(key);
  save(*store);
}

}  // namespace tarnu::backend
