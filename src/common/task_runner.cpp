#include "common/task_runner.hpp"

#include <exception>
#include <thread>

namespace tarnu::common {

TaskRunner::TaskRunner() : counter_(std::make_shared<Counter>()) {}

TaskRunner::~TaskRunner() = default;

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lk(counter_->m);
    ++counter_->live;
  }
  auto counter = counter_;
  try {
    std::thread([counter, task = std::move(task)]() mutable {
      struct Done {
        std::shared_ptr<Counter> c;
        ~Done() {
          {
            std::lock_guard lk(c->m);
            --c->live;
          }
          c->cv.notify_all();
        }
      } done{counter};
      task();
    }).detach();
  } catch (...) {
    {
      std::lock_guard lk(counter_->m);
      --counter_->live;
    }
    counter_->cv.notify_all();
    throw;
  }
}

std::size_t TaskRunner::live() const {
  std::lock_guard lk(counter_->m);
  return counter_->live;
}

bool TaskRunner::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(counter_->m);
  return counter_->cv.wait_for(lk, timeout, [&] { return counter_->live == 0; });
}

}  // namespace tarnu::common
