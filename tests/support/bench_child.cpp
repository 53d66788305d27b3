#include "support/bench_child.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace tarnu::testing {

fs::path bench_program_path() {
  if (const char* p = std::getenv("TARNU_PROGRAM"); p && *p) return p;
  // Benchmarks live in <build>/bench, the program in <build>.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnu-desktop";
}

BenchChild::BenchChild(const std::vector<std::string>& argv, const std::string& display,
                       const std::map<std::string, std::string>& env,
                       const std::function<void(const fs::path&)>& prepare) {
  fs::create_directories(dir_ / "data");
  if (prepare) prepare(dir_ / "data");
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  std::map<std::string, std::optional<std::string>> changes = {{"DISPLAY", display},
                                                               {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                               {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                               {"NO_AT_BRIDGE", "1"},
                                                               {"DATABASE_URL", std::nullopt}};
  for (const auto& [k, v] : env) changes[k] = v;
  const ExecArguments exec_args(argv, changes);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(out[0]);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
}

BenchChild::~BenchChild() { stop(); }

std::optional<nlohmann::json> BenchChild::next_mark(Clock::time_point deadline) {
  for (;;) {
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.contains("bench")) return j;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 500))) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void BenchChild::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The web processes end once their parent is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

}  // namespace tarnu::testing
