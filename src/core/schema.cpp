#include "core/schema.hpp"

#include <atomic>
#include <cctype>

#include "core/db_connection.hpp"
#include "core/logging.hpp"

namespace tarnu::core::db {

const std::string_view kJournalMode = "PRAGMA journal_mode=WAL;";

bool is_duplicate_column(std::string_view error) {
  std::string lower(error);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("duplicate column") != std::string::npos;
}

void create_schema(const Executor& exec, const std::vector<SchemaPart>& parts, bool announce) {
  exec(kJournalMode);
  for (const auto& part : parts) part(exec, announce);
  if (announce) TLOG_INFO(log::kMain, "✅ SQLite database setup complete.");
}

namespace {

void run_schema_logged(Connection& conn, const std::vector<SchemaPart>& parts, bool announce) {
  try {
    create_schema([&conn](std::string_view sql) { conn.execute(sql); }, parts, announce);
    if (announce) TLOG_INFO(log::kMain, "✅ Database setup successfully!");
  } catch (const DbError& e) {
    TLOG_ERROR(log::kMain, "⚠️  Database setup failed: {}", e.what());
  }
}

}  // namespace

std::shared_ptr<Pool> setup_database(const PoolSettings& settings, std::string_view url,
                                     std::vector<SchemaPart> parts) {
  // Every connection the pool opens makes sure of the schema (each statement is idempotent):
  // a database that opens only later, or a file deleted or replaced while the program runs,
  // still has its tables for the rows written afterwards. The first connection of the run
  // logs the set-up; later ones log only a failure.
  auto first = std::make_shared<std::atomic<bool>>(true);
  Pool::ConnectHook ensure_schema = [first, parts = std::move(parts)](Connection& conn) {
    run_schema_logged(conn, parts, first->exchange(false));
  };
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

}  // namespace tarnu::core::db
