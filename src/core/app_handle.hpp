#pragma once
// What commands and tasks reach the application through: events to the page, the
// application's folders, the shared store files, the task runner and process exit. The
// desktop host connects it to the window (event sink, exit); tests and headless runs use it
// unconnected.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/main_dispatcher.hpp"
#include "common/task_runner.hpp"
#include "core/store.hpp"

namespace tarnu::core {

// The task runner's lanes for async commands. A command that waits on another party (a server,
// the desktop's notification service) may hold its worker for as long as that party's time-out,
// so such commands have workers of their own: a page's calls held by a server that does not
// answer leave the program's own work (the database, files, images) its workers. Each lane runs
// a few calls at once, more than the page asks for at a time, and lets many more wait their turn.
inline constexpr std::size_t kLocalLane = 0;
inline constexpr std::size_t kRemoteLane = 1;
inline constexpr common::TaskRunner::Lane kLocalLaneLimits{8, 1024};
inline constexpr common::TaskRunner::Lane kRemoteLaneLimits{8, 256};

class AppHandle final {
 public:
  // Receives every emitted event on the main thread, in emission order.
  using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  using ExitFn = std::function<void(int code)>;

  AppHandle(std::filesystem::path data_dir, std::filesystem::path log_dir);
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Queues the event for the page; never blocks. Safe from any thread.
  void emit(const std::string& event, nlohmann::json payload);
  void set_event_sink(EventSink sink);

  const std::filesystem::path& app_data_dir() const { return data_dir_; }
  const std::filesystem::path& app_log_dir() const { return log_dir_; }

  // The one shared in-memory instance of a store file; `name` is relative to the data folder.
  // Throws StoreError when the file exists but cannot be read as a store. The file is read
  // holding none of the handle's locks: a caller opening another file, or the event sink,
  // does not wait for it, only a caller opening the same file does.
  std::shared_ptr<Store> store(const std::string& name);

  // Ends the application with `code` (the host stops its loop; headless: std::exit).
  void exit(int code);
  void set_exit(ExitFn fn);

  common::TaskRunner& tasks() { return tasks_; }
  common::MainDispatcher& main_queue() { return main_queue_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path log_dir_;
  common::TaskRunner tasks_{{kLocalLaneLimits, kRemoteLaneLimits}};
  common::MainDispatcher main_queue_;
  std::mutex m_;
  EventSink sink_;
  ExitFn exit_;
  // One place a file: its store once it has been read.
  struct StoreSlot {
    std::mutex m;
    std::shared_ptr<Store> store;
  };
  std::mutex stores_m_;
  std::map<std::filesystem::path, std::shared_ptr<StoreSlot>> stores_;
};

}  // namespace tarnu::core
