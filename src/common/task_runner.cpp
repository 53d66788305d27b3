#include "common/task_runner.hpp"

#include <algorithm>
#include <exception>

namespace tarnu::common {

TaskRunner::TaskRunner(std::vector<Lane> lanes) : counter_(std::make_shared<Counter>()) {
  for (const Lane& lane : lanes) counter_->lanes.push_back(LaneState{lane, 0, {}});
}

// The runner can be destroyed on one of its own threads (the last holder of what owns it may be
// a task), which cannot join itself; it and the tasks still running are detached.
TaskRunner::~TaskRunner() {
  std::list<std::thread> ended;
  {
    std::lock_guard lk(counter_->m);
    ended = take_ended(*counter_);
    for (auto& t : counter_->threads) t.detach();
    counter_->threads.clear();
  }
  join(std::move(ended));
}

std::list<std::thread> TaskRunner::take_ended(Counter& c) {
  const auto self = std::this_thread::get_id();
  std::list<std::thread> out;
  for (auto it = c.threads.begin(); it != c.threads.end();) {
    const auto id = it->get_id();
    auto ended = std::find(c.ended.begin(), c.ended.end(), id);
    if (ended == c.ended.end() || id == self) {
      ++it;
      continue;
    }
    c.ended.erase(ended);
    auto next = std::next(it);
    out.splice(out.end(), c.threads, it);
    it = next;
  }
  return out;
}

// An ended task has let go of the runner's lock for good: what is left of its thread is its exit,
// so each join returns at once.
void TaskRunner::join(std::list<std::thread> threads) {
  for (auto& t : threads) t.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    std::lock_guard lk(counter_->m);
    ended = take_ended(*counter_);
    ++counter_->live;
    auto counter = counter_;
    try {
      counter_->threads.emplace_back([counter, task = std::move(task)]() mutable {
        struct Done {
          std::shared_ptr<Counter> c;
          ~Done() {
            {
              std::lock_guard lk(c->m);
              --c->live;
              c->ended.push_back(std::this_thread::get_id());
            }
            c->cv.notify_all();
          }
        } done{counter};
        // The task and what it holds go before the task counts as ended: destroying them may
        // run code of its own (the last holder of the application's state can be a task).
        auto run = std::move(task);
        run();
      });
    } catch (...) {
      --counter_->live;
      counter_->cv.notify_all();
      join(std::move(ended));
      throw;
    }
  }
  join(std::move(ended));
}

// A lane's worker: its first task, then whatever waits in the lane, in order, until nothing
// does. Each task, and what it holds, goes before it counts as ended.
void TaskRunner::work_lane(const std::shared_ptr<Counter>& c, std::size_t lane, std::function<void()> task) {
  for (bool more = true; more;) {
    {
      auto run = std::move(task);
      task = nullptr;
      run();
    }
    {
      std::lock_guard lk(c->m);
      --c->live;
      LaneState& l = c->lanes[lane];
      more = !l.waiting.empty();
      if (more) {
        task = std::move(l.waiting.front());
        l.waiting.pop_front();
      } else {
        --l.workers;
        c->ended.push_back(std::this_thread::get_id());
      }
    }
    c->cv.notify_all();
  }
}

bool TaskRunner::submit(std::size_t lane, std::function<void()> task) {
  std::list<std::thread> ended;
  bool queued = true;
  {
    std::lock_guard lk(counter_->m);
    LaneState& l = counter_->lanes.at(lane);
    ended = take_ended(*counter_);
    if (l.workers < l.limits.workers) {
      ++l.workers;
      ++counter_->live;
      auto counter = counter_;
      try {
        counter_->threads.emplace_back(
            [counter, lane, task = std::move(task)]() mutable { work_lane(counter, lane, std::move(task)); });
      } catch (...) {
        --l.workers;
        --counter_->live;
        counter_->cv.notify_all();
        join(std::move(ended));
        throw;
      }
    } else if (l.waiting.size() < l.limits.waiting) {
      l.waiting.push_back(std::move(task));
      ++counter_->live;
    } else {
      queued = false;
    }
  }
  join(std::move(ended));
  return queued;
}

std::size_t TaskRunner::live() const {
  std::lock_guard lk(counter_->m);
  return counter_->live;
}

bool TaskRunner::wait_idle(std::chrono::milliseconds timeout) const {
  std::list<std::thread> ended;
  {
    std::unique_lock lk(counter_->m);
    if (!counter_->cv.wait_for(lk, timeout, [&] { return counter_->live == 0; })) return false;
    ended = take_ended(*counter_);
  }
  join(std::move(ended));
  return true;
}

}  // namespace tarnu::common
