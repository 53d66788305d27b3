#pragma once
// A private X server for tests that need a display: Xvfb started on a free display number
// (-displayfd), stopped when the fixture goes away.
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnu::testing {

class XvfbServer {
 public:
  // `args` are extra Xvfb arguments, e.g. {"-screen", "0", "1920x1080x24"}. Throws when Xvfb
  // cannot be started.
  explicit XvfbServer(std::vector<std::string> args = {"-screen", "0", "1280x1024x24"});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tarnu::testing
