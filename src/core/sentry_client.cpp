/*
 * Turns a DSN into the envelope address and auth header, builds each event into a filtered JSON
 * envelope and posts it to the reporting service. capture prepares the event, lets before_send
 * change or drop it, filters it, then queues the envelope text. A sender thread started by the
 * constructor takes one body at a time and posts it unless a 429 answer has blocked sending.
 * send_now posts on the caller's thread and skips the queue. m_ and cv_ guard queue_, in_flight_,
 * closing_ and blocked_until_, which capture, flush, close, retire, run and post share.
 */
#include "core/sentry_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"

namespace tarnu::core::sentry {

namespace {

// The empty case is false, so a DSN whose path ends without a project id is rejected.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- DSN ----

std::optional<Dsn> parse_dsn(std::string_view text) {
  // Trace for the text after the scheme "key:x@host/sub/42/": public_key "key", host "host", path
  // "/sub/42" once the trailing slash is trimmed, project_id "42", path_prefix "/sub".
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  // Only the part before ':' is kept; anything after it never reaches the header.
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  // A '?' or '#' here means the first slash belonged to a query or fragment, not to a path.
  if (dsn.host.empty() || dsn.host.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // path always begins with '/', so rfind finds one; for "/42" it is 0 and the prefix is empty,
  // while a bare "/" leaves an empty project id that all_digits rejects.
  auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path_prefix = std::string(path.substr(0, last));
  if (!all_digits(dsn.project_id)) return std::nullopt;
  return dsn;
}

// With prefix "/sub" and project "42" the path becomes "/sub/api/42/envelope/".
std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

// ---- events ----

std::string new_event_id() {
  std::string id = common::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

void scrub_event(Event& event) {
  if (event.message) *event.message = scrub_text(*event.message);
  std::map<std::string, std::string> tags;
  for (auto& [key, value] : event.tags)
    tags[scrub_text(key)] = is_credential_name(key) ? std::string(kFilteredText) : scrub_text(value);
  event.tags = std::move(tags);
  scrub_json(event.extra);
  for (auto& crumb : event.breadcrumbs) {
    crumb.message = scrub_text(crumb.message);
    scrub_json(crumb.data);
  }
  scrub_json(event.user);
  if (event.exception) {
    event.exception->first = scrub_text(event.exception->first);
    event.exception->second = scrub_text(event.exception->second);
  }
}

nlohmann::json event_to_json(const Event& event, const Options& options) {
  // Built in insertion order, but converted to sorted json on return.
  nlohmann::ordered_json j;
  j["event_id"] = event.event_id;
  j["timestamp"] = event.timestamp;
  j["platform"] = "native";
  j["level"] = event.level;
  if (event.message) j["message"] = {{"formatted", *event.message}};
  if (!options.release.empty()) j["release"] = options.release;
  if (!options.environment.empty()) j["environment"] = options.environment;
  j["tags"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : event.tags) j["tags"][k] = v;
  // A non-object extra is sent as an empty object.
  j["extra"] = event.extra.is_object() ? nlohmann::ordered_json(event.extra) : nlohmann::ordered_json::object();
  if (event.user.is_object()) j["user"] = event.user;
  if (!event.breadcrumbs.empty()) {
    auto values = nlohmann::ordered_json::array();
    for (const auto& c : event.breadcrumbs) {
      nlohmann::ordered_json b;
      b["timestamp"] = c.timestamp;
      b["type"] = "default";
      b["category"] = c.category;
      b["level"] = c.level;
      b["message"] = c.message;
      if (c.data.is_object()) b["data"] = c.data;
      values.push_back(std::move(b));
    }
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (event.exception) {
    j["exception"] = {
        {"values", nlohmann::ordered_json::array({{{"type", event.exception->first},
                                                   {"value", event.exception->second},
                                                   {"mechanism", {{"type", "panic"}, {"handled", false}}}}})}};
  }
  j["sdk"] = {{"name", "tarnu.sentry"}, {"version", build::kVersion}};
  return nlohmann::json(j);  // keys sorted; the protocol does not care about order
}

std::string make_envelope(const Event& event, const Options& options) {
  const std::string payload =
      event_to_json(event, options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::ordered_json header{{"event_id", event.event_id}, {"sent_at", common::format_utc(common::utc_now())}};
  // length is the payload's size in bytes, excluding the newline after it.
  nlohmann::ordered_json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// ---- client ----

namespace {
std::string client_name() { return fmt::format("tarnu.sentry/{}", build::kVersion); }
}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    dsn_ = parse_dsn(options_.dsn);
    // The DSN itself is not logged: it carries the project's key.
    if (!dsn_) TLOG_WARN(log::kTelemetry, "[telemetry] error reporting disabled: the DSN is not usable");
  }
  // A missing or unusable DSN leaves no sender thread; capture and send_now then send nothing.
  if (!dsn_) return;
  url_ = dsn_->envelope_url();
  auth_ = dsn_->auth_header(client_name());
  // Set up here, not by the sender's first request: the sender may still run at exit.
  http_global_init();
  sender_ = std::thread([this] { run(); });
}

// A zero timeout checks the flush condition once, then drops whatever is still queued.
Client::~Client() { close(std::chrono::milliseconds(0)); }

Event Client::prepare(Event event) const {
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp.empty()) event.timestamp = common::format_utc(common::utc_now());
  if (!event.extra.is_object()) event.extra = nlohmann::json::object();
  return event;
}

// Returns the id only once queued; nullopt when disabled, dropped by before_send, closing or full.
std::optional<std::string> Client::capture(Event event) {
  if (!dsn_) return std::nullopt;
  event = prepare(std::move(event));
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  // Filtering follows before_send, so whatever it adds is filtered too.
  scrub_event(event);
  std::string id = event.event_id;
  std::string body = make_envelope(event, options_);
  bool full = false;
  {
    std::lock_guard lk(m_);
    if (closing_) return std::nullopt;
    // A capacity of 0 drops every event.
    full = queue_.size() >= options_.queue_capacity;
    if (!full) queue_.push_back(std::move(body));
  }
  if (full) {
    TLOG_WARN(log::kTelemetry, "[telemetry] send queue full, event {} dropped", id);
    return std::nullopt;
  }
  cv_.notify_all();
  return id;
}

// Runs on the caller's thread without before_send, closing_ or the queue, and cannot be cut short
// by abort_.
bool Client::send_now(Event event, std::chrono::milliseconds timeout) {
  if (!dsn_) return false;
  event = prepare(std::move(event));
  scrub_event(event);
  return post(make_envelope(event, options_), timeout, false);
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  // in_flight_ keeps flush waiting for the post the sender has already taken.
  return cv_.wait_for(lk, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void Client::close(std::chrono::milliseconds timeout) {
  // A disabled or already closed client returns at once; after retire the thread is still
  // joinable, so close still joins it.
  if (!sender_.joinable()) return;
  flush(timeout);
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_.cancel();
  cv_.notify_all();
  sender_.join();
}

// Stops the sender without joining it; a later close or the destructor joins.
void Client::retire() {
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_.cancel();
  cv_.notify_all();
}

void Client::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return closing_ || !queue_.empty(); });
    // closing_ is checked before the queue, so bodies still queued are never sent.
    if (closing_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    // While blocked, each body is popped and dropped without a request.
    const bool blocked = std::chrono::steady_clock::now() < blocked_until_;
    // The lock is released during the post so capture can keep queueing; in_flight_ stands for the
    // body meanwhile.
    lk.unlock();
    if (!blocked) post(body, options_.http_timeout, true);
    lk.lock();
    in_flight_ = false;
    cv_.notify_all();
  }
}

bool Client::post(const std::string& body, std::chrono::milliseconds timeout, bool abortable) {
  HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  req.body = body;
  req.user_agent = client_name();
  // Zero or negative timeouts become 1 ms.
  req.timeout = std::chrono::milliseconds(std::max<std::int64_t>(1, timeout.count()));
  // The service answers as it is, redirects included; its answer's body is of no use.
  req.redirects = RedirectPolicy::None;
  req.sink = [](std::span<const std::uint8_t>) {};
  // The body is discarded, so no size limit applies.
  req.max_body = std::numeric_limits<std::uint64_t>::max();
  // A closing client cuts a slow transfer short instead of holding up the exit.
  if (abortable) req.cancel = &abort_;

  long status = 0;
  std::string failure;
  try {
    HttpClient client;
    auto response = client.send(req);
    status = response.status;
    if (status == 429) {
      long long retry_after = response.retry_after.count();
      // A 429 without a usable Retry-After blocks for 60 s; any wait is capped at an hour.
      if (retry_after <= 0) retry_after = 60;
      // try_lock: on the crash path the lock may be held by the thread that failed.
      std::unique_lock lk(m_, std::try_to_lock);
      if (lk.owns_lock())
        blocked_until_ = std::chrono::steady_clock::now() +
                         std::chrono::seconds(std::min<long long>(retry_after, 3600));
    }
  } catch (const HttpError& e) {
    failure = e.cause().empty() ? e.what() : e.cause();
  }
  // A cancelled post logs nothing, whatever its outcome.
  if (abort_.cancelled()) {
    // Closing: the process may be past the point where logging is safe.
  } else if (!failure.empty()) TLOG_WARN(log::kTelemetry, "[telemetry] event delivery failed: {}", failure);
  else if (status >= 300) TLOG_WARN(log::kTelemetry, "[telemetry] event delivery refused with HTTP status {}", status);
  // Success means no HTTP error and a 2xx status; a redirect counts as failure.
  return failure.empty() && status >= 200 && status < 300;
}

}  // namespace tarnu::core::sentry
