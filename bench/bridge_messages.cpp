// What large calls from the page cost the program's window: for each, the time from the page
// making it until it and a small call made right after it are answered, the longest the main
// loop (the window's thread) was held meanwhile, and how the large call was answered; then the
// program's peak resident memory. Runs the real program (test build, --bench, the page plan
// "messages" of bench/host_page.js) under a private Xvfb. BENCH_QUICK=1 runs once, as does the
// full length: each call is measured on its own already.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/bench_child.hpp"
#include "support/xvfb.hpp"

using Clock = std::chrono::steady_clock;
using namespace tarnu::testing;

namespace {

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
    while (!done) {
      auto j = program.next_mark(deadline);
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
      std::printf("bench_bridge_messages: %-52s answered after %7.0f ms, main loop held at most %7.1f ms: %s\n",
                  name.c_str(), j->value("value", -1.0), j->value("stall", -1.0), j->value("answer", "").c_str());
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
