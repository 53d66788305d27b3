// The desktop host's figures: time from start to the page's first paint, the time to bring a
// reply of 25 items of 1 MiB Base64 text through the bridge into the page, and the resident
// memory of the program and its web processes when idle. Runs the real program (test build,
// --bench) under a private Xvfb. BENCH_QUICK=1: one start and a short idle wait.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bench_child.hpp"
#include "support/process_tree.hpp"
#include "support/xvfb.hpp"

using Clock = std::chrono::steady_clock;
using namespace tarnu::testing;

namespace {

struct RunResult {
  double first_paint_ms = -1;
  double bridge_ms = -1;
  double bridge_bytes = 0;
  double bridge_again_ms = -1;
  long idle_rss_kib = 0;
  long idle_pss_kib = 0;
  long after_rss_kib = 0;
  std::size_t processes = 0;
  std::vector<std::pair<std::string, double>> bridge_cpu_ms;  // per process, during the transfer
};

RunResult run_once(const std::string& display, std::chrono::milliseconds idle) {
  BenchChild program({bench_program_path().string(), "--bench"}, display,
                     {{"TARNU_BENCH_IDLE_MS", std::to_string(idle.count())}});
  RunResult r;
  std::vector<std::pair<pid_t, double>> cpu_at_paint;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (r.first_paint_ms < 0 || r.bridge_again_ms < 0) {
    auto j = program.next_mark(deadline);
    if (!j) break;
    if ((*j)["bench"] == "first-paint") {
      r.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - program.started()).count();
      // The page now idles for `idle`; the memory is read near the end of that spell.
      std::this_thread::sleep_for(idle * 4 / 5);
      for (pid_t p : process_tree(program.pid())) {
        r.idle_rss_kib += rss_kib(p);
        r.idle_pss_kib += pss_kib(p);
        ++r.processes;
      }
      for (pid_t p : process_tree(program.pid())) cpu_at_paint.emplace_back(p, cpu_ms(p));
    }
    if ((*j)["bench"] == "bridge-25x1MB") {
      r.bridge_ms = j->value("value", -1.0);
      r.bridge_bytes = j->value("bytes", 0.0);
      for (auto [p, before] : cpu_at_paint) r.bridge_cpu_ms.emplace_back(process_name(p), cpu_ms(p) - before);
    }
    if ((*j)["bench"] == "bridge-25x1MB-again") r.bridge_again_ms = j->value("value", -1.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (pid_t p : process_tree(program.pid())) r.after_rss_kib += rss_kib(p);
  return r;
}

}  // namespace

int main() {
  bool quick = std::getenv("BENCH_QUICK") && std::string(std::getenv("BENCH_QUICK")) == "1";
  int runs = quick ? 1 : 3;
  auto idle = quick ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(5000);
  try {
    tarnu::testing::XvfbServer x;
    std::vector<RunResult> results;
    for (int i = 0; i < runs; ++i) results.push_back(run_once(x.display(), idle));
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      if (r.first_paint_ms < 0 || r.bridge_ms < 0 || r.bridge_again_ms < 0) {
        std::fprintf(stderr, "bench_host: run %zu did not report its figures\n", i + 1);
        return 1;
      }
      std::printf("bench_host run %zu: start to first paint %.0f ms\n", i + 1, r.first_paint_ms);
      std::printf("bench_host run %zu: bridge reply of 25 x 1 MiB Base64 text into the page %.0f ms (%.0f bytes)\n",
                  i + 1, r.bridge_ms, r.bridge_bytes);
      std::printf("bench_host run %zu: the same reply a second time %.0f ms\n", i + 1, r.bridge_again_ms);
      for (const auto& [name, ms] : r.bridge_cpu_ms)
        std::printf("bench_host run %zu:   CPU time of %s during the first transfer %.0f ms\n", i + 1, name.c_str(),
                    ms);
      std::printf("bench_host run %zu: idle resident memory %.1f MiB in %zu processes (%.1f MiB proportional)\n", i + 1,
                  static_cast<double>(r.idle_rss_kib) / 1024.0, r.processes,
                  static_cast<double>(r.idle_pss_kib) / 1024.0);
      std::printf("bench_host run %zu: resident memory after the transfer %.1f MiB\n", i + 1,
                  static_cast<double>(r.after_rss_kib) / 1024.0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
