#pragma once
// The program's one HTTP client over libcurl: the backend calls, the connectivity probe, the
// update manifest and download, and error reports. One client per call, nothing shared
// between calls. TLS peers are always verified. A body is kept in memory or handed to a sink
// as it arrives, with progress reports and a cancel that stops the transfer at once.
// Redirects are followed here rather than by libcurl, by the policy each request names; the
// default (RedirectPolicy::Follow) keeps credentials with the origin they were meant for:
//   - at most 10 redirects in a row;
//   - a call that started on https never follows a redirect to plain http;
//   - headers marked `credential` are dropped for good once a redirect leaves the origin
//     (scheme, host, port) of the first URL;
//   - 301/302/303 turn a POST into a body-less GET, 307/308 repeat it as it was; a request
//     can ask to fail instead of losing its body, and a body holding a secret is never
//     repeated to another origin.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu::core {

// Stops a call from another thread: a call in progress ends at once, a later one never
// connects. Once cancelled, it stays cancelled.
class HttpCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // The call in progress registers how to wake its transfer; an empty function clears it.
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex m_;
  std::function<void()> waker_;
};

enum class RedirectPolicy {
  // The rules at the top of this file.
  Follow,
  // A redirect is the call's answer like any other.
  None,
  // Any 3xx answer that names a new address is a redirect; `check_redirect` is asked about
  // each one before it is fetched, then the rules of Follow apply. The redirect's own body is
  // not read, and its head alone decides (a download cut short there still goes on).
  Checked,
};

struct RedirectStep {
  std::string from;  // the address that answered with the redirect
  std::string to;    // the address it names
  long status = 0;
  int count = 0;  // 1 for the first redirect of the call
};

// The head of the answer that ends the call.
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // when the server announced one
};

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
  // The call's answer must come from the origin it was sent to: a redirect that leaves it
  // fails the call, so that neither the body nor the trust in the answer moves to another host.
  bool same_origin = false;
  std::optional<std::string> user_agent;
  // Bound on the whole call (redirects included) and on each connection set-up; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A PEM file of extra trust anchors (tests with a private certificate); empty: the system's.
  std::string ca_file;
  // A call that receives nothing for this long fails (whole seconds); zero means no bound.
  std::chrono::milliseconds stall_timeout{0};
  // Bodies above this size are refused, so a hostile server cannot exhaust memory or disk: a
  // body that announces more fails before its first byte is taken, and no body is taken past
  // the length it announced.
  std::uint64_t max_body = 32u << 20;

  RedirectPolicy redirects = RedirectPolicy::Follow;
  std::function<void(const RedirectStep&)> check_redirect;  // Checked: throws to refuse a step

  // Streaming. The callbacks run on the calling thread and may throw to stop the call; the
  // exception reaches the caller as it was thrown.
  // Called once for the answer that ends the call, before its first body byte is handed on,
  // or when it completes without a body.
  std::function<void(const HttpHead&)> on_start;
  // When set, the body goes here as it arrives and HttpResponse::body stays empty.
  std::function<void(std::span<const std::uint8_t>)> sink;
  // After each piece of the body was taken: the bytes so far and the announced total.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  HttpCancel* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;                                          // raw bytes; empty for HEAD and for a call with a sink
  std::string url;                                           // the URL that gave the final answer
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::chrono::seconds retry_after{0};  // what a Retry-After header asks for (a date counts from now)
};

// Where a call failed: before a request could be made, before a final response head arrived,
// or while its body was being read (the status is known then).
enum class HttpPhase { Setup, Send, Body };

// What stopped a call, for callers that word it their own way.
enum class HttpFailure {
  Other,                // a refused request or redirect, a setup failure
  Transport,            // the connection or the protocol; cause() has libcurl's words for it
  TooLarge,             // more than max_body, announced (announced() is set) or received
  LongerThanAnnounced,  // more bytes than the announced length (announced() is set)
  Cancelled,
};

// The text of a Setup or Send error reads "error sending request for url (...): cause"; a
// Body error's text is the cause alone, for the caller to put after its own prefix.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpPhase phase, const std::string& text, long status = 0, HttpFailure failure = HttpFailure::Other,
            std::string cause = {}, std::optional<std::uint64_t> announced = std::nullopt)
      : std::runtime_error(text),
        phase_(phase),
        status_(status),
        failure_(failure),
        cause_(std::move(cause)),
        announced_(announced) {}
  HttpPhase phase() const { return phase_; }
  long status() const { return status_; }  // set for HttpPhase::Body
  HttpFailure failure() const { return failure_; }
  // libcurl's short text for a Transport failure ("Couldn't connect to server"); else empty.
  const std::string& cause() const { return cause_; }
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  HttpPhase phase_;
  long status_;
  HttpFailure failure_;
  std::string cause_;
  std::optional<std::uint64_t> announced_;
};

// Sets libcurl (and the TLS library under it) up for the process, once. libcurl's set-up is
// not thread-safe, and what the TLS library keeps for the thread that runs it is lost if that
// thread is still running at exit: call it on the main thread before starting threads that
// send. Every HttpClient calls it too, for programs that need no such care.
void http_global_init();

class HttpClient {
 public:
  // Throws HttpError(Setup) when libcurl cannot give a handle.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request, following redirects by its policy. Throws HttpError, or what a
  // callback of the request threw.
  HttpResponse send(const HttpRequest& request);

 private:
  void* curl_;
  void* multi_;
};

// The parts of a URL as libcurl reads it, scheme and host in lower case (an IPv6 host in
// brackets); a part the URL lacks is empty. nullopt when it is not a URL at all.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when none is given
};
std::optional<UrlParts> parse_url(const std::string& url);

bool is_success(long status);
// "404 Not Found"; an unlisted code reads "599 <unknown status code>".
std::string http_status_text(long status);
// Percent-encodes `text` for use as one path segment: everything but the unreserved
// characters is escaped, and "." / ".." are escaped so they cannot climb the path.
std::string encode_path_segment(std::string_view text);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tarnu::core
