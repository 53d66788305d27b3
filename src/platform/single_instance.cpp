#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"

namespace tarnu::platform {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

sockaddr_un socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to a newline (excluded), waiting at most `timeout_ms` in total.
bool read_line(int fd, std::string& out, int timeout_ms) {
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

// Makes sure `dir` is a folder of ours that nobody else can write into.
void prepare_private_dir(const std::filesystem::path& dir) {
  core::create_private_dirs(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw std::runtime_error("instance folder is not ours: " + dir.string());
  if ((st.st_mode & 0077) != 0) ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::filesystem::path SingleInstance::default_dir(const std::string& identifier) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run && std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run))
    return std::filesystem::path(run) / identifier;
  return std::filesystem::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args, const std::string& cwd,
                                                        OnHandover on_handover, Outcome& outcome) {
  prepare_private_dir(dir);
  auto lock_path = dir / "instance.lock";
  auto sock_path = dir / "instance.sock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) throw std::runtime_error("cannot open " + lock_path.string() + ": " + std::strerror(errno));

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    // Another instance holds the registration: hand over and wait for its acknowledgement.
    outcome = Outcome::Unreachable;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr = socket_address(sock_path);
    bool ok = false;
    for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
      // The first instance may hold the lock a moment before its socket listens.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
        break;
      }
      ::usleep(50 * 1000);
    }
    if (ok) {
      nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
      std::string ack;
      ok = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") &&
           read_line(fd, ack, 5000) && ack == "ok";
    }
    ::close(fd);
    if (ok) outcome = Outcome::HandedOver;
    return nullptr;
  }

  auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = sock_path;
  self->on_handover_ = std::move(on_handover);
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = socket_address(sock_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + sock_path.string() + ": " + std::strerror(err));
  }
  ::chmod(sock_path.c_str(), 0600);
  self->listen_fd_ = fd;
  if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  self->thread_ = std::thread([s = self.get()] { s->serve(); });
  outcome = Outcome::Primary;
  return self;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents != 0)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only our own user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    std::string line;
    if (read_line(c, line, 2000)) {
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_object()) {
        std::vector<std::string> args;
        std::string cwd;
        if (msg.contains("args") && msg["args"].is_array())
          for (const auto& a : msg["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
        if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
        if (on_handover_) on_handover_(std::move(args), std::move(cwd));
        write_all(c, "ok\n");
      }
    }
    ::close(c);
  }
}

SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_fd_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tarnu::platform
