#include "records/retry.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "core/db_settings.hpp"
#include "records/row_reading.hpp"

namespace tarnu::records {

std::int64_t retry_delay_secs(std::int32_t retry_count) {
  std::int32_t exponent = std::clamp<std::int32_t>(retry_count, 0, kRetryExponentCap);
  return std::min<std::int64_t>(kRetryBaseDelaySecs << exponent, kRetryMaxDelaySecs);
}

bool is_retry_due(std::string_view last_retry_at, std::int32_t retry_count, common::UtcTime now) {
  auto last = common::parse_rfc3339(last_retry_at);
  if (!last) return true;
  return now >= *last + std::chrono::seconds(retry_delay_secs(retry_count));
}

bool is_retry_due(std::string_view last_retry_at, std::int32_t retry_count) {
  return is_retry_due(last_retry_at, retry_count, common::utc_now());
}

namespace {

// Text of a value when it is stored as valid UTF-8 text; read in place, since the queue
// statements call these functions for every waiting row.
std::optional<std::string_view> readable_text(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void retry_due_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* clock = static_cast<const Clock*>(sqlite3_user_data(ctx));
  std::int32_t rc = 0;  // a count that is not a 32-bit integer counts as 0
  if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    sqlite3_int64 n = sqlite3_value_int64(argv[1]);
    if (n >= INT32_MIN && n <= INT32_MAX) rc = static_cast<std::int32_t>(n);
  }
  // A time that cannot be read is no time at all, and a row without one is due.
  auto text = readable_text(argv[0]);
  bool due = !text || is_retry_due(*text, rc, (*clock)());
  sqlite3_result_int(ctx, due ? 1 : 0);
}

void now_ns_fn(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* clock = static_cast<const Clock*>(sqlite3_user_data(ctx));
  sqlite3_result_int64(ctx, (*clock)().time_since_epoch().count());
}

void unreadable_text_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, readable_text(argv[0]) ? 0 : 1);
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK)
    throw core::db::DbError(std::string("failed to register SQL function: ") + sqlite3_errmsg(db), rc);
}

}  // namespace

void register_records_sql_functions(core::db::Connection& conn, Clock clock) {
  // DIRECTONLY keeps the functions out of triggers, views and schema objects that a
  // database file from elsewhere could carry.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  auto* held = new Clock(std::move(clock));
  check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "tarnu_retry_due", 2, kFlags, held, retry_due_fn, nullptr,
                                               nullptr, [](void* p) { delete static_cast<Clock*>(p); }));
  auto* held_too = new Clock(*held);
  check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "tarnu_now_ns", 0, kFlags, held_too, now_ns_fn, nullptr,
                                               nullptr, [](void* p) { delete static_cast<Clock*>(p); }));
  check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "tarnu_unreadable_text", 1, kFlags | SQLITE_DETERMINISTIC,
                                               nullptr, unreadable_text_fn, nullptr, nullptr, nullptr));
}

void register_records_sql_functions(core::db::Pool& pool, Clock clock) {
  pool.add_connect_hook(
      [clock = std::move(clock)](core::db::Connection& conn) { register_records_sql_functions(conn, clock); });
}

}  // namespace tarnu::records
