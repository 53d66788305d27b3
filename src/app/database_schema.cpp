#include "app/database_schema.hpp"

#include "records/records_schema.hpp"
#include "timer/timer_schema.hpp"

namespace tarnu::app {

std::vector<core::db::SchemaPart> schema_parts() {
  const records::TimerUsers users{timer::kUserOfScreenshotTimer, timer::kTimersWithUser};
  return {&timer::create_timer_tables, [users](const core::db::Executor& exec, bool announce) {
            records::create_records_tables(exec, announce, users);
          }};
}

std::shared_ptr<core::db::Pool> setup_database(const core::db::PoolSettings& settings, std::string_view url) {
  return core::db::setup_database(settings, url, schema_parts());
}

}  // namespace tarnu::app
