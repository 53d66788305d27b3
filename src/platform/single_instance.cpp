#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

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

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 64 * 1024;
// How long a later start tries to hand over, all steps together.
constexpr auto kHandoverTime = std::chrono::seconds(5);
// How long the listener gives one client to send its line. Clients are served side by side,
// so one that stays silent holds up nobody but itself.
constexpr auto kClientTime = std::chrono::seconds(2);
// Clients served at once; past this the one closest to its end makes room.
constexpr std::size_t kMaxClients = 32;
// Connections the listening socket queues before it takes them: more than the clients served at
// once, so that a burst of starts finds room while the listener catches up.
constexpr int kListenBacklog = 64;
// A later start's attempts to connect, and the pause after each that failed: a second in all.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

sockaddr_un socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Writes all of `data` to a non-blocking socket before `deadline`.
bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms_until(deadline)) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to a newline (excluded) from a non-blocking socket before `deadline`.
bool read_line(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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
    throw std::runtime_error("the instance folder " + dir.string() +
                             " is not a folder of this user's (another user's folder, a link or a file is in its "
                             "place); it is not used");
  // Through a folder open to others they could reach the lock and the socket.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    throw std::runtime_error("the instance folder " + dir.string() + " is open to other users and cannot be made its " +
                             "owner's only (" + std::strerror(err) + "); it is not used");
  }
}

// Gives the running instance our arguments and working directory; true once it acknowledged.
bool hand_over(const std::filesystem::path& sock_path, const std::vector<std::string>& args, const std::string& cwd) {
  const auto deadline = Clock::now() + kHandoverTime;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr = socket_address(sock_path);
  bool connected = false;
  // The instance may hold the lock a moment before its socket listens (ENOENT, ECONNREFUSED),
  // or its queue of connections may be full for a moment (EAGAIN): a second is given to that.
  for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected) std::this_thread::sleep_for(kConnectPause);
  }
  bool ok = false;
  if (connected) {
    nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
    std::string ack;
    ok = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", deadline) &&
         read_line(fd, ack, deadline) && ack == "ok";
  }
  ::close(fd);
  return ok;
}

// An instance lock file, open and checked; closed (and so unlocked) when it goes unless released.
class LockFile {
 public:
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  LockFile& operator=(LockFile&&) = delete;
  // Takes the exclusive lock without waiting; false when another process holds it.
  bool try_take() {
    int locked;
    do locked = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return true;
    const int err = errno;
    if (err != EWOULDBLOCK) throw std::runtime_error("cannot lock " + path_.string() + ": " + std::strerror(err));
    return false;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Opens the lock file at `path`, made when missing and made 0600 when open to others. Only a
// regular file of this user's is used: a folder, link, pipe or another user's file in its place is
// refused.
LockFile open_lock_file(const std::filesystem::path& path) {
  // Close-on-exec from the start: a lock that a child process inherited would outlive us and
  // keep every later start from becoming the instance.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  const std::string not_ours = "the instance lock " + path.string() +
                               " is not a file of this user's (a folder, a link, a pipe or another user's file is in "
                               "its place)";
  if (fd < 0) {
    const int err = errno;
    if (err == EISDIR || err == ELOOP) throw std::runtime_error(not_ours);
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(err));
  }
  LockFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) throw std::runtime_error(not_ours);
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    throw std::runtime_error("the instance lock " + path.string() + " is open to other users and cannot be made " +
                             "its owner's only (" + std::strerror(err) + ")");
  }
  return file;
}

struct Client {
  int fd = -1;
  std::string line;
  Clock::time_point deadline;
};

}  // namespace

std::filesystem::path SingleInstance::default_dir(const std::string& identifier) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run && std::filesystem::path(run).is_absolute() && std::filesystem::is_directory(run))
    return std::filesystem::path(run) / identifier;
  return std::filesystem::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir,
                                                        const std::filesystem::path& data_dir,
                                                        const std::vector<std::string>& args, const std::string& cwd,
                                                        OnHandover on_handover, Outcome& outcome) {
  prepare_private_dir(dir);
  core::create_private_dirs(data_dir);
  auto sock_path = dir / "instance.sock";
  LockFile lock = open_lock_file(dir / "instance.lock");
  LockFile data_lock = open_lock_file(data_dir / "instance.lock");
  // The runtime folder's lock first, so that of starts in one session at the same moment one
  // becomes the instance and the others hand over to it.
  if (!lock.try_take()) {
    // Another instance runs in this session: it is told, and this start ends whether or not it
    // answered.
    outcome = hand_over(sock_path, args, cwd) ? Outcome::HandedOver : Outcome::NotAnswered;
    return nullptr;
  }
  if (!data_lock.try_take()) {
    // The instance on this data folder runs with another runtime folder, out of this start's
    // reach; this start ends before it listens.
    outcome = Outcome::DataInUse;
    return nullptr;
  }

  auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
  self->lock_fd_ = lock.release();
  self->data_lock_fd_ = data_lock.release();
  self->socket_path_ = sock_path;
  self->on_handover_ = std::move(on_handover);
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = socket_address(sock_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + sock_path.string() + ": " + std::strerror(err));
  }
  // Bound in a folder that is its owner's only, so nobody else could connect in between; a
  // socket that stays open to others all the same is not served.
  if (::chmod(sock_path.c_str(), 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(sock_path.c_str());
    throw std::runtime_error("the instance socket " + sock_path.string() + " cannot be made its owner's only (" +
                             std::strerror(err) + ")");
  }
  self->listen_fd_ = fd;
  if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  self->thread_ = std::thread([s = self.get()] { s->serve(); });
  outcome = Outcome::Primary;
  return self;
}

void SingleInstance::take(const std::string& line) {
  auto msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object()) return;
  std::vector<std::string> args;
  std::string cwd;
  if (msg.contains("args") && msg["args"].is_array())
    for (const auto& a : msg["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
  if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
  if (on_handover_) on_handover_(std::move(args), std::move(cwd));
}

// Serves every client side by side: each has its own time to send its one line, and a client
// that sends nothing is dropped when its time is up, holding up no other.
void SingleInstance::serve() {
  std::vector<Client> clients;
  auto drop = [&](std::size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    auto next = Clock::time_point::max();
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int r = ::poll(fds.data(), fds.size(), clients.empty() ? -1 : std::max(ms_until(next), 1));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) break;

    // Newest last; indices of the clients polled above stay valid while they are looked at.
    for (std::size_t i = clients.size(); i-- > 0;) {
      const short ev = fds[2 + i].revents;
      if (ev == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      Client& c = clients[i];
      c.line.append(buf, static_cast<std::size_t>(n));
      auto end = c.line.find('\n');
      if (end == std::string::npos) {
        if (c.line.size() > kMaxMessage) drop(i);
        continue;
      }
      c.line.resize(end);
      take(c.line);
      // Acknowledged only after the callback ran; three bytes fit an empty socket buffer.
      write_all(c.fd, "ok\n", Clock::now());
      drop(i);
    }
    const auto now = Clock::now();
    for (std::size_t i = clients.size(); i-- > 0;)
      if (clients[i].deadline <= now) drop(i);

    if (fds[0].revents & POLLIN) {
      for (;;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;  // EAGAIN: none waiting any more
        // Only our own user may hand over.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(c);
          continue;
        }
        if (clients.size() >= kMaxClients) {
          auto oldest = std::min_element(clients.begin(), clients.end(),
                                         [](const Client& a, const Client& b) { return a.deadline < b.deadline; });
          drop(static_cast<std::size_t>(oldest - clients.begin()));
        }
        clients.push_back({c, {}, Clock::now() + kClientTime});
      }
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_fd_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  // The socket goes while the lock is still ours, so a start that takes the lock next never
  // finds this one's socket.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
  for (int fd : {lock_fd_, data_lock_fd_}) {
    if (fd < 0) continue;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

}  // namespace tarnu::platform
