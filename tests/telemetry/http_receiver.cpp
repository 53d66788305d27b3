#include "http_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnu::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Envelope parse_envelope(const std::string& body) {
  Envelope env;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::runtime_error("not an envelope: " + body);
  env.header = nlohmann::json::parse(body.substr(0, first));
  env.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  std::size_t length = env.item_header.at("length").get<std::size_t>();
  env.payload_text = body.substr(second + 1, length);
  env.event = nlohmann::json::parse(env.payload_text);
  return env;
}

HttpReceiver::HttpReceiver() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpReceiver::~HttpReceiver() {
  stop_ = true;
  release();
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string HttpReceiver::dsn(const std::string& key, const std::string& project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, port_, project);
}

void HttpReceiver::answer_with(int status, std::vector<std::string> headers) {
  std::lock_guard lk(m_);
  status_ = status;
  extra_headers_ = std::move(headers);
}

void HttpReceiver::hold() {
  std::lock_guard lk(m_);
  held_ = true;
}

void HttpReceiver::release() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<HttpRequest> HttpReceiver::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::size_t HttpReceiver::count() const {
  std::lock_guard lk(m_);
  return requests_.size();
}

std::vector<nlohmann::json> HttpReceiver::events() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) out.push_back(parse_envelope(r.body).event);
  return out;
}

bool HttpReceiver::wait_for(std::size_t n) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

void HttpReceiver::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void HttpReceiver::handle(int fd) {
  std::string buf;
  char chunk[8192];
  auto read_more = [&] {
    for (;;) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  // One request per connection is all the client under test makes; keep-alive requests are
  // served in turn all the same.
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return;
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    if (lower(req.headers["expect"]) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length)
      if (!read_more()) return;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    int status;
    std::vector<std::string> extra;
    {
      std::unique_lock lk(m_);
      requests_.push_back(req);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      status = status_;
      extra = extra_headers_;
    }
    std::string body = R"({"id":"received"})";
    std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n", status, body.size());
    for (const auto& h : extra) resp += h + "\r\n";
    resp += "\r\n" + body;
    if (!send_all(fd, resp)) return;
  }
}

}  // namespace tarnu::testing
