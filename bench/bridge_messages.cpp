// What large calls from the page cost the program's window: for each, the time from the page
// making it until it and a small call made right after it are answered, the longest the main
// loop (the window's thread) was held meanwhile, the CPU time the main thread spent, and how the
// large call was answered; then the program's peak resident memory. The CPU time is the figure
// that holds on a busy machine, where the times on the clock grow with whatever else runs. Runs
// the real program (test build, --bench, the page plan "messages" of bench/host_page.js) under a
// private Xvfb. BENCH_QUICK=1 runs once, as does the full length: each call is measured on its
// own already.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

#include "support/bench_child.hpp"
#include "support/xvfb.hpp"

using Clock = std::chrono::steady_clock;
using namespace tarnu::testing;

namespace {

// CPU time (user and system) the process's main thread has used so far, in milliseconds: what
// the window's thread spent, however busy the machine is.
double main_thread_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's peak resident memory in KiB (VmHWM), 0 when it cannot be read.
long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  try {
    XvfbServer x;
    BenchChild program({bench_program_path().string(), "--bench"}, x.display(), {{"TARNU_BENCH_PLAN", "messages"}});
    // Before large calls were refused unread, some took minutes.
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    bool done = false;
    double cpu_before = 0;
    while (!done) {
      auto j = program.next_mark(deadline);
      // Read as each mark arrives: between two marks the main thread ran one call and its follower.
      const double cpu = main_thread_cpu_ms(program.pid());
      const double cpu_ms = cpu - cpu_before;
      cpu_before = cpu;
      if (!j) {
        std::fprintf(stderr, "bench_bridge_messages: the page did not report all its figures\n");
        return 1;
      }
      const std::string name = j->value("bench", "");
      if (name == "error") {
        std::fprintf(stderr, "bench_bridge_messages: the page failed: %s\n", j->dump().c_str());
        return 1;
      }
      if (name == "done") {
        done = true;
        continue;
      }
      if (!j->contains("stall")) continue;  // the program's other marks (first paint, settings)
      std::printf(
          "bench_bridge_messages: %-52s answered after %7.0f ms, main loop held at most %7.1f ms, main thread CPU "
          "%6.0f ms: %s\n",
          name.c_str(), j->value("value", -1.0), j->value("stall", -1.0), cpu_ms, j->value("answer", "").c_str());
      std::fflush(stdout);
    }
    std::printf("bench_bridge_messages: peak resident memory of the program %.0f MiB\n",
                static_cast<double>(peak_rss_kib(program.pid())) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bridge_messages: %s\n", e.what());
    return 1;
  }
  return 0;
}
