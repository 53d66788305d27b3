#pragma once
// A small HTTP/1.1 server on 127.0.0.1 standing in for the services the program talks to
// (the backend, the error-reporting service). It keeps every request as it arrived on the
// wire (header order and spelling included) and answers with whatever the test's handler
// returns: a reply, silence, or a closed connection. Answers can be held back until the test
// releases them. Optionally over TLS with a certificate made at test time.
#include <atomic>
#include <chrono>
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

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
};

// A multipart/form-data request body read the way standard form parsers read it: the
// boundary from the Content-Type, and the Content-Disposition parameters as MIME tokens or
// quoted strings, in which a backslash takes the next character as it is. A body such a
// parser rejects (no boundary, an unterminated quoted string, a parameter given twice, bytes
// after the closing delimiter) gives `error` and no parts.
struct FormData {
  std::vector<FormPart> parts;
  std::string error;
};
FormData parse_form_data(const RawRequest& request);

struct Reply {
  enum class Kind { Send, Hang, Close, SendThenHang };
  Kind kind = Kind::Send;
  std::string raw;          // written as is for Send
  bool keep_alive = false;  // after Send: read the next request on the same connection, else close

  // A complete response with Content-Length and "Connection: close".
  static Reply status(int code, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
  // A complete response with Content-Length; the connection stays open for further requests.
  static Reply keep_open(int code, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {});
  static Reply json(int code, const std::string& body) {
    return status(code, body, {{"Content-Type", "application/json"}});
  }
  static Reply redirect(int code, const std::string& location) { return status(code, {}, {{"Location", location}}); }
  static Reply raw_bytes(std::string raw) { return Reply{Kind::Send, std::move(raw)}; }
  static Reply hang() { return Reply{Kind::Hang, {}}; }    // read the request, never answer
  static Reply close() { return Reply{Kind::Close, {}}; }  // read the request, close at once
  // Writes `raw` (a head and part of a body, say) and then sends nothing more until stop().
  static Reply stall_after(std::string raw) { return Reply{Kind::SendThenHang, std::move(raw)}; }
};

// A private key and a self-signed certificate for 127.0.0.1 (also usable as its own CA).
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_file;  // the certificate written to `dir`
  static TlsIdentity make_self_signed(const std::filesystem::path& dir);
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;

  // An empty handler answers every request 200 with an empty body.
  explicit HttpServer(Handler handler, const TlsIdentity* tls = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  std::vector<RawRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests arrived; false when the time ran out first.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void set_handler(Handler handler);
  // While held, requests are recorded but not answered until release() (or stop()).
  void hold();
  void release();
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  bool held_ = false;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port with no listener: connections to it are refused.
int closed_port();

}  // namespace tarnu::testing
