// The concurrency kit: fair locking, channels, the task runner and the main-thread queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"
#include "common/main_dispatcher.hpp"
#include "common/task_runner.hpp"
#include "support/test_support.hpp"

namespace tarnu::common {
namespace {

using namespace std::chrono_literals;

TEST(FairMutex, WaitersGetTheLockInArrivalOrder) {
  FairMutex mutex;
  std::vector<int> order;
  mutex.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      mutex.lock();
      order.push_back(i);
      mutex.unlock();
    });
    // The next thread arrives only once this one has its place in line.
    ASSERT_TRUE(testing::wait_until([&] { return mutex.queued() == static_cast<std::uint64_t>(i) + 2; }));
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(mutex.queued(), 0u);
}

TEST(FairMutex, TryLockFailsWhileHeldOrQueued) {
  Mutex<int> m(5);
  {
    auto g = m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 5);
}

TEST(Channel, DeliversInOrderAndQueuedMessagesBeforeClosed) {
  auto [tx, rx] = make_channel<int>(std::nullopt);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(tx.send(i), SendError::None);
  { auto gone = std::move(tx); }  // last sender gone: closed, but the queue stays readable
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Closed);
}

TEST(Channel, ClosesOnlyWhenTheLastOfSeveralSendersIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Empty);
  ASSERT_EQ(tx2.try_send(7), SendError::None);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().second, 7);
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Closed);
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), SendError::None);
  EXPECT_EQ(tx.try_send(2), SendError::Full);
  EXPECT_EQ(send_error_text(SendError::Full), "no available capacity");
  rx.close();
  EXPECT_EQ(tx.try_send(3), SendError::Closed);
  EXPECT_EQ(tx.send(4), SendError::Closed);
  EXPECT_EQ(send_error_text(SendError::Closed), "channel closed");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BoundedSendWaitsForRoomAndWakesWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.send(1), SendError::None);
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx]() mutable { result = static_cast<int>(tx.send(2)); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result.load(), -1);  // still waiting for room
  EXPECT_EQ(rx.recv(), 1);
  blocked.join();
  EXPECT_EQ(result.load(), static_cast<int>(SendError::None));
  EXPECT_EQ(rx.recv(), 2);

  ASSERT_EQ(tx.send(3), SendError::None);
  std::thread blocked2([&, tx = tx]() mutable { result = static_cast<int>(tx.send(4)); });
  std::this_thread::sleep_for(30ms);
  rx.close();
  blocked2.join();
  EXPECT_EQ(result.load(), static_cast<int>(SendError::Closed));
}

TEST(Channel, RecvUntilTimesOutThenReceives) {
  auto [tx, rx] = make_channel<int>(std::nullopt);
  auto r = rx.recv_until(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(r.first, RecvStatus::Timeout);
  tx.send(9);
  r = rx.recv_until(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(r.first, RecvStatus::Value);
  EXPECT_EQ(r.second, 9);
}

TEST(TaskRunner, CountsLiveTasksUntilTheyEnd) {
  TaskRunner runner;
  std::atomic<bool> go{false};
  for (int i = 0; i < 5; ++i)
    runner.spawn([&] {
      while (!go) std::this_thread::sleep_for(1ms);
    });
  EXPECT_EQ(runner.live(), 5u);
  EXPECT_FALSE(runner.wait_idle(10ms));
  go = true;
  EXPECT_TRUE(runner.wait_idle(5s));
  EXPECT_EQ(runner.live(), 0u);
}

// State a task's thread keeps: its destructor runs as the thread ends, and takes its time there,
// as on a loaded machine.
struct ThreadState {
  std::atomic<int>* released = nullptr;
  ~ThreadState() {
    if (!released) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released->fetch_add(1);
  }
};
thread_local ThreadState thread_state;

// A wait for the tasks returns once their threads have ended, thread-local state included: the
// TLS library keeps per-thread state that a process ending beside a thread still on its way out
// reports as leaked.
TEST(TaskRunner, AWaitForTheTasksOutlastsTheirThreads) {
  std::atomic<int> released{0};
  TaskRunner runner;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 2; ++i) runner.spawn([&] { thread_state.released = &released; });
    ASSERT_TRUE(runner.wait_idle(10s));
    EXPECT_EQ(released.load(), 2 * round);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Tasks that block until a gate opens, noting when they start and how many run at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most = 0;
  std::vector<int> started;

  std::function<void()> task(int i) {
    return [this, i] {
      std::unique_lock lk(m);
      started.push_back(i);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lk, [this] { return open; });
      --running;
    };
  }
  bool wait_running(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return running == n; });
  }
  void let_go() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// A lane runs at most its workers' number of tasks at once and the rest in the order they came;
// one more than may wait is refused and never runs. Waiting tasks count as live, and once the
// lanes are empty no thread of theirs is left.
TEST(TaskRunner, LanesRunAFewTasksAtOnceTheRestInOrderAndRefusePastTheirBound) {
  const std::size_t threads_before = thread_count();
  TaskRunner runner({{1, 3}, {3, 0}});
  Gate serial, wide;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(runner.submit(0, serial.task(i))) << i;
  EXPECT_FALSE(runner.submit(0, serial.task(4)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runner.submit(1, wide.task(i))) << i;
  EXPECT_FALSE(runner.submit(1, wide.task(3)));
  ASSERT_TRUE(serial.wait_running(1));
  ASSERT_TRUE(wide.wait_running(3));
  EXPECT_EQ(runner.live(), 7u);
  EXPECT_LE(thread_count(), threads_before + 4);
  EXPECT_FALSE(runner.wait_idle(10ms));

  serial.let_go();
  wide.let_go();
  ASSERT_TRUE(runner.wait_idle(10s));
  EXPECT_EQ(serial.started, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(serial.most, 1);
  EXPECT_EQ(wide.most, 3);
  EXPECT_EQ(wide.started.size(), 3u);
  EXPECT_EQ(runner.live(), 0u);
  // A joined thread can still be listed for a moment while the kernel lets it go.
  EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= threads_before; })) << thread_count();
  // A lane that emptied takes new work as before.
  Gate again;
  again.let_go();
  EXPECT_TRUE(runner.submit(0, again.task(0)));
  ASSERT_TRUE(runner.wait_idle(10s));
  EXPECT_EQ(again.started, (std::vector<int>{0}));
}

// A task of its own thread (the timer's, the capture's) lives as long as it likes and takes no
// lane's worker: the lane's tasks run beside it.
TEST(TaskRunner, SpawnedTasksLeaveTheLanesTheirWorkers) {
  TaskRunner runner({{1, 0}});
  Gate long_lived, lane;
  runner.spawn(long_lived.task(0));
  runner.spawn(long_lived.task(1));
  ASSERT_TRUE(long_lived.wait_running(2));
  lane.let_go();
  EXPECT_TRUE(runner.submit(0, lane.task(0)));
  ASSERT_TRUE(testing::wait_until([&] { return runner.live() == 2; }));
  EXPECT_EQ(lane.started, (std::vector<int>{0}));
  long_lived.let_go();
  EXPECT_TRUE(runner.wait_idle(10s));
}

TEST(MainDispatcher, RunsJobsInPostOrderAndWakesOncePerBatch) {
  MainDispatcher d;
  std::atomic<int> wakes{0};
  d.set_waker([&] { wakes++; });
  std::vector<int> ran;
  d.post([&] { ran.push_back(1); });
  d.post([&] {
    ran.push_back(2);
    d.post([&] { ran.push_back(4); });  // posted while draining: runs in the same drain
  });
  d.post([&] { ran.push_back(3); });
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(d.drain(), 4u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  d.post([] {});
  EXPECT_EQ(wakes.load(), 2);
}

// The host clears the waker before it goes: once that call has returned, no thread may still
// be inside the old waker or about to call it, or the wake would reach a host that is gone.
TEST(MainDispatcher, AClearedWakerIsNeverRunningOnceTheClearReturns) {
  MainDispatcher d;
  std::atomic<bool> in_waker{false}, waker_done{false}, cleared{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  d.set_waker([&, released] {
    in_waker = true;
    released.wait();
    waker_done = true;
  });
  std::thread poster([&] { d.post([] {}); });
  ASSERT_TRUE(testing::wait_until([&] { return in_waker.load(); }));
  bool done_when_cleared = false;
  std::thread clearer([&] {
    d.set_waker({});
    done_when_cleared = waker_done.load();
    cleared = true;
  });
  // A clear that does not wait for the running wake returns at once; give it ample time to.
  EXPECT_FALSE(testing::wait_until([&] { return cleared.load(); }, 300ms));
  release.set_value();
  poster.join();
  clearer.join();
  EXPECT_TRUE(done_when_cleared);
  d.post([] {});  // no waker: nothing is called
  EXPECT_EQ(d.drain(), 2u);
}

TEST(MainDispatcher, KeepsOrderAcrossPostingThreads) {
  MainDispatcher d;
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) d.post([&, t, i] { ran.emplace_back(t, i); });
    });
  for (auto& th : threads) th.join();
  d.drain();
  ASSERT_EQ(ran.size(), 1000u);
  std::vector<int> last(4, -1);
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, last[t] + 1);  // each thread's jobs in its own order
    last[t] = i;
  }
}

}  // namespace
}  // namespace tarnu::common
