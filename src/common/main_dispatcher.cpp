#include "common/main_dispatcher.hpp"

namespace tarnu::common {

// Whether a wake is due is decided with the queue's lock held, together with the job it is for;
// the waker itself is called holding a lock of its own, which set_waker takes too. So a waker
// that is replaced (the host clears it before it goes) is neither running nor about to run once
// set_waker has returned, and the waker may still drain at once on the posting thread (as a
// headless handle does), which it could not under the queue's lock.
void MainDispatcher::set_waker(std::function<void()> wake) {
  std::lock_guard waking(wake_m_);
  bool due;
  {
    std::lock_guard lk(m_);
    wake_ = std::move(wake);
    due = wake_ && !queue_.empty();
    if (due) wake_pending_ = true;
  }
  if (due) wake_();
}

void MainDispatcher::post(Job job) {
  bool due;
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(job));
    due = !wake_pending_ && wake_;
    if (due) wake_pending_ = true;
  }
  if (!due) return;
  std::lock_guard waking(wake_m_);
  if (wake_) wake_();
}

std::size_t MainDispatcher::drain() {
  std::lock_guard drain_lock(drain_mutex_);
  std::size_t ran = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) {
        wake_pending_ = false;
        return ran;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++ran;
  }
}

std::size_t MainDispatcher::pending() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

}  // namespace tarnu::common
