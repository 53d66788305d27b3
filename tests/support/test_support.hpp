#pragma once
// Fixtures shared by the test suites.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace tarnu::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RecordedEvent {
  std::string event;
  nlohmann::json payload;
};

// An application handle over a temp folder whose events are recorded in emission order
// (the main queue is drained by whoever posts, one drainer at a time).
class RecordingApp {
 public:
  RecordingApp();
  // Waits for the tasks still running (a command answered before its thread ended), so that no
  // test leaves a thread behind in the next one or at the process's exit.
  ~RecordingApp();
  RecordingApp(const RecordingApp&) = delete;
  RecordingApp& operator=(const RecordingApp&) = delete;
  std::shared_ptr<core::AppHandle> handle() const { return app_; }
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> event_names() const;
  void clear_events();
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  int exit_code() const { return exit_code_; }

 private:
  TempDir dir_;
  std::shared_ptr<core::AppHandle> app_;
  mutable std::mutex m_;
  std::vector<RecordedEvent> events_;
  int exit_code_ = -1;
};

// Polls `pred` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarnu::testing
