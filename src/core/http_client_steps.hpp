#pragma once
// The steps of HttpClient::send, each a function of its own so that the client reads as their
// sequence and a test can reach each one: the request checked before anything is sent, the
// header lines of one hop, how a transfer that ended is judged, and the redirect step that
// leads to the next hop. The libcurl calls between them (setting a hop up, running it, reading
// the final answer) stay inside the client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace tarnu::core::http_steps {

inline constexpr int kMaxRedirects = 10;

// A call that failed before an answer: "error sending request for url (<url>): <detail>".
HttpError send_error(const std::string& url, const std::string& detail, HttpFailure failure = HttpFailure::Other,
                     std::string cause = {});

// Refuses a request that cannot be sent at all: cancelled already, not an http or https URL,
// a header value (the user agent's included) holding a line break or NUL. Otherwise the parts
// of its URL, the origin every redirect is judged against.
UrlParts check_request(const HttpRequest& request);

// Where one hop of a call goes and what it carries.
struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;  // the request's own (it may be a large image); null once dropped
  bool keep_credentials = true;       // false for good once a redirect left the first origin
  int redirects = 0;                  // followed before this hop
};
Hop first_hop(const HttpRequest& request);

// The request's header lines as one hop sends them, in the request's order: credentials only
// while the hop keeps them, a Content-Type only with a body, an empty value as "Name;"
// (libcurl's spelling for it), and with a body an empty "Expect:" so that libcurl does not
// wait for a 100-continue first.
std::vector<std::string> header_lines(const HttpRequest& request, const Hop& hop);

// Whether an answer is a redirect the call goes on from (`location`: the answer names one).
bool leads_on(RedirectPolicy policy, long status, bool location);

// How one hop's transfer ended, as the client saw it.
struct TransferEnd {
  bool cancelled = false;           // the call's cancel was set by then
  bool done = false;                // libcurl reported the transfer's end
  bool ok = false;                  // ... without an error
  std::string cause;                // libcurl's short text for its result
  std::string error_text;           // libcurl's own words on this failure, when it gave some
  std::optional<HttpFailure> stop;  // what made the client stop the transfer itself
  long status = 0;
  bool location = false;       // the answer names a redirect's address
  bool head_complete = false;  // a final (non-1xx) head was read whole
  bool started = false;        // the final answer's body began
  std::optional<std::uint64_t> announced;
};

// nullopt when the hop has an answer to go on with: a final one, or a redirect (under the
// Checked policy a redirect's head decides, whatever became of its body). Otherwise the error
// the call fails with: after a final head a Body error carrying the status, before it a Send
// error naming the request's URL.
std::optional<HttpError> transfer_failure(const HttpRequest& request, const TransferEnd& end);

// The hop a redirect to `location` leads to, or the HttpError that refuses it: the Checked
// policy's own check first, then at most kMaxRedirects, http or https only and never from
// https down to http, the origin kept when the request asks for it, credentials dropped once
// the origin is left, a POST turned into a body-less GET by 301/302/303 (unless its body is
// required), and a body that is a credential never repeated to another origin.
Hop next_hop(const HttpRequest& request, const UrlParts& first, const Hop& hop, long status,
             const std::string& location);

}  // namespace tarnu::core::http_steps
