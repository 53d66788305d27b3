#include "capture/capture_cycle.hpp"
#include "capture/capture_cycle_steps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/encoder.hpp"
#include "common/utf8_text.hpp"
#include "common/uuid.hpp"
#include "core/db_transaction.hpp"
#include "core/logging.hpp"
#include "records/screenshot_rows.hpp"
#include "timer/timer_rows.hpp"

namespace tarnu::capture {

namespace {

std::string shown_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

std::string path_text(const std::filesystem::path& p) { return common::sanitize_utf8(p.string()); }

}  // namespace

namespace cycle_steps {

std::vector<std::string> collect_open_window_titles(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> titles;
  for (const auto& w : windows) {
    if (w.minimized || w.title.empty()) continue;
    titles.push_back(w.title);
  }
  return titles;
}

std::optional<std::string> normalize_monitor_name(std::string_view raw) {
  std::string valid = common::sanitize_utf8(raw);
  std::string_view trimmed = common::trim_unicode_whitespace(valid);
  if (trimmed.empty()) return std::nullopt;
  return std::string(common::truncate_chars(trimmed, kMonitorNameMaxChars));
}

std::string file_stamp(common::UtcTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace cycle_steps

namespace {
constexpr std::string_view kUnfinishedPrefix = ".";
constexpr std::string_view kUnfinishedSuffix = ".part";
}  // namespace

std::filesystem::path unfinished_image_path(const std::filesystem::path& image_path) {
  return image_path.parent_path() /
         fmt::format("{}{}{}", kUnfinishedPrefix, image_path.filename().string(), kUnfinishedSuffix);
}

std::optional<std::string> finished_image_name(std::string_view name) {
  if (name.size() <= kUnfinishedPrefix.size() + kUnfinishedSuffix.size() || !name.starts_with(kUnfinishedPrefix) ||
      !name.ends_with(kUnfinishedSuffix))
    return std::nullopt;
  name.remove_prefix(kUnfinishedPrefix.size());
  name.remove_suffix(kUnfinishedSuffix.size());
  if (name.find('/') != std::string_view::npos || name.starts_with(kUnfinishedPrefix)) return std::nullopt;
  return std::string(name);
}

std::string cycle_steps::open_windows_json(const std::vector<std::string>& titles) {
  try {
    return nlohmann::json(titles).dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error(fmt::format("{} (os error {})", std::strerror(err), err));
  };
  // A file that existed before keeps its old mode through O_CREAT; screen images are private.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw std::runtime_error(fmt::format("{} (os error {})", std::strerror(err), err));
  }
}

std::vector<CapturedScreenshot> capture_all_monitors(ScreenSource& source, const std::filesystem::path& screenshots_dir,
                                                     bool use_jpeg) {
  std::vector<MonitorInfo> monitors;
  try {
    monitors = source.list_monitors();
  } catch (const std::exception& e) {
    throw CaptureCycleError(fmt::format("Failed to get monitors: {}", e.what()));
  }
  if (monitors.empty()) throw CaptureCycleError("No monitors found");

  const std::string group_id = common::new_uuid_v4();
  const common::UtcTime cycle_time = common::utc_now();

  // The windows are asked for now and their titles collected once the first monitor is
  // grabbed and encoded: the display server answers meanwhile. They are in hand before any
  // image is written, so a failed listing leaves nothing behind.
  auto windows_failed = [](const std::exception& e) {
    return CaptureCycleError(fmt::format("Failed to get windows: {}", e.what()));
  };
  std::unique_ptr<WindowListing> listing;
  try {
    listing = source.start_listing_windows();
  } catch (const std::exception& e) {
    throw windows_failed(e);
  }
  std::optional<std::vector<std::string>> open_windows;
  auto advance_windows = [&] {
    if (open_windows) return;
    try {
      listing->advance();
    } catch (const std::exception& e) {
      throw windows_failed(e);
    }
  };
  auto take_windows = [&] {
    if (open_windows) return;
    try {
      open_windows = cycle_steps::collect_open_window_titles(listing->take());
    } catch (const std::exception& e) {
      throw windows_failed(e);
    }
  };
  const std::string stamp = cycle_steps::file_stamp(cycle_time);

  std::vector<CapturedScreenshot> captures;
  RgbaImage picture;  // one buffer, reused for every monitor
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto name = cycle_steps::normalize_monitor_name(monitors[i].name);
    const std::string shown = shown_name(name);
    TLOG_INFO(core::log::kCapture, "Capturing screenshot from monitor {} ({}) \xE2\x80\x94 group={}, index={}/{}", i,
              shown, group_id, i + 1, monitors.size());
    try {
      source.capture(monitors[i], picture);
    } catch (const std::exception& e) {
      TLOG_ERROR(core::log::kCapture, "Failed to capture monitor index {} ({}): {}", i, shown, e.what());
      continue;
    }
    advance_windows();
    EncodedImage encoded;
    try {
      encoded = encode_screenshot(picture, use_jpeg);
    } catch (const std::exception& e) {
      TLOG_ERROR(core::log::kCapture, "Failed to encode monitor index {} ({}): {}", i, shown, e.what());
      continue;
    }
    take_windows();
    const std::string local_id = common::new_uuid_v4();
    const auto path = screenshots_dir / fmt::format("{}_{}_m{}.{}", stamp, local_id, i, encoded.extension);
    try {
      write_private_file(unfinished_image_path(path), encoded.bytes);
    } catch (const std::exception& e) {
      TLOG_ERROR(core::log::kCapture, "Failed to save screenshot file for monitor {}: {}", i, e.what());
      continue;
    }
    TLOG_INFO(core::log::kCapture, "Screenshot saved to: {}", path_text(path));
    CapturedScreenshot c;
    c.file_path = path;
    c.open_windows = *open_windows;
    c.monitor_name = name;
    c.local_id = local_id;
    c.capture_group_id = group_id;
    c.capture_time = cycle_time;
    c.monitor_count = static_cast<std::int32_t>(monitors.size());
    c.monitor_index = static_cast<std::int32_t>(i);
    captures.push_back(std::move(c));
  }
  take_windows();
  if (captures.empty()) throw CaptureCycleError("Failed to capture any monitors");
  return captures;
}

namespace persist_steps {

std::size_t hand_out_activity(std::vector<CapturedScreenshot>& captures, timer::ActivityCounters& counters) {
  if (captures.empty()) return 0;  // the counts stay for a cycle that has a capture to carry them
  const std::uint64_t keys = counters.key_presses.exchange(0);
  const std::uint64_t clicks = counters.mouse_clicks.exchange(0);
  const std::uint64_t scrolls = counters.mouse_scrolls.exchange(0);
  std::size_t holder = 0;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    if (captures[i].monitor_index == 0) {
      holder = i;
      break;
    }
  }
  captures[holder].key_presses = keys;
  captures[holder].mouse_clicks = clicks;
  captures[holder].mouse_scrolls = scrolls;
  const auto count = static_cast<std::int32_t>(captures.size());
  for (auto& c : captures) c.monitor_count = count;
  return holder;
}

namespace {

records::CaptureRow capture_row(const CapturedScreenshot& c, const std::optional<std::string>& timer_id,
                                const std::optional<std::string>& user_id) {
  return {.id = c.local_id,
          .capture_time = common::format_utc(c.capture_time),
          .file_path = path_text(c.file_path),
          .monitor_count = c.monitor_count,
          .open_windows = cycle_steps::open_windows_json(c.open_windows),
          .timer_id = timer_id,
          .key_presses = static_cast<std::int64_t>(c.key_presses),
          .mouse_clicks = static_cast<std::int64_t>(c.mouse_clicks),
          .mouse_scrolls = static_cast<std::int64_t>(c.mouse_scrolls),
          .capture_group_id = c.capture_group_id,
          .monitor_index = c.monitor_index,
          .monitor_name = c.monitor_name,
          .user_id = user_id};
}

}  // namespace

// The cycle's rows go into one transaction: one commit, so one sync of the log, for the whole
// group. A row that fails undoes only its own statement and the others stay; should its error
// end the whole transaction (a full disk, say), the rows written before it in that transaction
// are written again in a fresh one. Each round leaves out at least the row that failed, so
// this ends.
StoredRows store_rows(const std::vector<CapturedScreenshot>& captures, const std::optional<std::string>& timer_id,
                      core::db::Pool& db, const std::optional<std::string>& user_id) {
  StoredRows out{std::vector<bool>(captures.size(), false), std::vector<std::string>(captures.size())};
  std::vector<std::size_t> todo(captures.size());
  for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  try {
    auto conn = db.acquire();
    while (!todo.empty()) {
      core::db::Transaction tx(*conn, core::db::Begin::Immediate);
      if (timer_id) {
        try {
          timer::ensure_timer_row(*conn, *timer_id);
        } catch (const std::exception&) {
          // Dropped: the rows are still attempted; if the timer row is truly missing, each
          // row's insert then fails on its foreign key and is handled as any failed insert.
          tx.reopen();
        }
      }
      std::vector<std::size_t> written, again;
      for (std::size_t k = 0; k < todo.size(); ++k) {
        const std::size_t i = todo[k];
        try {
          records::insert_capture_row(*conn, capture_row(captures[i], timer_id, user_id));
          written.push_back(i);
        } catch (const std::exception& e) {
          out.errors[i] = e.what();
          if (!tx.open()) {
            again = written;
            again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(k) + 1, todo.end());
            break;
          }
        }
      }
      if (!tx.open()) {
        todo = std::move(again);
        continue;
      }
      tx.commit();
      for (std::size_t i : written) out.stored[i] = true;
      todo.clear();
    }
  } catch (const std::exception& e) {
    // No connection, or the transaction could not begin or commit: what was not stored by
    // then fails with this error.
    for (std::size_t i = 0; i < captures.size(); ++i)
      if (!out.stored[i] && out.errors[i].empty()) out.errors[i] = e.what();
  }
  return out;
}

void discard_capture(const CapturedScreenshot& c, bool held_counts, const std::string& error,
                     timer::ActivityCounters& counters) {
  TLOG_WARN(core::log::kCapture, "Failed to save screenshot to SQLite: {}", error);
  std::error_code ec;
  std::filesystem::remove(unfinished_image_path(c.file_path), ec);
  if (held_counts) {
    counters.key_presses.fetch_add(c.key_presses);
    counters.mouse_clicks.fetch_add(c.mouse_clicks);
    counters.mouse_scrolls.fetch_add(c.mouse_scrolls);
  }
  TLOG_WARN(core::log::kCapture, "Removed screenshot file that has no row: {}", path_text(c.file_path));
}

void finish_capture(const CapturedScreenshot& c, core::AppHandle& app) {
  const std::string file_path = path_text(c.file_path);
  // Should the rename fail, the row stays and the next start moves the file into place.
  if (::rename(unfinished_image_path(c.file_path).c_str(), c.file_path.c_str()) != 0)
    TLOG_ERROR(core::log::kCapture, "Failed to move screenshot file into place {}: {}", file_path,
               fmt::format("{} (os error {})", std::strerror(errno), errno));
  TLOG_INFO(core::log::kCapture,
            "Screenshot captured successfully. canonical_id={}, backend_id={}, local_id={}, group={}, "
            "monitor_index={}, monitors={}, windows={}",
            c.local_id, "None", c.local_id, c.capture_group_id, c.monitor_index, c.monitor_count,
            c.open_windows.size());
  nlohmann::json payload = {
      {"backend_id", nullptr},
      {"capture_group_id", c.capture_group_id},
      {"capture_time", common::format_utc(c.capture_time)},
      {"file_path", file_path},
      {"id", c.local_id},
      {"image_url", nullptr},
      {"local_id", c.local_id},
      {"monitor_count", c.monitor_count},
      {"monitor_index", c.monitor_index},
      {"monitor_name", c.monitor_name ? nlohmann::json(*c.monitor_name) : nlohmann::json(nullptr)},
      {"open_windows", c.open_windows},
  };
  app.emit("screenshot_captured", std::move(payload));
}

}  // namespace persist_steps

void persist_capture_group(std::vector<CapturedScreenshot> captures, const std::optional<std::string>& timer_id,
                           timer::ActivityCounters& counters, core::db::Pool& db, core::AppHandle& app,
                           const std::optional<std::string>& user_id) {
  if (captures.empty()) return;
  const std::size_t holder = persist_steps::hand_out_activity(captures, counters);
  const persist_steps::StoredRows rows = persist_steps::store_rows(captures, timer_id, db, user_id);
  std::size_t stored_count = 0;
  std::string last_error;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    if (rows.stored[i]) {
      ++stored_count;
      persist_steps::finish_capture(captures[i], app);
    } else {
      last_error = rows.errors[i];
      persist_steps::discard_capture(captures[i], i == holder, rows.errors[i], counters);
    }
  }
  // Nothing of this cycle was kept: the user must hear of it as of any other failed cycle.
  if (stored_count == 0)
    throw CaptureCycleError(fmt::format("Failed to save any screenshot to SQLite: {}", last_error));
}

}  // namespace tarnu::capture
