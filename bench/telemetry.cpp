// Cost of the error-reporting paths a command or task pays on its own thread: a forwarded
// page event (cut, duplicate check, tags) with a full duplicate table, a breadcrumb, and
// handing an event to the sender queue; and the credential filter that every log line and
// report passes, on an ordinary line, an escaped and encoded one, and a large page text. Sending itself happens on the
// sender thread against a local sink that answers at once. BENCH_QUICK=1 runs briefly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/telemetry.hpp"

using namespace tarnu;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts connections on 127.0.0.1 and answers every request with 200.
struct Sink {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[65536];
        std::string req;
        // Read the head and a body of Content-Length bytes, then answer.
        std::size_t need = std::string::npos;
        while (true) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
          auto head = req.find("\r\n\r\n");
          if (head != std::string::npos && need == std::string::npos) {
            auto cl = req.find("Content-Length: ");
            need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
          }
          if (need != std::string::npos && req.size() >= need) break;
        }
        const char* resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(c, resp, std::strlen(resp), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Sink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

template <typename F>
void measure(const char* name, int n, F&& body) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) body(i);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::printf("%-48s %8d calls  %10.0f ns/call\n", name, n, static_cast<double>(ns) / n);
}

}  // namespace

int main() {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const int n = quick ? 2000 : 50000;

  core::init_error_reporting({"", core::release_name(), "production"});  // nothing leaves the process here
  const std::string long_message(4096, 'x');
  core::SentryEventPayload ev{"error", "", std::map<std::string, std::string>{}, nlohmann::json::object(),
                              std::nullopt};
  for (int i = 0; i < 30; ++i) (*ev.tags)[fmt::format("tag{}", i)] = std::string(300, 'v');

  const std::string plain_line = "[telemetry] Sentry user set: 4f6c2a1e-9d3b-4c55-8f0a-1b2c3d4e5f60";
  const std::string encoded_line =
      R"(request failed: {\"headers\":{\"x-desktop-cookie\":\"abc\"},\"q\":\"%7B%22password%22%3A%22x%22%7D\"})";
  std::string page_text;
  while (page_text.size() < (1u << 20))
    page_text += "GET https://example.org/a?b=1&c=%20 <p>\\n ordinary words about a session of work, ";
  core::set_known_secrets({"0123456789abcdef-token", "kept session token value"});
  measure("filter: ordinary log line", n, [&](int) { core::scrub_text(plain_line); });
  measure("filter: escaped and encoded log line", n, [&](int) { core::scrub_text(encoded_line); });
  measure("filter: 1 MiB page text", quick ? 3 : 20, [&](int) { core::scrub_text(page_text); });
  core::set_known_secrets({});

  measure("breadcrumb", n, [](int i) { core::add_telemetry_breadcrumb("bench", core::TelemetryLevel::Info, "crumb"); });
  measure("forwarded event, duplicate (dropped)", n, [&](int) {
    ev.message = "same message";
    core::report_webview_event(ev);
  });
  measure("forwarded event, 4 KiB message, 30 tags, new key", n, [&](int i) {
    ev.message = long_message;
    ev.dedupe_key = fmt::format("key{}", i);  // the table fills to 256 and empties again
    core::report_webview_event(ev);
  });

  Sink sink;
  core::init_error_reporting(
      {fmt::format("http://0123456789abcdef@127.0.0.1:{}/1", sink.port), core::release_name(), "production"});
  // A page's report with a large extra, while sending is on: what the calling thread pays
  // (for the page's report command, the window's).
  for (std::size_t mib : {1u, 16u}) {
    core::SentryEventPayload big{"error", "large extra", std::nullopt,
                                 nlohmann::json{{"text", std::string(mib << 20, 'x')}}, std::nullopt};
    measure(mib == 1 ? "forwarded event, 1 MiB extra, sending on" : "forwarded event, 16 MiB extra, sending on", 1,
            [&](int) {
              big.dedupe_key = fmt::format("large-{}", mib);
              core::report_webview_event(big);
            });
    core::flush_error_reporting(std::chrono::seconds(60));
  }

  const int sends = quick ? 200 : 2000;
  auto start = Clock::now();
  for (int i = 0; i < sends; ++i) {
    core::send_telemetry_message(core::TelemetryLevel::Error, fmt::format("event {}", i));
    if (i % 50 == 49) core::flush_error_reporting(std::chrono::seconds(30));
  }
  core::flush_error_reporting(std::chrono::seconds(30));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("%-48s %8d events %10.1f events/s (100 breadcrumbs each)\n", "delivered to a local sink", sends,
              ms > 0 ? sends * 1000.0 / static_cast<double>(ms) : 0.0);
  core::init_error_reporting({"", core::release_name(), "production"});
  return 0;
}
