/*
 * Holds the statements that create users, team_members and timers, and runs them through the given
 * executor with the referenced tables first. It also exports two SQL fragments about timer
 * ownership, which other layers place inside their own statements over screenshots.
 */
#include "timer/timer_schema.hpp"

namespace tarnu::timer {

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

// Each statement carries IF NOT EXISTS, so running this again against an existing file leaves
// every table as it is.
void create_timer_tables(const core::db::Executor& exec, bool) {
  exec(kCreateUsers);
  exec(kCreateTeamMembers);
  exec(kCreateTimers);
}

// A correlated subquery that names screenshots.timer_id, so it only works inside a statement over
// screenshots. A screenshot whose timer has no row, or whose row has no user, yields NULL.
const std::string_view kUserOfScreenshotTimer = "SELECT \"userId\" FROM timers WHERE timers.id = screenshots.timer_id";
// The timers whose owner is known; the NOT IN filter of kTimersOfUser asks the same question.
const std::string_view kTimersWithUser = "SELECT id FROM timers WHERE \"userId\" IS NOT NULL";

}  // namespace tarnu::timer
