#pragma once
// Folding a timer that was started offline into the backend's timer once the backend has
// given it an id: the local row and every screenshot move to the server's id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_text.hpp"
#include "core/db_pool.hpp"

namespace tarnu::timer {

// Moves everything local from `client_timer_id` to `server_timer_id` in one transaction
// and returns the number of screenshots moved. Equal ids return 0 without touching the
// database. Throws db::DataError with the failed step's text; the tables are then unchanged
// and the connection is back out of its transaction. Given a user, only that user's
// screenshots move (with those of the timer that have no user yet, which become theirs: the
// offline timer was theirs), and the offline row stays while another user's rows name it.
// Given `captured_before`, only screenshots taken before that moment move: an offline timer
// booked as several entries hands each its own screenshots, oldest entry first, and the
// offline row stays while screenshots still name it.
std::uint64_t remap_screenshot_timer_id(core::db::Pool& pool, const std::string& client_timer_id,
                                        const std::string& server_timer_id,
                                        const std::optional<std::string>& user_id = std::nullopt,
                                        const std::optional<common::UtcTime>& captured_before = std::nullopt);

}  // namespace tarnu::timer
