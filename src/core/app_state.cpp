/*
 * Wraps the shared pool in a fresh AppState.
 */
#include "core/app_state.hpp"

namespace tarnu::core {

AppState AppState::create(std::shared_ptr<db::Pool> db) {
  AppState s;
  s.db = std::move(db);
  return s;
}

}  // namespace tarnu::core
