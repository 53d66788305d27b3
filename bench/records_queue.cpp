// The screenshot upload batch over a long queue: the paged form the program uses beside the
// literal reading (every queued row fetched and sorted, then examined in C++), in one run.
// Prints the time per call and the peak heap growth of one call (C++ allocations plus
// SQLite's own). BENCH_QUICK=1 runs a smaller queue briefly.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/database_schema.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "records/reference_batch.hpp"
#include "records/retry.hpp"
#include "records/upload_queue.hpp"
#include "support/test_support.hpp"

// ---- heap accounting: every C++ allocation carries its size in a 16-byte header ----
namespace {
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  p[0] = n;
  long long now = g_current.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return reinterpret_cast<char*>(p) + 16;
}
void counted_free(void* ptr) noexcept {
  if (!ptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - 16);
  g_current.fetch_sub(static_cast<long long>(p[0]));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace tarnu;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms = 0;
  double peak_mb = 0;
  std::size_t items = 0;
};

template <class Fn>
Figures measure(int calls, Fn&& fn) {
  Figures f;
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    long long base = g_current.load();
    g_peak.store(base);
    sqlite3_int64 sql_base = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    auto t0 = Clock::now();
    auto items = fn();
    auto t1 = Clock::now();
    double peak = static_cast<double>(g_peak.load() - base) +
                  static_cast<double>(std::max<sqlite3_int64>(0, sqlite3_memory_highwater(0) - sql_base));
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    f.peak_mb = std::max(f.peak_mb, peak / (1024.0 * 1024.0));
    f.items = items.size();
  }
  std::sort(times.begin(), times.end());
  f.median_ms = times[times.size() / 2];
  return f;
}

std::string window_titles(int i) {
  // About 1 KB of titles, as a busy desktop gives.
  nlohmann::json titles = nlohmann::json::array();
  for (int k = 0; k < 10; ++k)
    titles.push_back(fmt::format("Window {} of row {} - a long document title with some path /home/user/project/{}", k,
                                 i, std::string(30, static_cast<char>('a' + (i + k) % 26))));
  return titles.dump();
}

// A backlog of due rows whose files are gone, with a few readable rows behind it: the time
// of one call (the median of several in a row, each meeting the next part of the backlog),
// the rows it records and the log lines it writes, beside the literal reading, which
// records every unreadable row of the queue in a statement of its own.
void missing_files_backlog(int rows, bool with_literal) {
  testing::TempDir dir;
  auto shots = dir.path() / "screenshots";
  std::filesystem::create_directories(shots);
  auto pool = tarnu::app::setup_database(core::db::PoolSettings{},
                                         "sqlite:" + (dir.path() / "backlog.db").string() + "?mode=rwc");
  common::UtcTime now = common::utc_now();
  records::Clock clock = [now] { return now; };
  records::register_records_sql_functions(*pool, clock);
  pool->execute("INSERT INTO timers (id) VALUES ('timer-1')");
  {
    auto lease = pool->acquire();
    lease->execute("BEGIN");
    auto stmt = lease->prepare(
        "INSERT INTO screenshots (id, capture_time, file_path, monitor_count, open_windows, timer_id, synced) "
        "VALUES (?, ?, ?, 1, '[]', 'timer-1', FALSE)");
    std::string image(40 * 1024, 'j');
    for (int i = 0; i < rows + 25; ++i) {
      auto path = shots / fmt::format("20260101_{:06}_m0.jpg", i);
      if (i >= rows) std::ofstream(path, std::ios::binary) << image;  // the readable rows, newest
      stmt.reset();
      stmt.bind(1, fmt::format("00000000-0000-4000-8000-{:012}", i));
      stmt.bind(2, common::format_utc(now - std::chrono::hours(48) + std::chrono::seconds(i)));
      stmt.bind(3, path.string());
      stmt.step();
    }
    lease->execute("COMMIT");
    lease->execute("ANALYZE");
  }

  // The calls that meet the backlog, one after the other (at most 10 of them): each records
  // its share; the later ones also pass over the rows recorded before, waiting in back-off.
  std::atomic<long> lines{0};
  core::log::install(
      {std::make_shared<core::log::CallbackSink>([&](const std::string&, core::log::Level) { ++lines; })});
  records::BatchOptions options;
  options.clock = clock;
  auto recorded = [&] {
    auto lease = pool->acquire();
    auto stmt = lease->prepare("SELECT COUNT(*) FROM screenshots WHERE retry_count > 0");
    stmt.step();
    return stmt.column_int64(0);
  };
  const int to_meet = (rows + static_cast<int>(options.max_failures) - 1) / static_cast<int>(options.max_failures);
  const int calls = std::min(to_meet, 10);
  std::vector<double> times;
  long max_lines = 0;
  std::int64_t max_recorded = 0;
  for (int i = 0; i < calls; ++i) {
    long lines_before = lines.load();
    std::int64_t recorded_before = recorded();
    auto t0 = Clock::now();
    records::unsynced_screenshot_batch(*pool, shots, options);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    max_lines = std::max(max_lines, lines.load() - lines_before);
    max_recorded = std::max(max_recorded, recorded() - recorded_before);
  }
  const double first = times.front(), last = times.back();
  std::sort(times.begin(), times.end());
  std::printf(
      "records_queue missing_files_backlog  rows=%d | paged: first call %8.2f ms, median %8.2f ms, call %d "
      "%8.2f ms; at most %lld rows recorded and %ld log line(s) per call; %d calls meet the backlog once\n",
      rows, first, times[times.size() / 2], calls, last, static_cast<long long>(max_recorded), max_lines, to_meet);
  if (with_literal) {
    pool->execute("UPDATE screenshots SET retry_count = 0, last_retry_at = NULL");
    auto t0 = Clock::now();
    auto literal_items = testing::reference_unsynced_batch(*pool, shots, clock).size();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf(
        "records_queue missing_files_backlog  rows=%d | literal: %8.2f ms for one call recording every row "
        "(%.3f ms per row), items=%zu\n",
        rows, ms, ms / rows, literal_items);
  }
  core::log::uninstall();
}

}  // namespace

int main() {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr && std::string(std::getenv("BENCH_QUICK")) == "1";
  const int rows = quick ? 10000 : 100000;
  const int paged_calls = quick ? 5 : 21;
  const int literal_calls = quick ? 1 : 3;

  testing::TempDir dir;
  auto shots = dir.path() / "screenshots";
  std::filesystem::create_directories(shots);
  auto pool = tarnu::app::setup_database(core::db::PoolSettings{},
                                         "sqlite:" + (dir.path() / "bench.db").string() + "?mode=rwc");
  common::UtcTime now = common::utc_now();
  records::Clock clock = [now] { return now; };
  records::register_records_sql_functions(*pool, clock);
  pool->execute("INSERT INTO timers (id) VALUES ('timer-1')");

  // Queued rows, all due to begin with; readable files for the oldest, middle and newest 200,
  // so each scenario below has files for the rows it offers.
  std::string image(40 * 1024, 'j');
  {
    auto lease = pool->acquire();
    lease->execute("BEGIN");
    auto stmt = lease->prepare(
        "INSERT INTO screenshots (id, capture_time, file_path, monitor_count, open_windows, timer_id, key_presses, "
        "mouse_clicks, mouse_scrolls, synced, capture_group_id, monitor_index, monitor_name, retry_count, "
        "last_retry_at) VALUES (?, ?, ?, 1, ?, 'timer-1', 5, 6, 7, FALSE, ?, 0, 'HDMI-1', 0, NULL)");
    for (int i = 0; i < rows; ++i) {
      auto path = shots / fmt::format("20260101_{:06}_m0.jpg", i);
      if (i < 200 || (i >= rows / 2 && i < rows / 2 + 200) || i >= rows - 200)
        std::ofstream(path, std::ios::binary) << image;
      stmt.reset();
      stmt.bind(1, fmt::format("00000000-0000-4000-8000-{:012}", i));
      stmt.bind(2, common::format_utc(now - std::chrono::hours(48) + std::chrono::seconds(i)));
      stmt.bind(3, path.string());
      stmt.bind(4, window_titles(i));
      stmt.bind(5, fmt::format("group-{}", i));
      stmt.step();
    }
    lease->execute("COMMIT");
    lease->execute("ANALYZE");
  }

  // The oldest `count` rows failed `ago` seconds before now (three times: 240 s of back-off).
  auto fail_oldest = [&](int count, int ago) {
    pool->execute("UPDATE screenshots SET retry_count = 0, last_retry_at = NULL");
    auto lease = pool->acquire();
    auto stmt = lease->prepare("UPDATE screenshots SET retry_count = 3, last_retry_at = ? WHERE rowid <= ?");
    stmt.bind(1, common::format_utc(now - std::chrono::seconds(ago)));
    stmt.bind(2, static_cast<std::int64_t>(count));
    stmt.step();
  };

  records::BatchOptions options;
  options.clock = clock;
  // One untimed call of each form first. The literal form's large allocations, once freed,
  // raise glibc's mmap and trim thresholds; until then every call of either form pays fresh
  // page faults for its buffers, which would measure the allocator's state rather than the
  // queue (three times the settled figure here). The program itself runs settled.
  records::unsynced_screenshot_batch(*pool, shots, options);
  testing::reference_unsynced_batch(*pool, shots, clock);
  struct Scenario {
    const char* name;
    int waiting;  // the oldest rows still in back-off
    int ago;
    bool goal;  // one of the cases the queue is held to (5 ms, 50x)
  };
  const Scenario scenarios[] = {
      {"all_due", 0, 10, true},
      {"half_waiting", rows / 2, 10, true},
      {"all_but_200_waiting", rows - 200, 10, true},
      // Half the queue failed long ago and is due again: more than the batch sorts at once,
      // so it walks the queue in capture order instead.
      {"half_failed_due_again", rows / 2, 3600, false},
  };
  bool agree = true;
  double worst_ms = 0, worst_ratio = 1e9;
  struct rusage ru {};
  for (const auto& sc : scenarios) {
    fail_oldest(sc.waiting, sc.ago);
    auto paged = measure(paged_calls, [&] { return records::unsynced_screenshot_batch(*pool, shots, options); });
    auto literal = measure(literal_calls, [&] { return testing::reference_unsynced_batch(*pool, shots, clock); });
    agree = agree && paged.items == literal.items;
    const double ratio = literal.median_ms / std::max(paged.median_ms, 1e-6);
    if (sc.goal) {
      worst_ms = std::max(worst_ms, paged.median_ms);
      worst_ratio = std::min(worst_ratio, ratio);
    }
    std::printf(
        "records_queue %-22s rows=%d items=%zu | paged: %8.2f ms/call, peak %7.2f MB | literal: %8.2f ms/call, "
        "peak %7.2f MB | %6.0fx faster, %6.0fx less memory\n",
        sc.name, rows, paged.items, paged.median_ms, paged.peak_mb, literal.median_ms, literal.peak_mb, ratio,
        literal.peak_mb / std::max(paged.peak_mb, 1e-6));
  }
  std::printf(
      "records_queue waiting share 0%% to all but 200, rows=%d: slowest %.2f ms/call, at least %.0fx the literal "
      "form (held to <= 5 ms and >= 50x at 100000 rows)\n",
      rows, worst_ms, worst_ratio);

  // One user's batch in a queue shared with another user, with the oldest rows of a timer
  // still held back (started offline, not yet known to the backend) ahead of the user's
  // sendable ones: the batch reads past both.
  pool->execute("UPDATE screenshots SET retry_count = 0, last_retry_at = NULL");
  pool->execute("INSERT INTO timers (id) VALUES ('timer-held')");
  pool->execute("UPDATE screenshots SET user_id = CASE WHEN rowid % 2 = 0 THEN 'user-a' ELSE 'user-b' END");
  // Rows older than the held ones are uploaded already; the middle block of readable files
  // follows the held rows.
  for (int held : {200, 2000, rows / 2}) {
    pool->execute(fmt::format(
        "UPDATE screenshots SET synced = (rowid <= {0} - {1}), timer_id = CASE WHEN rowid > {0} - {1} AND rowid <= {0} "
        "THEN 'timer-held' ELSE 'timer-1' END",
        rows / 2, held));
    records::BatchOptions mine = options;
    mine.user_id = "user-a";
    mine.held_timer_ids = {"timer-held"};
    auto f = measure(paged_calls, [&] { return records::unsynced_screenshot_batch(*pool, shots, mine); });
    std::printf(
        "records_queue one_user_behind_held    rows=%d held=%d items=%zu | paged: %8.2f ms/call, peak %7.2f MB\n", rows,
        held, f.items, f.median_ms, f.peak_mb);
  }
  getrusage(RUSAGE_SELF, &ru);
  missing_files_backlog(quick ? 300 : 2000, true);
  missing_files_backlog(quick ? 10000 : 100000, false);
  std::printf("records_queue max RSS of the run: %.1f MB (25 items of 40 KB images per batch)\n",
              ru.ru_maxrss / 1024.0);
  if (!agree) {
    std::printf("records_queue: the two forms disagree\n");
    return 1;
  }
  return 0;
}
