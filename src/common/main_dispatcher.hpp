#pragma once
// One FIFO queue of work for the main (UI) thread. IPC replies and events are both posted
// here, so the page sees them in the order they were made: a command's event always
// arrives before that command's reply. Posting never blocks.
#include <deque>
#include <functional>
#include <mutex>

namespace tarnu::common {

class MainDispatcher {
 public:
  using Job = std::function<void()>;
  // `wake` is called (from any thread) when the queue goes from empty to non-empty; the
  // UI loop answers it by calling drain() on the main thread. Once set_waker has returned, the
  // waker it replaced is not running and is never called again.
  void set_waker(std::function<void()> wake);
  void post(Job job);
  // Runs every queued job in order, including ones posted while draining. Main thread only.
  std::size_t drain();
  std::size_t pending() const;

 private:
  mutable std::mutex m_;
  std::mutex drain_mutex_;  // one drainer at a time keeps the order
  std::deque<Job> queue_;
  // Held while the waker runs and while it is replaced. Changed holding both this and m_.
  std::mutex wake_m_;
  std::function<void()> wake_;
  bool wake_pending_ = false;
};

}  // namespace tarnu::common
