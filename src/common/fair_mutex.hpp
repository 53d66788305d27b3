#pragma once
// First-come-first-served locking. Waiters get the lock in the order in which they asked,
// which the timer and capture commands rely on: a command that queued first acts first.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tarnu::common {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock lk(m_);
    std::uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard lk(m_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  // How many hold or wait for the lock: lets a caller see that a thread has taken its place
  // in line.
  std::uint64_t queued() const {
    std::lock_guard lk(m_);
    return next_ - serving_;
  }
  void unlock() {
    {
      std::lock_guard lk(m_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

template <class T>
class Mutex;

// Access to the value of a Mutex<T> while it is held; unlocks when destroyed.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (owner_) owner_->mutex_.unlock();
  }
  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* owner) : owner_(owner) {}
  Mutex<T>* owner_;
};

// A value behind a FairMutex: the only way to reach it is through a guard.
template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  MutexGuard<T> lock() {
    mutex_.lock();
    return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  FairMutex mutex_;
  T value_{};
};

}  // namespace tarnu::common
