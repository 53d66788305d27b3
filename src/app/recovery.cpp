#include "app/recovery.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "capture/capture_cycle.hpp"
#include "common/time_text.hpp"
#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "records/screenshot_rows.hpp"
#include "records/session_rows.hpp"

namespace tarnu::app {

namespace {

// The time in the program's own text form when it can be read, else as it stands.
std::string canonical_time(const std::string& text) {
  auto t = common::parse_rfc3339(text);
  return t ? common::format_utc(*t) : text;
}

// The latest of the times that can be read, else `start` as it stands. The session's own mark
// is at most a minute behind while it ran; a screenshot taken after it is later still.
std::string last_known_moment(const std::string& start, std::initializer_list<std::optional<std::string>> others) {
  std::string best_text = start;
  std::optional<common::UtcTime> best = common::parse_rfc3339(start);
  for (const auto& text : others) {
    if (!text) continue;
    auto t = common::parse_rfc3339(*text);
    if (!t) continue;
    if (!best || *t > *best) {
      best = t;
      best_text = *text;
    }
  }
  return canonical_time(best_text);
}

int close_open_sessions(core::db::Pool& pool) {
  struct Open {
    std::string id;
    std::string end;
  };
  std::vector<Open> open;
  auto conn = pool.acquire();
  for (auto& session : records::open_sessions(*conn))
    open.push_back({std::move(session.id),
                    last_known_moment(session.start_time, {session.last_capture_time, session.last_alive_at})});
  int closed = 0;
  for (const auto& s : open) {
    if (!records::close_open_session(*conn, s.id, s.end)) continue;
    ++closed;
    TLOG_WARN(core::log::kMain, "Closed session {} left open by an earlier run, at its last recorded work: {}", s.id,
              s.end);
  }
  return closed;
}

// The screenshot id inside an image name "<stamp>_<id>_m<index>.<ext>" (stamp: 15 characters).
std::optional<std::string> image_id(const std::string& name) {
  constexpr std::size_t kStamp = 15, kId = 36;
  if (name.size() < kStamp + 1 + kId + 2 || name[kStamp] != '_' || name.compare(kStamp + 1 + kId, 2, "_m") != 0)
    return std::nullopt;
  return name.substr(kStamp + 1, kId);
}

void finish_unfinished_images(core::db::Pool& pool, const std::filesystem::path& dir, RecoveryReport& report) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::path, std::string>> unfinished;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = capture::finished_image_name(it->path().filename().string());
    if (name) unfinished.emplace_back(it->path(), *name);
  }
  if (unfinished.empty()) return;
  auto conn = pool.acquire();
  for (const auto& [path, name] : unfinished) {
    bool has_row = false;
    if (auto id = image_id(name)) {
      auto stored = records::screenshot_file_path(*conn, *id);
      has_row = stored && std::filesystem::path(*stored).filename() == name;
    }
    const auto target = dir / name;
    struct stat st {};
    if (has_row && ::lstat(target.c_str(), &st) != 0) {
      if (::rename(path.c_str(), target.c_str()) == 0) {
        ++report.images_finished;
        TLOG_WARN(core::log::kMain, "Moved screenshot file into place after an interrupted run: {}",
                  common::sanitize_utf8(target.string()));
        continue;
      }
      TLOG_ERROR(core::log::kMain, "Failed to move screenshot file into place {}: {} (os error {})",
                 common::sanitize_utf8(target.string()), std::strerror(errno), errno);
      continue;
    }
    // No row (the run ended before storing it), or the image is already in place.
    if (::unlink(path.c_str()) == 0) {
      ++report.images_removed;
    } else {
      TLOG_ERROR(core::log::kMain, "Failed to remove unfinished screenshot file {}: {} (os error {})",
                 common::sanitize_utf8(path.string()), std::strerror(errno), errno);
    }
  }
  if (report.images_removed > 0)
    TLOG_WARN(core::log::kMain, "Removed {} unfinished screenshot file(s) without a row left by an interrupted run",
              report.images_removed);
}

}  // namespace

RecoveryReport recover_interrupted_run(core::db::Pool& pool, const std::filesystem::path& screenshots_dir) {
  RecoveryReport report;
  try {
    report.sessions_closed = close_open_sessions(pool);
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Could not close the sessions an earlier run left open: {}", e.what());
  }
  try {
    finish_unfinished_images(pool, screenshots_dir, report);
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Could not finish the screenshot files an earlier run left: {}", e.what());
  }
  return report;
}

}  // namespace tarnu::app
