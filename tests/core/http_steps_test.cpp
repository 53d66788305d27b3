// The client's steps on their own: how a hop that ended is judged and where a redirect leads.
// Cases here are the ones a test server can hardly stage (a transfer libcurl never finished, a
// credential body met by each kind of redirect), each checked for the error the caller reads.
#include "core/http_client_steps.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnu::core::http_steps {
namespace {

const std::string kUrl = "http://api.test:8080/v1/upload";

// Follow leads on for 302 and 308 with a Location, but not for 300 or 304. Checked leads on for
// any 3xx with a Location, including 300 and 399. None never leads on. Without a Location nothing
// leads on, and a 200 never does.
TEST(HttpSteps, ARedirectLeadsOnByThePolicyOnlyWhenItNamesAnAddress) {
  struct Case {
    RedirectPolicy policy;
    long status;
    bool location;
    bool leads;
  } cases[] = {
      {RedirectPolicy::Follow, 302, true, true},    {RedirectPolicy::Follow, 308, true, true},
      {RedirectPolicy::Follow, 300, true, false},   {RedirectPolicy::Follow, 304, true, false},
      {RedirectPolicy::Follow, 302, false, false},  {RedirectPolicy::None, 302, true, false},
      {RedirectPolicy::Checked, 300, true, true},   {RedirectPolicy::Checked, 399, true, true},
      {RedirectPolicy::Checked, 302, false, false}, {RedirectPolicy::Checked, 200, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leads_on(c.policy, c.status, c.location), c.leads)
        << static_cast<int>(c.policy) << " " << c.status << " " << c.location;
}

// transfer_failure returns nothing when the hop has an answer, otherwise the HttpError the caller
// would get. If the head was complete, the error is in the Body phase and keeps the status.
// Otherwise it is a Send error with status 0 and a message prefixed by the request URL. cause()
// holds libcurl's short text for transport failures and is empty for the client's own stops.
TEST(HttpSteps, AnEndedTransferIsAnAnswerOrTheErrorTheCallerReads) {
  struct Expected {
    HttpPhase phase;
    HttpFailure failure;
    long status;
    std::string text;
    std::string cause;
    std::optional<std::uint64_t> announced;
  };
  struct Case {
    const char* name;
    RedirectPolicy policy;
    TransferEnd end;
    std::optional<Expected> error;  // nullopt: the hop has an answer
  };
  // Every Send-phase message below begins with this prefix, built from the request's URL.
  const std::string send = "error sending request for url (" + kUrl + "): ";
  // Any status of 200 or more counts as a complete head. The body counts as started only when the
  // transfer succeeded. A failed transfer carries a write-error text as its cause.
  auto ended = [](long status, bool ok) {
    TransferEnd e;
    e.done = true;
    e.ok = ok;
    e.status = status;
    e.head_complete = status >= 200;
    e.started = ok;
    if (!ok) e.cause = "Failure writing output to destination";
    return e;
  };
  // Edits a copy and returns it, so each case gets its own TransferEnd.
  auto with = [](TransferEnd e, auto change) {
    change(e);
    return e;
  };
  // A 302 with a Location whose transfer ended in a write failure is an answer under Checked,
  // which does not read a redirect's body. Under Follow the same end is a Body failure with status
  // 302. A cancel wins even over a transfer that ended well.
  const Case cases[] = {
      {"a final answer", RedirectPolicy::Follow, ended(200, true), std::nullopt},
      {"a checked redirect whose body the client did not read", RedirectPolicy::Checked,
       with(ended(302, false), [](TransferEnd& e) { e.location = true; }), std::nullopt},
      {"the same cut under Follow is a failure of the body", RedirectPolicy::Follow,
       with(ended(302, false), [](TransferEnd& e) { e.location = true; }),
       Expected{HttpPhase::Body, HttpFailure::Transport, 302, "Failure writing output to destination",
                "Failure writing output to destination", std::nullopt}},
      {"a checked redirect cut before its head was whole", RedirectPolicy::Checked,
       with(ended(302, false),
            [](TransferEnd& e) {
              // Without a whole head there is no status to keep, so the failure falls to the Send
              // phase with status 0.
              e.location = true;
              e.head_complete = false;
            }),
       Expected{HttpPhase::Send, HttpFailure::Transport, 0, send + "Failure writing output to destination",
                "Failure writing output to destination", std::nullopt}},
      {"a cancel outweighs a transfer that ended well", RedirectPolicy::Follow,
       with(ended(200, true), [](TransferEnd& e) { e.cancelled = true; }),
       Expected{HttpPhase::Body, HttpFailure::Cancelled, 200, "the transfer was cancelled", "", std::nullopt}},
      {"a cancel before any head", RedirectPolicy::Follow,
       with(TransferEnd{}, [](TransferEnd& e) { e.cancelled = true; }),
       Expected{HttpPhase::Send, HttpFailure::Cancelled, 0, send + "the transfer was cancelled", "", std::nullopt}},
      {"a body announced larger than the bound", RedirectPolicy::Follow,
       with(ended(200, false),
            [](TransferEnd& e) {
              // The message gives both the announced 100 and the bound of 10, and announced()
              // keeps 100.
              e.stop = HttpFailure::TooLarge;
              e.started = true;
              e.announced = 100;
            }),
       Expected{HttpPhase::Body, HttpFailure::TooLarge, 200,
                "response body of 100 bytes announced, larger than 10 bytes", "", 100}},
      {"a body that grew past the bound unannounced", RedirectPolicy::Follow,
       with(ended(200, false),
            [](TransferEnd& e) {
              // Nothing was announced, so the message names only the bound.
              e.stop = HttpFailure::TooLarge;
              e.started = true;
            }),
       Expected{HttpPhase::Body, HttpFailure::TooLarge, 200, "response body larger than 10 bytes", "", std::nullopt}},
      {"a body that grew past the bound although announced within it", RedirectPolicy::Follow,
       with(ended(200, false),
            [](TransferEnd& e) {
              // The announced 8 was within the bound, so the message takes the unannounced form
              // and announced() stays empty. A length is reported only when it was the reason for
              // the refusal.
              e.stop = HttpFailure::TooLarge;
              e.started = true;
              e.announced = 8;
            }),
       Expected{HttpPhase::Body, HttpFailure::TooLarge, 200, "response body larger than 10 bytes", "", std::nullopt}},
      {"a body longer than announced", RedirectPolicy::Follow,
       with(ended(200, false),
            [](TransferEnd& e) {
              // More than the 5 announced bytes arrived, and announced() keeps 5.
              e.stop = HttpFailure::LongerThanAnnounced;
              e.started = true;
              e.announced = 5;
            }),
       Expected{HttpPhase::Body, HttpFailure::LongerThanAnnounced, 200,
                "response body longer than the 5 bytes announced", "", 5}},
      {"a transfer libcurl never reported ended", RedirectPolicy::Follow, TransferEnd{},
       Expected{HttpPhase::Send, HttpFailure::Other, 0, send + "the transfer ended without a result", "",
                std::nullopt}},
      {"a refused connection in libcurl's own words", RedirectPolicy::Follow,
       with(TransferEnd{},
            [](TransferEnd& e) {
              // error_text, the detailed message, goes into what(), while cause keeps the short
              // text.
              e.done = true;
              e.cause = "Couldn't connect to server";
              e.error_text = "Failed to connect to api.test port 8080: Connection refused";
            }),
       Expected{HttpPhase::Send, HttpFailure::Transport, 0,
                send + "Failed to connect to api.test port 8080: Connection refused", "Couldn't connect to server",
                std::nullopt}},
      {"a transport failure libcurl gave no words for", RedirectPolicy::Follow,
       with(TransferEnd{},
            [](TransferEnd& e) {
              // With no error_text, what() falls back to the cause.
              e.done = true;
              e.cause = "Timeout was reached";
            }),
       Expected{HttpPhase::Send, HttpFailure::Transport, 0, send + "Timeout was reached", "Timeout was reached",
                std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = kUrl;
    // max_body 10 is the bound named by the TooLarge messages.
    request.max_body = 10;
    request.redirects = c.policy;
    const auto error = transfer_failure(request, c.end);
    ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->what() : "");
    if (!error) continue;
    EXPECT_EQ(error->phase(), c.error->phase);
    EXPECT_EQ(error->failure(), c.error->failure);
    EXPECT_EQ(error->status(), c.error->status);
    EXPECT_EQ(std::string(error->what()), c.error->text);
    EXPECT_EQ(error->cause(), c.error->cause);
    EXPECT_EQ(error->announced(), c.error->announced);
  }
}

// next_hop returns the next Hop, or throws a Send-phase HttpError whose message is the URL prefix
// plus a reason. A 302 or 303 turns a POST into a GET with no body, while 307 and 308 keep it.
// Leaving the origin (scheme, host or port) clears keep_credentials, and it stays cleared. Across
// origins, a 303 drops a credential body, but a 308 that would repeat it is refused.
TEST(HttpSteps, ARedirectStepLeadsToTheNextHopOrRefusesWithItsReason) {
  struct Request {
    std::string first = "https://api.test/v1/upload";
    std::string method = "POST";
    bool body = true;
    bool body_required = false;
    bool body_is_credential = false;
    bool same_origin = false;
  };
  struct Next {
    std::string method;
    bool body;
    bool keep_credentials;
  };
  struct Case {
    const char* name;
    Request request;
    int redirects;          // followed before
    bool keep_credentials;  // of the hop that was redirected
    long status;
    std::string location;
    std::optional<Next> next;  // nullopt: refused with `refusal`
    std::string refusal;
  };
  const std::string same = "https://api.test/v2/upload";
  const std::string other = "https://files.test/upload";
  // Both "same" and the 8443 URL share https and host api.test with the first URL, but only "same"
  // shares its origin. Going from http to https keeps the POST but drops credentials, because a
  // changed scheme is a changed origin. A required body refuses a 301 instead of becoming a GET.
  const Case cases[] = {
      {"a 307 repeats the POST as it was", {}, 0, true, 307, same, Next{"POST", true, true}, ""},
      {"a 303 turns the POST into a body-less GET", {}, 0, true, 303, same, Next{"GET", false, true}, ""},
      {"a 302 turns the POST into a body-less GET", {}, 0, true, 302, same, Next{"GET", false, true}, ""},
      {"a GET stays a GET", {.method = "GET", .body = false}, 0, true, 301, same, Next{"GET", false, true}, ""},
      {"another origin drops the credentials", {}, 0, true, 307, other, Next{"POST", true, false}, ""},
      {"another port is another origin", {}, 0, true, 307, "https://api.test:8443/v1", Next{"POST", true, false}, ""},
      {"credentials once dropped stay dropped back at the first origin",
       {},
       1,
       false,
       307,
       same,
       Next{"POST", true, false},
       ""},
      {"a 303 to another origin drops a credential body rather than repeat it",
       {.body_is_credential = true},
       0,
       true,
       303,
       other,
       Next{"GET", false, false},
       ""},
      {"a 308 would repeat a credential body to another origin",
       {.body_is_credential = true},
       0,
       true,
       308,
       other,
       std::nullopt,
       "redirect to another origin refused: the request body carries credentials"},
      {"a 308 repeats a credential body within its origin",
       {.body_is_credential = true},
       0,
       true,
       308,
       same,
       Next{"POST", true, true},
       ""},
      {"a required body is not dropped by a 301",
       {.body_required = true},
       0,
       true,
       301,
       same,
       std::nullopt,
       "redirect (301 Moved Permanently) would drop the request body; not followed"},
      {"a required body goes on through a 307",
       {.body_required = true},
       0,
       true,
       307,
       same,
       Next{"POST", true, true},
       ""},
      {"a call kept to its origin",
       {.same_origin = true},
       0,
       true,
       302,
       other,
       std::nullopt,
       "redirect to another origin refused (302 Found)"},
      {"https never steps down to http",
       {},
       0,
       true,
       302,
       "http://api.test/v1/upload",
       std::nullopt,
       "redirect from https to http refused"},
      {"http may step up to https",
       {.first = "http://api.test/v1/upload"},
       0,
       true,
       307,
       same,
       Next{"POST", true, false},
       ""},
      {"no scheme but http and https",
       {},
       0,
       true,
       302,
       "ftp://api.test/file",
       std::nullopt,
       "redirect to an unsupported URL refused"},
      {"the tenth redirect is followed", {}, kMaxRedirects - 1, true, 307, same, Next{"POST", true, true}, ""},
      {"the eleventh is not", {}, kMaxRedirects, true, 307, same, std::nullopt, "too many redirects (more than 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.request.first;
    request.method = c.request.method;
    if (c.request.body) request.body = "secret=1";
    request.body_required = c.request.body_required;
    request.body_is_credential = c.request.body_is_credential;
    request.same_origin = c.request.same_origin;
    const auto first = parse_url(request.url);
    ASSERT_TRUE(first);
    // first_hop gives the starting state, and the two fields are then overwritten to stage a hop
    // deep in a chain.
    Hop hop = first_hop(request);
    hop.redirects = c.redirects;
    hop.keep_credentials = c.keep_credentials;
    try {
      const Hop next = next_hop(request, *first, hop, c.status, c.location);
      ASSERT_TRUE(c.next) << "followed";
      EXPECT_EQ(next.url, c.location);
      EXPECT_EQ(next.method, c.next->method);
      EXPECT_EQ(next.body != nullptr, c.next->body);
      if (next.body) {
        EXPECT_EQ(next.body, &*request.body) << "the request's own body, not a copy";
      }
      EXPECT_EQ(next.keep_credentials, c.next->keep_credentials);
      // Each followed step adds one to the count.
      EXPECT_EQ(next.redirects, c.redirects + 1);
    } catch (const HttpError& e) {
      ASSERT_FALSE(c.next) << e.what();
      EXPECT_EQ(e.phase(), HttpPhase::Send);
      // The prefix carries the request's first URL, not the refused Location.
      EXPECT_EQ(std::string(e.what()), "error sending request for url (" + request.url + "): " + c.refusal);
    }
  }
}

// Under Checked, check_redirect runs before the client's own rules. from is the current hop's URL,
// to is the new Location, and count is the number this step would make: 2 already followed, so 3.
TEST(HttpSteps, TheCheckedPolicyAsksAboutEachStepBeforeAnyOtherRule) {
  HttpRequest request;
  request.url = "https://api.test/update";
  request.redirects = RedirectPolicy::Checked;
  std::optional<RedirectStep> asked;
  request.check_redirect = [&](const RedirectStep& step) {
    asked = step;
    if (step.to.starts_with("http://")) throw std::runtime_error("plain http offered");
  };
  const auto first = parse_url(request.url);
  ASSERT_TRUE(first);
  Hop hop = first_hop(request);
  // Moving the hop to another host shows that from is the hop's URL, not request.url.
  hop.url = "https://mirror.test/update";
  hop.redirects = 2;

  const Hop next = next_hop(request, *first, hop, 302, "https://cdn.test/update.bin");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->from, "https://mirror.test/update");
  EXPECT_EQ(asked->to, "https://cdn.test/update.bin");
  EXPECT_EQ(asked->status, 302);
  EXPECT_EQ(asked->count, 3);
  EXPECT_EQ(next.url, "https://cdn.test/update.bin");

  // The check's own refusal reaches the caller as it threw it, ahead of the client's.
  EXPECT_THROW(next_hop(request, *first, hop, 302, "http://cdn.test/update.bin"), std::runtime_error);
}

// A header with an empty value is written as "Name;", the form libcurl sends as an empty header. A
// request with a body adds "Expect:" to turn off the 100-continue wait. Clearing keep_credentials
// removes the marked Authorization. Removing the body removes Content-Type and the Expect line
// too.
TEST(HttpSteps, EachHopSendsTheHeadersItsStateAllows) {
  HttpRequest request;
  request.url = "https://api.test/v1/upload";
  request.method = "POST";
  request.body = "{}";
  request.headers = {{"Authorization", "Bearer t", true}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  Hop hop = first_hop(request);
  EXPECT_EQ(
      header_lines(request, hop),
      (std::vector<std::string>{"Authorization: Bearer t", "Content-Type: application/json", "X-Empty;", "Expect:"}));
  hop.keep_credentials = false;
  hop.body = nullptr;
  EXPECT_EQ(header_lines(request, hop), (std::vector<std::string>{"X-Empty;"}));
}

}  // namespace
}  // namespace tarnu::core::http_steps
