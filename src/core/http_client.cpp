/*
 * Sends one HTTP request with libcurl and follows its redirects by hand. send checks the request,
 * then for each hop resets the client's one easy handle, drives it on the client's multi handle so
 * that a cancel from another thread can wake it, and judges how it ended through the http_steps
 * functions. The body and header callbacks write into a per-hop Transfer, recording the resolved
 * Location, any breached size limit, a cancel or an exception thrown by a request callback. send
 * rethrows that exception, or an HttpError, only after the handle has been taken off the multi.
 * The file also holds URL parsing, status texts, path-segment encoding and lossy UTF-8 repair.
 */
#include "core/http_client.hpp"
#include "core/http_client_steps.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarnu::core {

void http_global_init() {
  static std::once_flag once;
  // call_once makes curl_global_init run once per process, before any handle exists; both the
  // client constructor and parse_url call this first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string origin(const UrlParts& p) { return p.scheme + "://" + p.host + ":" + p.port; }

// Header values travel on one line; a line break or NUL would let a stored value inject
// headers of its own.
bool valid_header_value(const std::string& v) {
  // The explicit length 3 is needed: as a C string, "\r\n\0" would end before its NUL.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer: what the callbacks see and what made the client stop it.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  const std::string* url = nullptr;     // the address asked
  std::optional<std::string> location;  // where a 3xx answer leads, resolved against `url`
  std::string body;
  // Body bytes of the current answer so far, a dropped redirect body included; compared against
  // max_body and the announced length.
  std::uint64_t received = 0;
  // Set only for the final answer, in begin_body, so a redirect's body is bounded by max_body
  // alone.
  std::optional<std::uint64_t> announced;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_complete = false;
  bool started = false;        // on_start has run
  bool redirect_body = false;  // the body is a redirect's, dropped
  bool redirect_cut = false;   // Checked: the redirect's body was not read
  std::optional<HttpFailure> stop;
  std::exception_ptr thrown;  // from a callback of the request
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl reports -1 when the answer gave no Content-Length, and that becomes nullopt.
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// A Location header's address, relative ones resolved against the address asked, the way
// libcurl would follow it. Known while the head is read, before any of the body.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || location.empty() || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string ref(location);
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The first byte of an answer: a redirect's body is dropped (or not read at all); the final
// answer is announced to the caller and its length checked.
bool begin_body(Transfer& t) {
  // Runs at the first body byte of each answer. Returning false makes on_body return 0, which
  // aborts the transfer.
  const HttpRequest& r = *t.request;
  long status = response_code(t.curl);
  if (http_steps::leads_on(r.redirects, status, t.location.has_value())) {
    if (r.redirects == RedirectPolicy::Checked) {
      // Under Checked, the redirect's body is not read. transfer_failure later accepts this cut
      // transfer because the head is complete and leads on.
      t.redirect_cut = true;
      return false;
    }
    t.redirect_body = true;
    return true;
  }
  t.started = true;
  t.announced = announced_length(t.curl);
  if (r.on_start) r.on_start(HttpHead{status, t.announced});
  // Refused before any byte is stored, e.g. 5000000 bytes announced against a max_body of 1000000
  // gives TooLarge.
  if (t.announced && *t.announced > r.max_body) {
    t.stop = HttpFailure::TooLarge;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = *t->request;
  const std::size_t len = size * n;
  // Checked once per chunk, so a cancel stops the body at the next chunk libcurl delivers.
  if (r.cancel && r.cancel->cancelled()) {
    t->stop = HttpFailure::Cancelled;
    return 0;
  }
  try {
    if (!t->started && !t->redirect_body && !begin_body(*t)) return 0;
    // For example 100 bytes announced, 90 received and a 20-byte chunk make 110 > 100, giving
    // LongerThanAnnounced.
    if (t->announced && t->received + len > *t->announced) {
      t->stop = HttpFailure::LongerThanAnnounced;
      return 0;
    }
    if (t->received + len > r.max_body) {
      t->stop = HttpFailure::TooLarge;
      return 0;
    }
    if (t->redirect_body) {
      // A redirect's body counts against max_body but is not kept.
      t->received += len;
      return len;
    }
    // With a sink the body is streamed out and t->body stays empty.
    if (r.sink) r.sink({reinterpret_cast<const std::uint8_t*>(data), len});
    else t->body.append(data, len);
    t->received += len;
    if (r.progress) r.progress(t->received, t->announced);
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;  // aborts the transfer
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // An empty line ends a head. A 1xx head is followed by the real one, so only status 200 and
    // above marks the head complete.
    if (response_code(t->curl) >= 200) t->head_complete = true;  // 1xx heads are followed by the real one
  } else if (line.starts_with("HTTP/")) {
    // Each status line starts a fresh head, so after a 1xx head only the last head's headers and
    // Location are kept.
    t->headers.clear();  // a new head
    t->location.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string name(line.substr(0, colon));
    const long code = response_code(t->curl);
    // Only the first Location of a 3xx head is taken, and the header name is compared
    // case-insensitively.
    if (!t->location && code >= 300 && code <= 399 && lower(name) == "location")
      t->location = resolve_location(*t->url, value);
    t->headers.emplace_back(std::move(name), std::string(value));
  }
  return len;
}

// Called by libcurl while a transfer waits as well as while it moves: a cancelled call stops here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->request->cancel && t->request->cancel->cancelled() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Outcome {
  bool done = false;  // libcurl reported the transfer's end
  CURLcode result = CURLE_OK;
};

// The longest one wait for the transfer's sockets lasts: libcurl returns sooner when a socket is
// ready, a time-out of its own is due or a cancel wakes it (curl_multi_wakeup).
constexpr int kPollMaxWaitMs = 1000;

// Runs one transfer on the client's multi handle, so that a cancel from another thread can
// wake it at once.
Outcome perform(CURLM* multi, CURL* curl, const HttpCancel* cancel) {
  // done stays false when the handle cannot be added or the loop stops on a cancel or a multi
  // error; transfer_end then treats the outcome as aborted.
  Outcome out;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return out;
  for (;;) {
    if (cancel && cancel->cancelled()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        out.done = true;
        out.result = msg->data.result;
      }
    }
    // running == 0 without a DONE message also ends the loop, with done left false.
    if (out.done || running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, kPollMaxWaitMs, nullptr) != CURLM_OK) break;
  }
  // Always removed, so the same easy handle can be reset for the next hop or call.
  curl_multi_remove_handle(multi, curl);
  return out;
}

}  // namespace

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string http_status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // "{:03}" pads the code: 404 gives "404 Not Found", and 99 gives "099 <unknown status code>".
  return fmt::format("{:03} {}", status, reason ? reason : "<unknown status code>");
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A segment of only dots ("." or "..") has every dot encoded, so ".." becomes "%2E%2E" and
  // cannot step up a level, while the dot in "a.b" is kept.
  bool only_dots = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : text) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      // Two uppercase hex digits, high nibble first: a space becomes "%20".
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Copies valid UTF-8 through unchanged and replaces each bad sequence with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The bounds on the second byte rule out overlong forms (after E0 or F0), surrogates (after
    // ED) and code points above U+10FFFF (after F4). C0, C1, F5 to FF and stray continuation bytes
    // keep need 0.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid start of a sequence counts as one bad character.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(s.substr(i, need + 1));
    else out += kReplacement;
    // On failure j points at the first byte that did not fit, which is examined again: "E2 82 41"
    // gives one replacement, then "A".
    i = j;
  }
  return out;
}

std::optional<UrlParts> parse_url(const std::string& url) {
  http_global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  // Scheme and host are lowercased, and the port falls back to the scheme's default, which is what
  // origin() compares.
  return UrlParts{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

void HttpCancel::cancel() {
  // The flag is stored before the waker runs, so the woken perform loop sees the cancel. The lock
  // keeps the waker from being cleared halfway by WakerRegistration.
  cancelled_.store(true);
  std::lock_guard lk(m_);
  if (waker_) waker_();
}

void HttpCancel::set_waker(std::function<void()> waker) {
  std::lock_guard lk(m_);
  waker_ = std::move(waker);
}

HttpClient::HttpClient() {
  http_global_init();
  curl_ = curl_easy_init();
  // The multi handle is made only when the easy handle exists; either failing throws a Setup
  // error.
  multi_ = curl_ ? curl_multi_init() : nullptr;
  if (!multi_) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    throw HttpError(HttpPhase::Setup, "failed to initialise the HTTP client (libcurl)");
  }
}

HttpClient::~HttpClient() {
  // The multi handle is cleaned up before the easy handle it was driving.
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

namespace http_steps {

HttpError send_error(const std::string& url, const std::string& detail, HttpFailure failure, std::string cause) {
  // Status 0: no answer head had arrived.
  return HttpError(HttpPhase::Send, fmt::format("error sending request for url ({}): {}", url, detail), 0, failure,
                   std::move(cause));
}

UrlParts check_request(const HttpRequest& request) {
  // The cancel is checked first, so a call already cancelled fails as Cancelled before its URL is
  // even looked at.
  if (request.cancel && request.cancel->cancelled())
    throw send_error(request.url, "the transfer was cancelled", HttpFailure::Cancelled);
  auto first = parse_url(request.url);
  if (!first || (first->scheme != "http" && first->scheme != "https"))
    throw send_error(request.url, "builder error: invalid or unsupported URL");
  for (const auto& h : request.headers)
    if (!valid_header_value(h.value))
      throw send_error(request.url, fmt::format("builder error: invalid header value for `{}`", h.name));
  if (request.user_agent && !valid_header_value(*request.user_agent))
    throw send_error(request.url, "builder error: invalid header value for `user-agent`");
  return *first;
}

Hop first_hop(const HttpRequest& request) {
  // The first hop keeps credentials and has made 0 redirects.
  return Hop{request.url, request.method, request.body ? &*request.body : nullptr, true, 0};
}

std::vector<std::string> header_lines(const HttpRequest& request, const Hop& hop) {
  std::vector<std::string> lines;
  for (const auto& h : request.headers) {
    // Credential headers are left out once a hop has left the first origin.
    if (h.credential && !hop.keep_credentials) continue;
    if (!hop.body && lower(h.name) == "content-type") continue;
    // In libcurl's header list, "Name;" sends a header with an empty value, whereas "Name:" would
    // remove it.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // An empty "Expect:" keeps libcurl from adding Expect: 100-continue to a request with a body.
  if (hop.body) lines.emplace_back("Expect:");
  return lines;
}

bool leads_on(RedirectPolicy policy, long status, bool location) {
  if (!location) return false;
  switch (policy) {
    case RedirectPolicy::None: return false;
    // Follow takes only 301, 302, 303, 307 and 308, while Checked takes any 3xx with a Location,
    // so a 300 with a Location leads on only under Checked.
    case RedirectPolicy::Follow: return is_redirect(status);
    case RedirectPolicy::Checked: return status >= 300 && status <= 399;
  }
  return false;
}

std::optional<HttpError> transfer_failure(const HttpRequest& request, const TransferEnd& end) {
  const bool checked_redirect = request.redirects == RedirectPolicy::Checked && end.head_complete &&
                                leads_on(request.redirects, end.status, end.location);
  // A transfer cut by begin_body at a checked redirect is reported as aborted, yet counts as
  // success here.
  if (!end.cancelled && end.done && (end.ok || checked_redirect)) return std::nullopt;
  HttpFailure failure = end.cancelled ? HttpFailure::Cancelled : end.stop.value_or(HttpFailure::Transport);
  const bool announced_too_large = end.started && end.announced && *end.announced > request.max_body;
  std::string cause;
  std::string detail;
  switch (failure) {
    case HttpFailure::Cancelled: detail = "the transfer was cancelled"; break;
    case HttpFailure::TooLarge:
      detail = announced_too_large ? fmt::format("response body of {} bytes announced, larger than {} bytes",
                                                 *end.announced, request.max_body)
                                   : fmt::format("response body larger than {} bytes", request.max_body);
      break;
    case HttpFailure::LongerThanAnnounced:
      detail = fmt::format("response body longer than the {} bytes announced", end.announced.value_or(0));
      break;
    default:
      if (!end.done) {
        failure = HttpFailure::Other;
        detail = "the transfer ended without a result";
      } else {
        cause = end.cause;
        detail = end.error_text.empty() ? cause : end.error_text;
      }
      break;
  }
  std::optional<std::uint64_t> announced;
  if ((failure == HttpFailure::TooLarge && end.announced && *end.announced > request.max_body) ||
      failure == HttpFailure::LongerThanAnnounced)
    announced = end.announced;
  // Once the head is complete the error is a Body error carrying the status; before that it is a
  // Send error.
  if (end.head_complete) return HttpError(HttpPhase::Body, detail, end.status, failure, std::move(cause), announced);
  return send_error(request.url, detail, failure, std::move(cause));
}

Hop next_hop(const HttpRequest& request, const UrlParts& first, const Hop& hop, long status,
             const std::string& location) {
  if (request.redirects == RedirectPolicy::Checked && request.check_redirect)
    request.check_redirect(RedirectStep{hop.url, location, status, hop.redirects + 1});
  if (hop.redirects >= kMaxRedirects)
    throw send_error(request.url, fmt::format("too many redirects (more than {})", kMaxRedirects));
  auto parts = parse_url(location);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    throw send_error(request.url, "redirect to an unsupported URL refused");
  if (first.scheme == "https" && parts->scheme != "https")
    throw send_error(request.url, "redirect from https to http refused");
  Hop next = hop;
  next.url = location;
  next.redirects = hop.redirects + 1;
  // Origins compare scheme, host and port, so a different port on the same host leaves the origin.
  const bool leaves_origin = origin(*parts) != origin(first);
  if (leaves_origin && request.same_origin)
    throw send_error(request.url, fmt::format("redirect to another origin refused ({})", http_status_text(status)));
  if (leaves_origin) next.keep_credentials = false;
  // 301, 302 and 303 turn a method other than GET or HEAD into GET and drop the body; 307 and 308
  // keep both.
  if ((status == 301 || status == 302 || status == 303) && next.method != "GET" && next.method != "HEAD") {
    if (request.body_required && next.body)
      throw send_error(request.url, fmt::format("redirect ({}) would drop the request body; not followed",
                                                http_status_text(status)));
    next.method = "GET";
    next.body = nullptr;
  }
  // Checked after the method change, so a body already dropped by a 303 does not trigger this
  // refusal.
  if (leaves_origin && next.body && request.body_is_credential)
    throw send_error(request.url, "redirect to another origin refused: the request body carries credentials");
  return next;
}

}  // namespace http_steps

namespace {

using http_steps::Hop;
// The end of the call's time (redirects included), when it has a bound.
struct Deadline {
  bool bounded = false;
  std::chrono::steady_clock::time_point at{};
};

// While a call runs, a cancel from another thread wakes its transfer at once.
class WakerRegistration {
 public:
  WakerRegistration(HttpCancel* cancel, CURLM* multi) : cancel_(cancel) {
    // The waker only wakes curl_multi_poll; perform's loop then sees the cancel flag.
    if (cancel_) cancel_->set_waker([multi] { curl_multi_wakeup(multi); });
  }
  ~WakerRegistration() {
    if (cancel_) cancel_->set_waker({});
  }
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;

 private:
  HttpCancel* cancel_;
};

std::unique_ptr<curl_slist, SlistDeleter> header_list(const std::vector<std::string>& lines) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& line : lines) {
    // curl_slist_append returns the list's head, or null on failure, in which case `list` still
    // owns the old list and frees it.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpError(HttpPhase::Setup, "out of memory building the request headers");
    // Released before reset because next is the same list head; resetting without it would free
    // the list.
    list.release();
    list.reset(next);
  }
  return list;
}

// Sets the client's handle up for one hop: its address, method and body, headers, the
// callbacks that feed `t`, TLS verification and the time bounds (what is left of the call's).
void set_up_transfer(CURL* curl, const HttpRequest& request, const Hop& hop, Transfer& t, curl_slist* headers,
                     char* errbuf, const Deadline& deadline) {
  // reset clears every option of the previous hop.
  curl_easy_reset(curl);  // the multi handle keeps the connections for a redirect to the same server
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl never follows a redirect itself; send takes each hop so next_hop's checks run on every
  // one.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  if (request.cancel) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->data());
    // For a body with another method, e.g. PUT, the POST setup is kept and only the method name is
    // changed.
    if (hop.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (deadline.bounded) {
    // Each hop gets only what is left: with a 10000 ms timeout and 7000 ms spent, the next hop
    // gets 3000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw http_steps::send_error(request.url,
                                   fmt::format("operation timed out after {} milliseconds", request.timeout.count()),
                                   HttpFailure::Transport, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // Less than one byte a second for the whole period counts as no progress.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds: a stall_timeout of 1500 ms gives 2 s.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
  }
}

// What the hop's transfer came to, read off the handle and what the callbacks saw.
http_steps::TransferEnd transfer_end(CURL* curl, const Transfer& t, const Outcome& outcome, const char* errbuf,
                                     const HttpCancel* cancel) {
  // A transfer that never reported its end is taken as aborted.
  const CURLcode rc = outcome.done ? outcome.result : CURLE_ABORTED_BY_CALLBACK;
  http_steps::TransferEnd end;
  end.cancelled = cancel && cancel->cancelled();
  end.done = outcome.done;
  end.ok = outcome.done && outcome.result == CURLE_OK;
  end.cause = curl_easy_strerror(rc);
  end.error_text = errbuf;
  end.stop = t.stop;
  end.status = response_code(curl);
  end.location = t.location.has_value();
  end.head_complete = t.head_complete;
  end.started = t.started;
  end.announced = t.announced;
  return end;
}

// The answer that ends the call; a caller waiting for its head hears of it now if no body
// announced it.
HttpResponse final_response(CURL* curl, const HttpRequest& request, Transfer& t, const Hop& hop, long status) {
  // A HEAD answer or an empty body never reaches begin_body, so on_start is called here instead.
  if (!t.started && request.on_start) request.on_start(HttpHead{status, announced_length(curl)});
  HttpResponse response{status, std::move(t.body), hop.url, std::move(t.headers), std::chrono::seconds(0)};
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
    response.retry_after = std::chrono::seconds(retry_after);
  return response;
}

}  // namespace

// One hop after another: set up, transfer, judge how it ended, then either the final answer
// or the redirect step to the next hop.
HttpResponse HttpClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  const UrlParts first = http_steps::check_request(request);
  // Registered for the whole call and cleared by its destructor, a throw included.
  const WakerRegistration waker(request.cancel, multi);
  const Deadline deadline{request.timeout.count() > 0, std::chrono::steady_clock::now() + request.timeout};

  for (Hop hop = http_steps::first_hop(request);;) {
    Transfer t;
    t.request = &request;
    t.curl = curl;
    t.url = &hop.url;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The header list must outlive the transfer, so it lives for the loop's iteration.
    const auto headers = header_list(http_steps::header_lines(request, hop));
    set_up_transfer(curl, request, hop, t, headers.get(), errbuf, deadline);

    const Outcome outcome = perform(multi, curl, request.cancel);
    // errbuf ends with this iteration, so the handle must stop pointing into it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends with this hop
    // An exception from a request callback wins over whatever the transfer itself reported.
    if (t.thrown) std::rethrow_exception(t.thrown);

    const http_steps::TransferEnd end = transfer_end(curl, t, outcome, errbuf, request.cancel);
    if (auto failure = http_steps::transfer_failure(request, end)) throw *failure;
    if (!http_steps::leads_on(request.redirects, end.status, end.location))
      return final_response(curl, request, t, hop, end.status);
    // t.location is set here, since leads_on returned true only with a location.
    hop = http_steps::next_hop(request, first, hop, end.status, *t.location);
  }
}

}  // namespace tarnu::core
