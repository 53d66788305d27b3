// The desktop host's figures: time from start to the page's first paint, the time to bring a
// reply of 25 items of 1 MiB Base64 text through the bridge into the page, and the resident
// memory of the program and its web processes when idle. Runs the real program (test build,
// --bench) under a private Xvfb. BENCH_QUICK=1: one start and a short idle wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path program_path() {
  if (const char* p = std::getenv("TARNU_PROGRAM"); p && *p) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnu-desktop";
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// CPU time (user + system) a process has used, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Proportional set size: shared pages divided among the processes that map them.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return 0;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The program and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    all.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t p : all) {
      if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
      auto pp = parent_of(p);
      if (pp && std::find(tree.begin(), tree.end(), *pp) != tree.end()) {
        tree.push_back(p);
        grew = true;
      }
    }
  }
  return tree;
}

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
  tarnu::testing::TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(out[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("TARNU_BENCH_IDLE_MS", std::to_string(idle.count()).c_str(), 1);
    ::unsetenv("DATABASE_URL");
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    std::string prog = program_path();
    ::execl(prog.c_str(), prog.c_str(), "--bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  std::string buffer;
  std::vector<std::pair<pid_t, double>> cpu_at_paint;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while ((r.first_paint_ms < 0 || r.bridge_again_ms < 0) && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("bench")) continue;
      if (j["bench"] == "first-paint") {
        r.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The page now idles for `idle`; the memory is read near the end of that spell.
        std::this_thread::sleep_for(idle * 4 / 5);
        for (pid_t p : process_tree(pid)) {
          r.idle_rss_kib += rss_kib(p);
          r.idle_pss_kib += pss_kib(p);
          ++r.processes;
        }
        for (pid_t p : process_tree(pid)) cpu_at_paint.emplace_back(p, cpu_ms(p));
      }
      if (j["bench"] == "bridge-25x1MB") {
        r.bridge_ms = j.value("value", -1.0);
        r.bridge_bytes = j.value("bytes", 0.0);
        for (auto [p, before] : cpu_at_paint) r.bridge_cpu_ms.emplace_back(process_name(p), cpu_ms(p) - before);
      }
      if (j["bench"] == "bridge-25x1MB-again") r.bridge_again_ms = j.value("value", -1.0);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (pid_t p : process_tree(pid)) r.after_rss_kib += rss_kib(p);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // The web processes end once their parent is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
        std::printf("bench_host run %zu:   CPU time of %s during the first transfer %.0f ms\n", i + 1, name.c_str(), ms);
      std::printf("bench_host run %zu: idle resident memory %.1f MiB in %zu processes (%.1f MiB proportional)\n",
                  i + 1, static_cast<double>(r.idle_rss_kib) / 1024.0, r.processes,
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
