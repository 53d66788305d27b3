#pragma once
// Runs each async command and background task on a thread of its own. The work it does
// blocks (SQLite, HTTP, capture), so a task never holds up another. Live tasks are counted
// so that tests and shutdown can wait for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnu::common {

class TaskRunner {
 public:
  TaskRunner();
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` on a new detached thread. Throws std::system_error if no thread can be made.
  void spawn(std::function<void()> task);

  std::size_t live() const;
  // Waits until no task runs; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Counter {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::size_t live = 0;
  };
  std::shared_ptr<Counter> counter_;
};

}  // namespace tarnu::common
