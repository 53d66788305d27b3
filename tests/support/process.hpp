#pragma once
// Runs a program as a child process and collects its exit code and output.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnu::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: killed after the time-out or by a signal
  std::string out;
  std::string err;
};

// A program's arguments and environment as exec takes them, made in full before a fork: between a
// fork and the exec, a child of a threaded process may call only what is safe there (no
// allocation, no setenv), or it can inherit a lock another thread held and wait forever.
class ExecArguments {
 public:
  // The parent's environment with `env`'s entries set (value) or removed (nullopt).
  ExecArguments(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

// `env` entries are set (value) or removed (nullopt) in the child's environment.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30), const std::string& cwd = "");

// Starts a program with the parent's environment and standard streams and returns its process
// id without waiting for it; the caller reaps it (waitpid). Nothing of the parent runs in the
// child before the program starts, so a lock held by another thread cannot be inherited.
pid_t spawn_process(const std::vector<std::string>& argv);

}  // namespace tarnu::testing
