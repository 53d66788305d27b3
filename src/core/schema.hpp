#pragma once
// Creating and migrating the local database, and opening the pool at start.
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db_pool.hpp"
#include "core/db_settings.hpp"

namespace tarnu::core::db {

extern const std::string_view kJournalMode;
extern const std::string_view kCreateUsers;
extern const std::string_view kCreateTeamMembers;
extern const std::string_view kCreateTimers;
extern const std::string_view kCreateSessions;
extern const std::string_view kCreateScreenshots;
extern const std::string_view kAddScreenshotUser;
extern const std::array<std::string_view, 11> kMigrations;
// sessions.last_alive_at: the moment the timer task last marked its session as running.
extern const std::string_view kAddSessionLastAlive;
// Gives the screenshots stored before they recorded their user to the user the timer mirror
// names for their timer; the rest keep NULL until a user claims them.
extern const std::string_view kFillScreenshotUsers;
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

// A failure at start that ends the program with exit code 101.
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Executor = std::function<void(std::string_view sql)>;

// Runs the schema statements one by one; throws the DbError of the first one that fails
// (a migration failing with a duplicate column is passed over; a failing upload queue index
// is logged and passed over). `announce`: log the info lines of a successful set-up.
void create_schema(const Executor& exec, bool announce = true);

// Opens the pool whose every new connection makes sure of the schema; never fails on the
// database itself: a database that cannot be opened gives a lazily connecting pool. Throws
// FatalStartupError only when the URL cannot be parsed.
std::shared_ptr<Pool> setup_database(const PoolSettings& settings, std::string_view url);

}  // namespace tarnu::core::db
