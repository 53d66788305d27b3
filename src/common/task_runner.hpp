#pragma once
// Runs each async command and background task on a thread of its own. The work it does
// blocks (SQLite, HTTP, capture), so a task never holds up another. Live tasks are counted
// so that tests and shutdown can wait for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnu::common {

class TaskRunner {
 public:
  TaskRunner();
  // Threads whose task has ended are joined; those still running are left to end on their own.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` on a new thread. Throws std::system_error if no thread can be made.
  void spawn(std::function<void()> task);

  std::size_t live() const;
  // Waits until no task runs and every task's thread has ended, its thread-local state (the TLS
  // library's among it) released; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Counter {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::size_t live = 0;
    // Every thread not joined yet; a task that has ended puts its thread's id in `ended`, and the
    // next spawn or wait joins it, so that the threads of ended tasks do not pile up.
    std::list<std::thread> threads;
    std::vector<std::thread::id> ended;
  };
  // Takes the threads of ended tasks out of `c.threads`, to be joined once `c.m` is let go.
  // Called with `c.m` held.
  static std::list<std::thread> take_ended(Counter& c);
  static void join(std::list<std::thread> threads);
  std::shared_ptr<Counter> counter_;
};

}  // namespace tarnu::common
