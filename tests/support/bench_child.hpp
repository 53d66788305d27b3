#pragma once
// A program a benchmark starts and measures: on the given X display, with its own data and
// runtime folders, reporting its moments as JSON lines {"bench": name, ...} on standard output
// (what the program's --bench mode prints). Stopped (SIGTERM, then waited for) when it goes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tarnu::testing {

// The program of this build (TARNU_PROGRAM overrides it, e.g. to measure another build).
std::filesystem::path bench_program_path();

class BenchChild {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts argv[0] (a path) with `env` added to the environment; `prepare` is given the
  // program's XDG_DATA_HOME first, to put files there.
  BenchChild(const std::vector<std::string>& argv, const std::string& display,
             const std::map<std::string, std::string>& env = {},
             const std::function<void(const std::filesystem::path&)>& prepare = {});
  ~BenchChild();
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // The next line with a "bench" key; nullopt when the deadline passes or the output ends.
  std::optional<nlohmann::json> next_mark(Clock::time_point deadline);
  // SIGTERM, wait for it, and give the web processes a moment to follow their parent.
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
  std::string buffer_;
};

}  // namespace tarnu::testing
