#include "support/test_support.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tarnu::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnu-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

RecordingApp::RecordingApp() : app_(std::make_shared<core::AppHandle>(dir_.path(), dir_.path() / "logs")) {
  app_->set_event_sink([this](const std::string& event, const nlohmann::json& payload) {
    std::lock_guard lk(m_);
    events_.push_back({event, payload});
  });
  auto* queue = &app_->main_queue();
  queue->set_waker([queue] { queue->drain(); });
  app_->set_exit([this](int code) {
    std::lock_guard lk(m_);
    exit_code_ = code;
  });
}

RecordingApp::~RecordingApp() { app_->tasks().wait_idle(std::chrono::seconds(30)); }

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<std::string> RecordingApp::event_names() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.event);
  return out;
}

void RecordingApp::clear_events() {
  std::lock_guard lk(m_);
  events_.clear();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace tarnu::testing
