#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the backend tests. It keeps every request as it
// arrived on the wire (header order and spelling included) and answers with whatever the
// test's handler returns: a reply, silence, or a closed connection. Optionally over TLS
// with a certificate made at test time.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnu::testing {

struct RawRequest {
  std::string head;  // request line and header lines exactly as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Header names in lower case, in the order they were sent.
  std::vector<std::string> header_names() const;
};

struct Reply {
  enum class Kind { Send, Hang, Close };
  Kind kind = Kind::Send;
  std::string raw;  // written as is for Send; the connection closes afterwards

  // A complete response with Content-Length and "Connection: close".
  static Reply status(int code, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {});
  static Reply json(int code, const std::string& body) {
    return status(code, body, {{"Content-Type", "application/json"}});
  }
  static Reply redirect(int code, const std::string& location) { return status(code, {}, {{"Location", location}}); }
  static Reply raw_bytes(std::string raw) { return Reply{Kind::Send, std::move(raw)}; }
  static Reply hang() { return Reply{Kind::Hang, {}}; }      // read the request, never answer
  static Reply close() { return Reply{Kind::Close, {}}; }    // read the request, close at once
};

// A private key and a self-signed certificate for 127.0.0.1 (also usable as its own CA).
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_file;  // the certificate written to `dir`
  static TlsIdentity make_self_signed(const std::filesystem::path& dir);
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;

  explicit FakeHttpServer(Handler handler, const TlsIdentity* tls = nullptr);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  std::vector<RawRequest> requests() const;
  std::size_t request_count() const;
  void set_handler(Handler handler);
  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port with no listener: connections to it are refused.
int closed_port();

}  // namespace tarnu::testing
