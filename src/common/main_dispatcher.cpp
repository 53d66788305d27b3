#include "common/main_dispatcher.hpp"

namespace tarnu::common {

void MainDispatcher::set_waker(std::function<void()> wake) {
  bool need;
  {
    std::lock_guard lk(m_);
    wake_ = std::move(wake);
    need = !queue_.empty();
    if (need) wake_pending_ = true;
  }
  if (need && wake_) wake_();
}

void MainDispatcher::post(Job job) {
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(job));
    if (!wake_pending_ && wake_) {
      wake_pending_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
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
