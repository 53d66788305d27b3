#pragma once
// A small HTTP/1.1 receiver on 127.0.0.1 standing in for the error-reporting service: it
// records every request and answers with a configurable status, optionally holding answers
// back until released.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// An envelope split into its three lines.
struct Envelope {
  nlohmann::json header;
  nlohmann::json item_header;
  std::string payload_text;
  nlohmann::json event;
};
Envelope parse_envelope(const std::string& body);

class HttpReceiver {
 public:
  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef", const std::string& project = "42") const;

  // Status and extra header lines ("Name: value") of later answers.
  void answer_with(int status, std::vector<std::string> headers = {});
  // While held, requests are recorded but not answered until release().
  void hold();
  void release();

  std::vector<HttpRequest> requests() const;
  std::size_t count() const;
  // The events of every envelope received so far, in arrival order.
  std::vector<nlohmann::json> events() const;
  // Waits until at least `n` requests arrived (10 s at most).
  bool wait_for(std::size_t n) const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  int status_ = 200;
  std::vector<std::string> extra_headers_;
  bool held_ = false;
};

}  // namespace tarnu::testing
