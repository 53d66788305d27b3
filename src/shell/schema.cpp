#include "shell/schema.hpp"

#include <atomic>
#include <cctype>

#include "shell/logging.hpp"

namespace tarnu::db {

// SQLite stores each creating statement in the file as written, so these texts are kept
// to the character, line breaks and indentation included.
const std::string_view kCreateUsers =
    "\n        CREATE TABLE IF NOT EXISTS users ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            email TEXT,"
    "\n            name TEXT,"
    "\n            \"activeOrganizationId\" TEXT"
    "\n        );\n        ";

const std::string_view kCreateTeamMembers =
    "\n        CREATE TABLE IF NOT EXISTS team_members ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            \"userId\" TEXT,"
    "\n            \"organizationId\" TEXT,"
    "\n            \"status\" TEXT,"
    "\n            \"isArchive\" BOOLEAN DEFAULT FALSE,"
    "\n            \"updatedAt\" TEXT,"
    "\n            FOREIGN KEY (\"userId\") REFERENCES users(id)"
    "\n        );\n        ";

const std::string_view kCreateTimers =
    "\n        CREATE TABLE IF NOT EXISTS timers ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            \"userId\" TEXT,"
    "\n            \"memberId\" TEXT,"
    "\n            \"organizationId\" TEXT,"
    "\n            \"startTime\" TEXT,"
    "\n            \"endTime\" TEXT,"
    "\n            \"totalSeconds\" INTEGER,"
    "\n            \"status\" TEXT,"
    "\n            \"note\" TEXT,"
    "\n            \"taskId\" TEXT,"
    "\n            \"updatedAt\" TEXT,"
    "\n            FOREIGN KEY (\"userId\") REFERENCES users(id),"
    "\n            FOREIGN KEY (\"memberId\") REFERENCES team_members(id)"
    "\n        );\n        ";

const std::string_view kCreateSessions =
    "\n        CREATE TABLE IF NOT EXISTS sessions ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            start_time TEXT NOT NULL,"
    "\n            end_time TEXT NULL,"
    "\n            key_press_count INTEGER,"
    "\n            mouse_click_count INTEGER,"
    "\n            synced BOOLEAN DEFAULT FALSE"
    "\n        );\n        ";

const std::string_view kCreateScreenshots =
    "\n        CREATE TABLE IF NOT EXISTS screenshots ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            session_id TEXT,"
    "\n            capture_time TEXT NOT NULL,"
    "\n            file_path TEXT NOT NULL,"
    "\n            image_url TEXT,"
    "\n            monitor_count INTEGER,"
    "\n            capture_group_id TEXT,"
    "\n            monitor_index INTEGER,"
    "\n            monitor_name TEXT,"
    "\n            open_windows TEXT,"
    "\n            timer_id TEXT,"
    "\n            key_presses INTEGER DEFAULT 0,"
    "\n            mouse_clicks INTEGER DEFAULT 0,"
    "\n            mouse_scrolls INTEGER DEFAULT 0,"
    "\n            synced BOOLEAN DEFAULT FALSE,"
    "\n            retry_count INTEGER DEFAULT 0,"
    "\n            last_retry_at TEXT,"
    "\n            FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE SET NULL,"
    "\n            FOREIGN KEY (timer_id) REFERENCES timers(id) ON DELETE SET NULL"
    "\n        );\n        ";

const std::string_view kJournalMode = "PRAGMA journal_mode=WAL;";

const std::array<std::string_view, 9> kMigrations = {
    "ALTER TABLE screenshots ADD COLUMN key_presses INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN mouse_clicks INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN mouse_scrolls INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN remote_id TEXT",
    "ALTER TABLE screenshots ADD COLUMN retry_count INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN last_retry_at TEXT",
    "ALTER TABLE screenshots ADD COLUMN capture_group_id TEXT",
    "ALTER TABLE screenshots ADD COLUMN monitor_index INTEGER",
    "ALTER TABLE screenshots ADD COLUMN monitor_name TEXT",
};

// Only the rows still waiting for upload, in capture order: the batch pages through this
// instead of sorting the whole table. The filter is term for term the batch query's, and the
// index carries the columns of the back-off test, so rows still waiting are passed over
// without reading the table.
const std::string_view kCreateUploadQueueIndex =
    "CREATE INDEX IF NOT EXISTS idx_screenshots_upload_queue ON screenshots "
    "(capture_time, id, last_retry_at, retry_count) "
    "WHERE synced = FALSE AND (retry_count IS NULL OR retry_count < 30) AND timer_id IS NOT NULL AND timer_id != ''";

namespace {

bool is_duplicate_column(const std::string& error) {
  std::string lower = error;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("duplicate column") != std::string::npos;
}

}  // namespace

void create_schema(const Executor& exec, bool announce) {
  exec(kJournalMode);
  exec(kCreateUsers);
  exec(kCreateTeamMembers);
  exec(kCreateTimers);
  exec(kCreateSessions);
  if (announce) TLOG_INFO(log::kMain, "Table 'sessions' ensured.");
  exec(kCreateScreenshots);
  if (announce) TLOG_INFO(log::kMain, "Table 'screenshots' ensured.");
  for (auto migration : kMigrations) {
    try {
      exec(migration);
    } catch (const DbError& e) {
      if (is_duplicate_column(e.what())) continue;
      TLOG_ERROR(log::kMain, "Failed screenshots schema migration ({}): {}", migration, e.what());
      throw;
    }
  }
  // The index only speeds up the upload queue, which works without it: its failure is
  // logged and the set-up stands.
  try {
    exec(kCreateUploadQueueIndex);
  } catch (const DbError& e) {
    TLOG_WARN(log::kMain, "Failed to create the upload queue index: {}", e.what());
  }
  if (announce) TLOG_INFO(log::kMain, "✅ SQLite database setup complete.");
}

namespace {

void run_schema_logged(Connection& conn, bool announce) {
  try {
    create_schema([&conn](std::string_view sql) { conn.execute(sql); }, announce);
    if (announce) TLOG_INFO(log::kMain, "✅ Database setup successfully!");
  } catch (const DbError& e) {
    TLOG_ERROR(log::kMain, "⚠️  Database setup failed: {}", e.what());
  }
}

}  // namespace

std::shared_ptr<Pool> setup_database(const PoolSettings& settings, std::string_view url) {
  // Every connection the pool opens makes sure of the schema (each statement is idempotent):
  // a database that opens only later, or a file deleted or replaced while the program runs,
  // still has its tables for the rows written afterwards. The first connection of the run
  // logs the set-up; later ones log only a failure.
  auto first = std::make_shared<std::atomic<bool>>(true);
  Pool::ConnectHook ensure_schema = [first](Connection& conn) { run_schema_logged(conn, first->exchange(false)); };
  try {
    return Pool::connect(settings, url, ensure_schema);
  } catch (const DbError& e) {
    TLOG_ERROR(log::kMain, "⚠️  Database connection failed: {}", e.what());
    TLOG_ERROR(log::kMain, "Attempting to use a lazy connection...");
    // A database that could not be opened now (a missing folder, say) may open later.
    try {
      return Pool::connect_lazy(settings, url, ensure_schema);
    } catch (const DbError& parse_error) {
      throw FatalStartupError(std::string("Failed to create lazy pool: ") + parse_error.what());
    }
  }
}

}  // namespace tarnu::db
