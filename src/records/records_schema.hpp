#pragma once
// The records' tables: the work sessions and the screenshots with their upload queue, created
// and migrated in the order a database of any earlier version needs, and the indexes and
// triggers the upload queue reads.
#include <array>
#include <string>
#include <string_view>

#include "core/schema.hpp"

namespace tarnu::records {

extern const std::string_view kCreateSessions;
extern const std::string_view kCreateScreenshots;
extern const std::string_view kAddScreenshotUser;
extern const std::array<std::string_view, 11> kMigrations;
// sessions.last_alive_at: the moment the timer task last marked its session as running.
extern const std::string_view kAddSessionLastAlive;
// The upload queue's partial indexes, created after the migrations (they name their columns):
// the whole queue in capture order; the rows not known to be waiting, in capture order; the
// failed rows by the moment they are due.
// The rows still waiting for upload. The queue's indexes and the batch's queries all use this
// one text: SQLite uses a partial index only for a query whose filter matches it term for term.
inline constexpr std::string_view kUploadQueueFilter =
    "WHERE synced = FALSE AND (retry_count IS NULL OR retry_count < 30) AND timer_id IS NOT NULL AND timer_id != ''";
extern const std::string kCreateUploadQueueIndex;
extern const std::string kCreateUploadFreshIndex;
extern const std::string kCreateUploadDueIndex;
// The screenshots without a user, by timer, for listing and claiming them.
extern const std::string_view kCreateUnownedIndex;
// The triggers that keep screenshots.next_attempt_at (the nanosecond the back-off of a failed
// row ends) in step with its retry columns, and the fill for rows written before them.
extern const std::string kCreateNextAttemptOnInsert;
extern const std::string kCreateNextAttemptOnUpdate;
extern const std::string kFillNextAttempt;

// Who a screenshot's timer belongs to, in the SQL of the timers' owner: a value read for each
// row of screenshots (its timer_id) giving that timer's user, and a query of the timer ids that
// have a user.
struct TimerUsers {
  std::string_view user_of_row_timer;
  std::string_view timers_with_user;
};

// Gives the screenshots stored before they recorded their user to the user of their timer where
// it has one; the rest keep NULL until a user claims them.
std::string fill_screenshot_users_sql(const TimerUsers& users);

// Creates and migrates sessions and screenshots, fills the screenshots' users once when that
// column arrives, and makes the upload queue's triggers and indexes. Throws the DbError of a
// table or a migration that fails (a migration failing with a duplicate column is passed over);
// a failing trigger or index is logged and passed over. `announce`: log the info lines.
void create_records_tables(const core::db::Executor& exec, bool announce, const TimerUsers& users);

}  // namespace tarnu::records
