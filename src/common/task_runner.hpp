#pragma once
// Runs async commands and background tasks on threads. The work it does blocks (SQLite, HTTP,
// capture), so a task never holds up another beyond what its lane allows. Two ways in:
// - spawn: a thread of its own, for the few tasks that live long (the timer task, the capture
//   task), which must never take a worker that short work is waiting for;
// - submit: a lane, whose tasks share a bounded number of workers and wait their turn in
//   order, a bounded number of them, so that calls held by a server that does not answer cost
//   a fixed number of threads however many the page makes.
// A lane's worker ends when its lane has nothing left waiting; nothing idles. Live tasks
// (running and waiting) are counted so that tests and shutdown can wait for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnu::common {

class TaskRunner {
 public:
  struct Lane {
    std::size_t workers = 1;  // tasks of the lane that run at once
    std::size_t waiting = 0;  // tasks that may wait for a worker; one more is refused
  };

  explicit TaskRunner(std::vector<Lane> lanes = {});
  // Threads whose task has ended are joined; those still running are left to end on their own.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` on a new thread. Throws std::system_error if no thread can be made.
  void spawn(std::function<void()> task);

  // Runs `task` on a worker of lane `lane` (an index into the constructor's list) when one is
  // free, else after the tasks already waiting there. False, and `task` is dropped unrun, when
  // the lane's `waiting` tasks already wait. Throws std::system_error if the lane has no worker
  // and none can be made.
  bool submit(std::size_t lane, std::function<void()> task);

  // Tasks running or waiting.
  std::size_t live() const;
  // Waits until no task runs or waits and every task's thread has ended, its thread-local state
  // (the TLS library's among it) released; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct LaneState {
    Lane limits;
    std::size_t workers = 0;  // threads working for the lane now
    std::deque<std::function<void()>> waiting;
  };
  struct Counter {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::size_t live = 0;
    std::vector<LaneState> lanes;
    // Every thread not joined yet; a thread whose work has ended puts its id in `ended`, and the
    // next spawn or wait joins it, so that the threads of ended tasks do not pile up.
    std::list<std::thread> threads;
    std::vector<std::thread::id> ended;
  };
  static void work_lane(const std::shared_ptr<Counter>& c, std::size_t lane, std::function<void()> task);
  // Takes the threads of ended tasks out of `c.threads`, to be joined once `c.m` is let go.
  // Called with `c.m` held.
  static std::list<std::thread> take_ended(Counter& c);
  static void join(std::list<std::thread> threads);
  std::shared_ptr<Counter> counter_;
};

}  // namespace tarnu::common
