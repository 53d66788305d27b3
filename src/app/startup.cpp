#include "app/startup.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/database_schema.hpp"
#include "build_config.hpp"
#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/run_settings.hpp"
#include "platform/env_file.hpp"
#include "platform/x11/input_monitor.hpp"
#include "records/retry.hpp"

namespace tarnu::app {

std::string resolve_database_url() {
  // A value that is not valid UTF-8 counts as unset.
  if (auto url = core::run_setting("DATABASE_URL"); url && !common::first_invalid_utf8(*url)) {
    TLOG_INFO(core::log::kMain, "✅ DATABASE_URL found, connecting...");
    return *url;
  }
  std::filesystem::path path = "tarnu.db";
  if (auto roaming = core::roaming_data_dir()) path = *roaming / core::kAppFolder / "tarnu.db";
  if (path.has_parent_path()) {
    try {
      core::create_private_dirs(path.parent_path());
    } catch (const std::exception&) {
      // The database set-up meets the missing folder and falls back to the lazy pool.
    }
  }
  TLOG_INFO(core::log::kMain, "DATABASE_URL not set, using local SQLite: {}", path.string());
  return fmt::format("sqlite:{}?mode=rwc", path.string());
}

core::db::PoolSettings default_pool_settings() { return core::db::PoolSettings{}; }

StartedCore start_core(std::string* env_file_note) {
  std::string note = platform::load_dotenv();
  if (env_file_note) *env_file_note = std::move(note);
  std::string url = resolve_database_url();
  auto pool = setup_database(default_pool_settings(), url);
  records::register_records_sql_functions(*pool);
  StartedCore started{core::AppState::create(std::move(pool)), SubsystemState{}};
  // Counting input needs no permission of the user here (X RECORD asks none), so this is
  // always true; the line is kept because the log's readers look for it at every start.
  TLOG_INFO(core::log::kMain, "[activity] accessibility permission granted: {}", true);
  std::thread(platform::x11::run_activity_monitor, started.subsystems.timer).detach();
  TLOG_INFO(core::log::kMain, "[activity] monitor thread spawned");
  return started;
}

}  // namespace tarnu::app
