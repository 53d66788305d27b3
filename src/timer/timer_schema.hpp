#pragma once
// The timer's tables: the mirror of the backend's timers and the user tables its rows refer
// to, created in the order their foreign keys name each other.
#include <string_view>

#include "core/schema.hpp"

namespace tarnu::timer {

extern const std::string_view kCreateUsers;
extern const std::string_view kCreateTeamMembers;
extern const std::string_view kCreateTimers;

// Creates the three tables (each only when missing): users, team_members, timers.
void create_timer_tables(const core::db::Executor& exec, bool announce);

// The user a screenshot's timer belongs to, as a value read for each row of screenshots, and
// the timers that belong to someone: what the screenshots' owner needs, in SQL, to give its
// rows their users without writing a word about this layer's tables itself.
extern const std::string_view kUserOfScreenshotTimer;
extern const std::string_view kTimersWithUser;

}  // namespace tarnu::timer
