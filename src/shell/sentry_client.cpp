#include "shell/sentry_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <regex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "build_config.hpp"
#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "shell/logging.hpp"

namespace tarnu::sentry {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_secret_key(std::string_view key) {
  static constexpr std::string_view kWords[] = {"token",  "password",   "passwd",  "secret",     "authorization",
                                                "cookie", "api_key",    "apikey",  "api-key",    "credential",
                                                "private_key", "privatekey"};
  const std::string k = lower(key);
  for (auto w : kWords)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

constexpr const char* kFiltered = "[Filtered]";

void scrub_json(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key())) it.value() = kFiltered;
      else scrub_json(it.value());
    }
  } else if (value.is_array()) {
    for (auto& v : value) scrub_json(v);
  } else if (value.is_string()) {
    value = scrub_text(value.get<std::string>());
  }
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

int abort_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// ---- DSN ----

std::optional<Dsn> parse_dsn(std::string_view text) {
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
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  if (dsn.host.empty() || dsn.host.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path_prefix = std::string(path.substr(0, last));
  if (!all_digits(dsn.project_id)) return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

// ---- events ----

std::string new_event_id() {
  std::string id = new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::string scrub_text(std::string_view text) {
  // Bearer credentials and JSON web tokens, wherever a message happens to quote them.
  static const std::regex bearer(R"((bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", std::regex::icase);
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)");
  std::string s(text);
  if (s.find("eyJ") == std::string::npos && lower(s).find("bearer") == std::string::npos &&
      lower(s).find("basic") == std::string::npos)
    return s;
  s = std::regex_replace(s, bearer, "$1 [Filtered]");
  s = std::regex_replace(s, jwt, kFiltered);
  return s;
}

void scrub_event(Event& event) {
  if (event.message) *event.message = scrub_text(*event.message);
  for (auto& [key, value] : event.tags) value = is_secret_key(key) ? kFiltered : scrub_text(value);
  scrub_json(event.extra);
  for (auto& crumb : event.breadcrumbs) {
    crumb.message = scrub_text(crumb.message);
    scrub_json(crumb.data);
  }
  if (event.exception) event.exception->second = scrub_text(event.exception->second);
}

nlohmann::json event_to_json(const Event& event, const Options& options) {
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
    j["exception"] = {{"values", nlohmann::ordered_json::array({{{"type", event.exception->first},
                                                                  {"value", event.exception->second},
                                                                  {"mechanism", {{"type", "panic"}, {"handled", false}}}}})}};
  }
  j["sdk"] = {{"name", "tarnu.sentry"}, {"version", build::kVersion}};
  return nlohmann::json(j);  // keys sorted; the protocol does not care about order
}

std::string make_envelope(const Event& event, const Options& options) {
  const std::string payload = event_to_json(event, options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::ordered_json header{{"event_id", event.event_id}, {"sent_at", format_utc(utc_now())}};
  nlohmann::ordered_json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// ---- client ----

namespace {
std::string client_name() { return fmt::format("tarnu.sentry/{}", build::kVersion); }
std::atomic<bool> g_never_abort{false};
}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    dsn_ = parse_dsn(options_.dsn);
    // The DSN itself is not logged: it carries the project's key.
    if (!dsn_) TLOG_WARN(log::kTelemetry, "[telemetry] error reporting disabled: the DSN is not usable");
  }
  if (!dsn_) return;
  ensure_curl_global();
  url_ = dsn_->envelope_url();
  auth_ = "X-Sentry-Auth: " + dsn_->auth_header(client_name());
  sender_ = std::thread([this] { run(); });
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

Event Client::prepare(Event event) const {
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp.empty()) event.timestamp = format_utc(utc_now());
  if (!event.extra.is_object()) event.extra = nlohmann::json::object();
  return event;
}

std::optional<std::string> Client::capture(Event event) {
  if (!dsn_) return std::nullopt;
  event = prepare(std::move(event));
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  scrub_event(event);
  std::string id = event.event_id;
  std::string body = make_envelope(event, options_);
  bool full = false;
  {
    std::lock_guard lk(m_);
    if (closing_) return std::nullopt;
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

bool Client::send_now(Event event, std::chrono::milliseconds timeout) {
  if (!dsn_) return false;
  event = prepare(std::move(event));
  scrub_event(event);
  return post(make_envelope(event, options_), timeout, false);
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void Client::close(std::chrono::milliseconds timeout) {
  if (!sender_.joinable()) return;
  flush(timeout);
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_ = true;
  cv_.notify_all();
  sender_.join();
}

void Client::retire() {
  {
    std::lock_guard lk(m_);
    closing_ = true;
    queue_.clear();
  }
  abort_ = true;
  cv_.notify_all();
}

void Client::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    const bool blocked = std::chrono::steady_clock::now() < blocked_until_;
    lk.unlock();
    if (!blocked) post(body, options_.http_timeout, true);
    lk.lock();
    in_flight_ = false;
    cv_.notify_all();
  }
}

bool Client::post(const std::string& body, std::chrono::milliseconds timeout, bool abortable) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, client_name().c_str());
  // A closing client cuts a slow transfer short instead of holding up the exit.
  std::atomic<bool>* flag = abortable ? &abort_ : &g_never_abort;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_check);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, flag);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && status == 429) {
    curl_off_t retry_after = 0;
    curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after);
    if (retry_after <= 0) retry_after = 60;
    // try_lock: on the crash path the lock may be held by the thread that failed.
    std::unique_lock lk(m_, std::try_to_lock);
    if (lk.owns_lock()) blocked_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<curl_off_t>(retry_after, 3600));
  }
  if (abort_) {
    // Closing: the process may be past the point where logging is safe.
  } else if (rc != CURLE_OK)
    TLOG_WARN(log::kTelemetry, "[telemetry] event delivery failed: {}", curl_easy_strerror(rc));
  else if (status >= 300)
    TLOG_WARN(log::kTelemetry, "[telemetry] event delivery refused with HTTP status {}", status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace tarnu::sentry
