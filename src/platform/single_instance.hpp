#pragma once
// One running instance per data folder, and one per user session. The first start takes an
// exclusive lock on a file in the application-data folder and one on a file in a 0700 folder of
// the runtime directory, and holds both for its whole life; whether an instance runs is told by
// those locks alone. The data folder's lock holds whatever the environment of a start says about
// its runtime directory (none under cron or ssh, another one under sudo -u), so two instances
// never work on the same data. A Unix socket beside the runtime lock only carries the
// hand-over: a later start that finds that lock held sends its arguments and working directory,
// waits a bounded time for the acknowledgement and ends either way.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::platform {

class SingleInstance {
 public:
  // Called on the listener thread for every hand-over.
  using OnHandover = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Primary: this process is the instance. HandedOver: another one runs and took the
  // hand-over. NotAnswered: another one runs (it holds the lock) but the hand-over did not
  // reach it in time; this process must end all the same. DataInUse: another one works on the
  // same data folder but with another runtime directory, where this start cannot reach it; this
  // process must end too.
  enum class Outcome { Primary, HandedOver, NotAnswered, DataInUse };

  // The folder for `identifier`: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
  static std::filesystem::path default_dir(const std::string& identifier);

  // Registers as the running instance or hands over to the one that runs: `dir` is the runtime
  // folder (default_dir), `data_dir` the application-data folder, made when missing. With Primary
  // the returned object keeps the registration (both locks and the listener) until destroyed.
  // Throws when the runtime folder or either lock file cannot be made ours.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& dir,
                                                 const std::filesystem::path& data_dir,
                                                 const std::vector<std::string>& args, const std::string& cwd,
                                                 OnHandover on_handover, Outcome& outcome);

  // Stops the listener and gives up the locks, so that a process started next becomes the
  // instance.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();
  void take(const std::string& line);
  int lock_fd_ = -1;
  int data_lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  OnHandover on_handover_;
  std::thread thread_;
};

}  // namespace tarnu::platform
