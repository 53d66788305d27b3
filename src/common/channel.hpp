#pragma once
// A multi-producer, single-consumer channel, bounded or unbounded. Senders are counted: when
// the last one is gone the channel is closed, but the receiver still gets every message that
// was queued before it sees "closed". When the receiver is gone, sends fail.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnu::common {

enum class SendError { None, Full, Closed };

inline std::string_view send_error_text(SendError e) {
  switch (e) {
    case SendError::Full: return "no available capacity";
    case SendError::Closed: return "channel closed";
    default: return "";
  }
}

enum class RecvStatus { Value, Empty, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex m;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::optional<std::size_t> capacity;  // nullopt: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lk(core_->m);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Waits for room; fails only when the receiver is gone.
  SendError send(T value) {
    if (!core_) return SendError::Closed;
    std::unique_lock lk(core_->m);
    core_->writable.wait(lk, [&] { return !core_->receiver_alive || has_room(); });
    if (!core_->receiver_alive) return SendError::Closed;
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->readable.notify_one();
    return SendError::None;
  }

  SendError try_send(T value) {
    if (!core_) return SendError::Closed;
    std::unique_lock lk(core_->m);
    if (!core_->receiver_alive) return SendError::Closed;
    if (!has_room()) return SendError::Full;
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->readable.notify_one();
    return SendError::None;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return !core_->receiver_alive;
  }

 private:
  bool has_room() const { return !core_->capacity || core_->queue.size() < *core_->capacity; }
  void release() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lk(core_->m);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks for the next message; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(core_->m);
    core_->readable.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lk);
  }

  // As recv, but gives up at the deadline (status Timeout).
  template <class Clock, class Duration>
  std::pair<RecvStatus, std::optional<T>> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lk(core_->m);
    bool ready = core_->readable.wait_until(lk, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = pop(lk);
    return {v ? RecvStatus::Value : RecvStatus::Closed, std::move(v)};
  }

  std::pair<RecvStatus, std::optional<T>> try_recv() {
    std::unique_lock lk(core_->m);
    if (core_->queue.empty()) return {core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    auto v = pop(lk);
    return {RecvStatus::Value, std::move(v)};
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->m);
      core_->receiver_alive = false;
      core_->queue.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    lk.unlock();
    core_->writable.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// capacity nullopt makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tarnu::common
