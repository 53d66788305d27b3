/*
 * Two operations on the timers table. ensure_timer_row adds a bare id row on the caller's
 * connection. claim_unowned_screenshots runs one immediate transaction: it collects the ids of the
 * user's timers from the mirror, adds those of the interface's timers that the mirror gives to
 * nobody, and passes that list to the screenshot rows to claim.
 */
#include "timer/timer_rows.hpp"

#include <nlohmann/json.hpp>

#include "core/db_transaction.hpp"
#include "records/screenshot_rows.hpp"

namespace tarnu::timer {

namespace {

// OR IGNORE makes an id that is already present a no-op instead of a key error, and the existing
// row's other columns stay as they are.
constexpr std::string_view kInsertTimerRow = "INSERT OR IGNORE INTO timers (id) VALUES (?)";

// The user's timers in the mirror, and those named by the interface that the mirror gives to
// nobody.
constexpr std::string_view kTimersOfUser =
    "SELECT id FROM timers WHERE \"userId\" = ?1 UNION SELECT value FROM json_each(?2) "
    "WHERE value NOT IN (SELECT id FROM timers WHERE \"userId\" IS NOT NULL)";

}  // namespace

void ensure_timer_row(core::db::Connection& conn, std::string_view timer_id) {
  conn.cached(kInsertTimerRow).bind(1, timer_id).step();
}

std::int64_t claim_unowned_screenshots(core::db::Pool& pool, std::string_view user_id,
                                       const std::vector<std::string>& timer_ids) {
  auto conn = pool.acquire();
  // An immediate begin takes the write lock at the start, so the timer list read below cannot
  // change before the claim uses it.
  core::db::Transaction tx(*conn, core::db::Begin::Immediate);
  std::vector<std::string> timers;
  {
    auto st = conn->prepare(kTimersOfUser);
    // The interface's ids go in as one JSON array text, which json_each unpacks into rows:
    // ["a","b"] gives the two values a and b.
    st.bind(1, user_id).bind(2, nlohmann::json(timer_ids).dump());
    while (st.step())
      if (auto id = st.column_opt_text(0)) timers.push_back(std::move(*id));
  }
  auto claimed = records::claim_screenshots_of_timers(*conn, user_id, timers);
  tx.commit();
  return claimed;
}

}  // namespace tarnu::timer
