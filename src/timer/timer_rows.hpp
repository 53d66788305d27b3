#pragma once
// The timers table's rows as the other subsystems need them: the capture makes sure the timer
// it files a cycle under exists, and screenshots without a user go to the user their timer
// belongs to. No other layer writes SQL on this table (nor on the user tables).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_connection.hpp"
#include "core/db_pool.hpp"

namespace tarnu::timer {

// Adds a bare row for the timer unless it exists; inside the caller's transaction. Throws
// db::DbError.
void ensure_timer_row(core::db::Connection& conn, std::string_view timer_id);

// Gives the screenshots that have no user yet to `user_id` where their timer is that user's:
// the timer mirror names the user, or, where it names nobody, the timer is among `timer_ids`
// (the timers the interface knows as that user's). A timer the mirror gives to someone else
// keeps its rows unclaimed. One transaction; returns the number claimed. Throws db::DbError.
std::int64_t claim_unowned_screenshots(core::db::Pool& pool, std::string_view user_id,
                                       const std::vector<std::string>& timer_ids);

}  // namespace tarnu::timer
