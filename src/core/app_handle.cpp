#include "core/app_handle.hpp"

#include <cstdlib>

namespace tarnu::core {

AppHandle::AppHandle(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {}

void AppHandle::emit(const std::string& event, nlohmann::json payload) {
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
  auto path = (absolute ? std::filesystem::path(name) : data_dir_ / name).lexically_normal();
  std::lock_guard lk(m_);
  auto it = stores_.find(path);
  if (it != stores_.end()) return it->second;
  // Throws; nothing is cached then, the next call tries again. Inside the data folder every
  // step below it is taken without following links.
  auto store = absolute ? Store::open(path) : Store::open(data_dir_, std::filesystem::path(name).lexically_normal());
  stores_.emplace(path, store);
  return store;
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
