#include "records/retry.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "records/row_reading.hpp"

namespace tarnu::records {

std::int64_t retry_delay_secs(std::int32_t retry_count) {
  std::int32_t exponent = std::clamp<std::int32_t>(retry_count, 0, kRetryExponentCap);
  return std::min<std::int64_t>(kRetryBaseDelaySecs << exponent, kRetryMaxDelaySecs);
}

bool is_retry_due(std::string_view last_retry_at, std::int32_t retry_count, UtcTime now) {
  auto last = parse_rfc3339(last_retry_at);
  if (!last) return true;
  return now >= *last + std::chrono::seconds(retry_delay_secs(retry_count));
}

bool is_retry_due(std::string_view last_retry_at, std::int32_t retry_count) {
  return is_retry_due(last_retry_at, retry_count, utc_now());
}

namespace {

Cell cell_of(sqlite3_value* v) {
  Cell c;
  c.type = sqlite3_value_type(v);
  switch (c.type) {
    case SQLITE_INTEGER: c.integer = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: c.real = sqlite3_value_double(v); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = c.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      if (p && n > 0) c.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
      break;
    }
    default: break;
  }
  return c;
}

void retry_due_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* clock = static_cast<const Clock*>(sqlite3_user_data(ctx));
  Cell last = cell_of(argv[0]);
  auto text = read_text(last);
  auto count = read_i32(cell_of(argv[1]));
  std::int32_t rc = count.is_value() ? count.value : 0;
  // A time that cannot be read is no time at all, and a row without one is due.
  bool due = !text.is_value() || is_retry_due(text.value, rc, (*clock)());
  sqlite3_result_int(ctx, due ? 1 : 0);
}

void unreadable_text_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, read_text(cell_of(argv[0])).is_value() ? 0 : 1);
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw db::DbError(std::string("failed to register SQL function: ") + sqlite3_errmsg(db), rc);
}

}  // namespace

void register_records_sql_functions(db::Connection& conn, Clock clock) {
  // DIRECTONLY keeps the functions out of triggers, views and schema objects that a
  // database file from elsewhere could carry.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  auto* held = new Clock(std::move(clock));
  check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "tarnu_retry_due", 2, kFlags, held, retry_due_fn, nullptr,
                                               nullptr, [](void* p) { delete static_cast<Clock*>(p); }));
  check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "tarnu_unreadable_text", 1, kFlags | SQLITE_DETERMINISTIC,
                                               nullptr, unreadable_text_fn, nullptr, nullptr, nullptr));
}

void register_records_sql_functions(db::Pool& pool, Clock clock) {
  pool.add_connect_hook([clock = std::move(clock)](db::Connection& conn) { register_records_sql_functions(conn, clock); });
}

}  // namespace tarnu::records
