// The database pool under many callers at once: N threads released together each take the
// one connection, run a small read and give it back. Prints the wall time, the cost per call
// (wall time / N), the longest wait for the connection and how many callers timed out.
// BENCH_QUICK=1 runs the smaller counts once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/database_schema.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tarnu;
using Clock = std::chrono::steady_clock;

struct Figures {
  double wall_ms = 0;
  double max_wait_ms = 0;
  int timeouts = 0;
};

Figures run_round(core::db::Pool& pool, int callers) {
  std::latch go(1);
  std::atomic<int> timeouts{0};
  std::mutex m;
  double max_wait = 0;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(callers));
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      go.wait();
      auto asked = Clock::now();
      try {
        auto lease = pool.acquire();
        double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        auto st = lease->prepare("SELECT count(*) FROM sessions");
        st.step();
        std::lock_guard lk(m);
        max_wait = std::max(max_wait, waited);
      } catch (const core::db::DbError&) {
        ++timeouts;
      }
    });
  }
  auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  Figures f;
  f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.max_wait_ms = max_wait;
  f.timeouts = timeouts.load();
  return f;
}

}  // namespace

int main() {
  bool quick = std::getenv("BENCH_QUICK") != nullptr;
  testing::TempDir dir;
  auto pool = tarnu::app::setup_database(core::db::PoolSettings{},
                                         "sqlite:" + (dir / "bench.db").string() + "?mode=rwc");
  std::vector<int> counts = quick ? std::vector<int>{1, 100, 1000} : std::vector<int>{1, 100, 1000, 2000};
  int rounds = quick ? 1 : 3;
  std::printf("%8s %6s %12s %14s %14s %9s\n", "callers", "round", "wall ms", "per call ms", "max wait ms", "timeouts");
  for (int n : counts) {
    for (int r = 1; r <= rounds; ++r) {
      Figures f = run_round(*pool, n);
      std::printf("%8d %6d %12.1f %14.3f %14.1f %9d\n", n, r, f.wall_ms, f.wall_ms / n, f.max_wait_ms, f.timeouts);
      std::fflush(stdout);
    }
  }
  return 0;
}
