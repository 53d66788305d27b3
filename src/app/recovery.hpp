#pragma once
// What a run that was killed (or lost its power) leaves half-done, finished at the next start:
// work sessions still open, and screen images that never reached their own name.
#include <filesystem>

#include "core/db_pool.hpp"

namespace tarnu::app {

struct RecoveryReport {
  int sessions_closed = 0;
  int images_finished = 0;  // renamed into place: their rows were stored
  int images_removed = 0;   // deleted: written (perhaps partly) but never given a row
};

// Closes every session without an end at the last moment the program is known to have run it:
// the later of the mark its timer task kept (refreshed once a minute) and the latest screenshot
// taken from its start until the next session's start, else its start.
// Then, in `screenshots_dir`, moves each unfinished image whose row exists to its own name and
// deletes the others. Logs what it did. Runs only in the program's one running instance,
// before any timer can start; a database that cannot be read leaves everything as it is.
RecoveryReport recover_interrupted_run(core::db::Pool& pool, const std::filesystem::path& screenshots_dir);

}  // namespace tarnu::app
