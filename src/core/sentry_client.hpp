#pragma once
// A small client for the Sentry error-reporting protocol: DSN parsing, events with
// breadcrumbs, user, tags and extra data, envelopes POSTed with the backend's HTTP client from
// one sender thread with a bounded queue, so that the caller of capture() never waits for the network.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"

namespace tarnu::core::sentry {

// The parts of a DSN "scheme://public_key[:secret]@host[:port][/prefix]/project_id".
struct Dsn {
  std::string scheme;       // "http" or "https"
  std::string public_key;   // sent in the auth header
  std::string host;         // with the port when one was given
  std::string path_prefix;  // "" or "/prefix" (no trailing slash)
  std::string project_id;   // decimal digits

  // scheme://host/prefix/api/<project>/envelope/
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<public key>"
  std::string auth_header(std::string_view client) const;
};

// nullopt when the text is not a usable DSN. A secret key in the DSN is accepted and dropped:
// current servers do not need it and it must never travel with events.
std::optional<Dsn> parse_dsn(std::string_view text);

// "debug", "info", "warning", "error" or "fatal".
using Level = std::string;

struct Breadcrumb {
  std::string category;
  Level level = "info";
  std::string message;
  nlohmann::json data;    // object, or null for none
  std::string timestamp;  // RFC 3339
};

struct Event {
  std::string event_id;   // 32 lower-case hex digits; filled by capture() when empty
  std::string timestamp;  // filled by capture() when empty
  Level level = "error";
  std::optional<std::string> message;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  // The protocol's user object with only the keys present, or null for none.
  nlohmann::json user;
  std::vector<Breadcrumb> breadcrumbs;
  // A crash: the exception's type and text, reported as not handled.
  std::optional<std::pair<std::string, std::string>> exception;
};

struct Options {
  std::string dsn;  // empty or unusable: nothing is sent, everything else works
  std::string release;
  std::string environment;
  // Runs on the capturing thread before the event is queued; nullopt drops the event.
  std::function<std::optional<Event>(Event)> before_send;
  std::size_t queue_capacity = 100;
  std::chrono::milliseconds http_timeout{10000};
};

// The whole event as the protocol's JSON (release, environment, platform and SDK added).
nlohmann::json event_to_json(const Event& event, const Options& options);
// One envelope holding one event item.
std::string make_envelope(const Event& event, const Options& options);
// Filters the message, exception, tags (a tag named as a credential loses its value), extra,
// breadcrumbs and user with the program's one filter (core/secret_filter.hpp).
void scrub_event(Event& event);

class Client {
 public:
  explicit Client(Options options);
  ~Client();  // closes with no wait
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const { return dsn_.has_value(); }
  const Options& options() const { return options_; }

  // Fills id and timestamp, runs the before-send hook, and queues the envelope. Never blocks
  // on the network; when the queue is full the event is dropped. Returns the event id, or
  // nullopt when nothing was queued.
  std::optional<std::string> capture(Event event);
  // Sends at once on the calling thread, bypassing the queue (the crash path: the sender
  // thread may be the one that failed). Returns whether the server accepted it.
  bool send_now(Event event, std::chrono::milliseconds timeout);
  // Waits until the queue is empty and nothing is in flight, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Stops the sender thread after at most `timeout` of flushing; later captures are dropped.
  void close(std::chrono::milliseconds timeout);
  // Like close(0) but without waiting for the sender thread, which ends on its own (a
  // transfer in flight is cut short). For a client that stays allocated until the process ends.
  void retire();

 private:
  Event prepare(Event event) const;
  void run();
  bool post(const std::string& body, std::chrono::milliseconds timeout, bool abortable);

  Options options_;
  std::optional<Dsn> dsn_;
  std::string url_;
  std::string auth_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  // Set from a 429 answer: envelopes taken from the queue before then are dropped.
  std::chrono::steady_clock::time_point blocked_until_{};
  bool closing_ = false;
  HttpCancel abort_;
  std::thread sender_;
};

// A new event id: 32 lower-case hex digits.
std::string new_event_id();

}  // namespace tarnu::core::sentry
