#pragma once
// The program's local database: each table made by the layer that owns it, put together here in
// the order their foreign keys and migrations need.
#include <memory>
#include <string_view>
#include <vector>

#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/schema.hpp"

namespace tarnu::app {

// The timer's tables (users, team_members, timers), then the records' (sessions, screenshots,
// their migrations, the upload queue's triggers and indexes).
std::vector<core::db::SchemaPart> schema_parts();

// core::db::setup_database with the program's schema.
std::shared_ptr<core::db::Pool> setup_database(const core::db::PoolSettings& settings, std::string_view url);

}  // namespace tarnu::app
