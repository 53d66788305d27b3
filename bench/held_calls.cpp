// Page calls to a backend that never answers: 2,000 calls of get_last_screenshot_url through the
// program's command table against a local server that accepts every connection and holds it
// without a word. Prints the threads and the resident memory the calls cost while they wait, how
// many were refused, how long a call of the program's own work (get_secure_token) takes
// meanwhile, and how long the calls take to be answered once the server lets go.
// BENCH_QUICK=1 makes 500 calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_commands.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;
using namespace tarnu;

namespace {

// Accepts connections on 127.0.0.1 and keeps them open, reading and answering nothing, until
// let go: then every connection is closed and the port too.
class Holder {
 public:
  Holder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(m_);
        held_.push_back(c);
      }
    });
  }
  ~Holder() { let_go(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void let_go() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lk(m_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const int calls = quick ? 500 : 2000;
  Holder backend;
  testing::RecordingApp app;
  core::CommandTable table;
  backend::BackendSettings settings;
  settings.backend_url = backend.url();
  settings.token_source = [](core::AppHandle&) { return std::optional<std::string>("token"); };
  backend::register_backend_commands(table, settings);
  auto state = core::AppState::create(nullptr);

  const std::size_t threads_before = thread_count();
  const long rss_before = rss_kib();
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    table.dispatch("get_last_screenshot_url", nlohmann::json::object(), core::CommandContext{state, app.handle(), {}},
                   [&](bool ok, nlohmann::ordered_json v) {
                     if (!ok && v.is_string() && v.get<std::string>().find("refused") != std::string::npos) ++refused;
                     ++answered;
                   });
  // The calls that run are waiting on the server by now; the most threads they hold, over a
  // second and a half.
  std::size_t threads_most = 0;
  long rss_most = 0;
  for (int i = 0; i < 15; ++i) {
    threads_most = std::max(threads_most, thread_count());
    rss_most = std::max(rss_most, rss_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto local = std::make_shared<std::promise<void>>();
  const auto asked = Clock::now();
  table.dispatch("get_secure_token", {{"key", "bench"}}, core::CommandContext{state, app.handle(), {}},
                 [local](bool, nlohmann::ordered_json) { local->set_value(); });
  const bool local_answered = local->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const double local_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();

  const auto let_go = Clock::now();
  backend.let_go();
  while (answered < calls && Clock::now() - let_go < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - let_go).count();
  app.handle()->tasks().wait_idle(std::chrono::seconds(60));

  std::printf("held_calls: %d calls to a backend that holds them: threads %zu -> %zu, resident memory +%.1f MiB\n",
              calls, threads_before, threads_most, static_cast<double>(rss_most - rss_before) / 1024.0);
  std::printf("held_calls:   refused at once: %d\n", refused.load());
  if (local_answered) std::printf("held_calls:   get_secure_token meanwhile answered after %.1f ms\n", local_ms);
  else std::printf("held_calls:   get_secure_token meanwhile not answered within 30 s\n");
  std::printf("held_calls:   all %d answered %.0f ms after the backend let go (%d answered)\n", calls, drain_ms,
              answered.load());
  std::printf("held_calls:   the whole run %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  return answered == calls ? 0 : 1;
}
