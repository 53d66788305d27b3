#pragma once
// A small HTTP client over libcurl for the backend calls and the connectivity probe. One
// client (one easy handle) per call, nothing shared between calls. TLS peers are always
// verified. Redirects are followed here rather than by libcurl so that credentials never
// leave the origin they were meant for:
//   - at most 10 redirects in a row;
//   - a call that started on https never follows a redirect to plain http;
//   - headers marked `credential` are dropped for good once a redirect leaves the origin
//     (scheme, host, port) of the first URL;
//   - 301/302/303 turn a POST into a body-less GET, 307/308 repeat it as it was; a request
//     can ask to fail instead of losing its body, and a body holding a secret is never
//     repeated to another origin.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::backend {

struct HttpHeader {
  std::string name;
  std::string value;
  bool credential = false;  // never sent to another origin after a redirect
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // POST only; "Content-Type" comes from `headers`
  // The body itself is a secret (a password): it is never repeated to another origin.
  bool body_is_credential = false;
  // The body is the point of the call (an upload): a redirect that would turn the request
  // into a body-less GET fails the call, rather than the GET's answer passing for the upload's.
  bool body_required = false;
  std::optional<std::string> user_agent;
  // Bound on the whole call (redirects included) and on each connection set-up; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A PEM file of extra trust anchors (tests with a private certificate); empty: the system's.
  std::string ca_file;
  // Bodies above this size are refused, so a hostile server cannot exhaust memory.
  std::size_t max_body = 32u << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // raw bytes; empty for HEAD
  std::string url;   // the URL that gave the final answer
};

// Where a call failed: before a request could be made, before a final response head arrived,
// or while its body was being read (the status is known then).
enum class HttpPhase { Setup, Send, Body };

// The text of a Setup or Send error reads "error sending request for url (...): cause"; a
// Body error's text is the cause alone, for the caller to put after its own prefix.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpPhase phase, const std::string& text, long status = 0)
      : std::runtime_error(text), phase_(phase), status_(status) {}
  HttpPhase phase() const { return phase_; }
  long status() const { return status_; }  // set for HttpPhase::Body

 private:
  HttpPhase phase_;
  long status_;
};

class HttpClient {
 public:
  // Throws HttpError(Setup) when libcurl cannot give a handle.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request, following redirects as described above. Throws HttpError.
  HttpResponse send(const HttpRequest& request);

 private:
  void* curl_;
};

bool is_success(long status);
// "404 Not Found"; an unlisted code reads "599 <unknown status code>".
std::string status_text(long status);
// Percent-encodes `text` for use as one path segment: everything but the unreserved
// characters is escaped, and "." / ".." are escaped so they cannot climb the path.
std::string encode_path_segment(std::string_view text);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace tarnu::backend
