#pragma once
// The state every command is handed: what the foundation itself holds for the whole
// application. The subsystems' own state (the timer's, the capture's) belongs to them; the
// program hands it to their commands and threads when it puts them together.
#include <memory>

#include "core/db_pool.hpp"

namespace tarnu::core {

struct AppState {
  std::shared_ptr<db::Pool> db;

  // The state over the pool `db`.
  static AppState create(std::shared_ptr<db::Pool> db);
};

}  // namespace tarnu::core
