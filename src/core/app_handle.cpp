/*
 * Keeps the event sink and exit function under m_ and the store slots under stores_m_; each is
 * copied out under its lock and used outside it, and a store file opens under a lock of its own
 * for its path.
 */
#include "core/app_handle.hpp"

#include <cstdlib>

namespace tarnu::core {

AppHandle::AppHandle(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {}

void AppHandle::emit(const std::string& event, nlohmann::json payload) {
  // The sink is read when the queued call runs on the main thread, not at emit time, so a sink set
  // afterwards still gets earlier events.
  main_queue_.post([this, event, payload = std::move(payload)] {
    EventSink sink;
    {
      std::lock_guard lk(m_);
      sink = sink_;
    }
    if (sink) sink(event, payload);
  });
}

void AppHandle::set_event_sink(EventSink sink) {
  std::lock_guard lk(m_);
  sink_ = std::move(sink);
}

std::shared_ptr<Store> AppHandle::store(const std::string& name) {
  const bool absolute = std::filesystem::path(name).is_absolute();
  // The normalized path is the map key, so "a/../b" and "b" share one store.
  auto path = (absolute ? std::filesystem::path(name) : data_dir_ / name).lexically_normal();
  std::shared_ptr<StoreSlot> slot;
  {
    std::lock_guard lk(stores_m_);
    auto& s = stores_[path];
    if (!s) s = std::make_shared<StoreSlot>();
    slot = s;
  }
  std::lock_guard opening(slot->m);
  if (slot->store) return slot->store;
  // Throws; the slot stays empty then, and the next call tries again. Inside the data folder
  // every step below it is taken without following links.
  slot->store = absolute ? Store::open(path) : Store::open(data_dir_, std::filesystem::path(name).lexically_normal());
  return slot->store;
}

void AppHandle::exit(int code) {
  ExitFn fn;
  {
    std::lock_guard lk(m_);
    fn = exit_;
  }
  if (fn) fn(code);
  else std::exit(code);
}

void AppHandle::set_exit(ExitFn fn) {
  std::lock_guard lk(m_);
  exit_ = std::move(fn);
}

}  // namespace tarnu::core
