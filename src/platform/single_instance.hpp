#pragma once
// One running instance per user session. The first start holds a lock file and listens on a
// Unix socket beside it, both in a 0700 folder of the runtime directory; a later start finds
// the lock held, sends its arguments and working directory over the socket, waits for the
// acknowledgement and ends. A registration nobody answers on means: carry on as an instance.
#include <atomic>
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

  enum class Outcome { Primary, HandedOver, Unreachable };

  // The folder for `identifier`: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
  static std::filesystem::path default_dir(const std::string& identifier);

  // Registers as the running instance or hands over to the one that runs. With Primary the
  // returned object keeps the registration (and the listener) until destroyed.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                                 const std::string& cwd, OnHandover on_handover, Outcome& outcome);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  OnHandover on_handover_;
  std::thread thread_;
};

}  // namespace tarnu::platform
