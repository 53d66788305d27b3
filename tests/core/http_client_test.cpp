/*
 * Exercises HttpClient end to end against local HttpServer instances, along with the text helpers
 * it uses for status lines, path segments and UTF-8. Each test builds a server whose handler maps
 * request targets to canned replies. It sends requests built by get() and then checks two things:
 * the response or the thrown HttpError (its phase, failure, status, cause and message), and what
 * the server recorded through requests() and request_count(). Streaming tests record callback
 * traffic in a Stream, whose mutex guards data written on the transfer's thread. Redirect tests
 * cover the hop limit, the shared time-out, credential stripping, method rewriting and per-request
 * policies.
 */
#include "core/http_client.hpp"
#include "common/utf8_text.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

using testing::HttpServer;
using testing::Reply;

// Known codes get the number followed by their reason phrase. 599 has no standard phrase, so a
// fixed placeholder follows the number instead of nothing.
TEST(HttpText, StatusTextUsesTheStandardReasonPhrase) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {{200, "200 OK"},          {201, "201 Created"},
               {404, "404 Not Found"},   {500, "500 Internal Server Error"},
               {502, "502 Bad Gateway"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.code), c.text);
}

// Letters, digits and '-', '_', '.', '~' pass through, and every other byte is percent-encoded in
// uppercase hex. A segment that is exactly "." or ".." is encoded whole, so an id cannot act as a
// dot segment. '%' itself is escaped, so "%2F" becomes "%252F" and an already-encoded slash stays
// literal.
TEST(HttpText, PathSegmentEncodingKeepsTheIdInOneSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"t1", "t1"},     {"3f2c-AB_9~x.y", "3f2c-AB_9~x.y"},
               {"a/b", "a%2Fb"}, {"a b?c#d&e", "a%20b%3Fc%23d%26e"},
               {"..", "%2E%2E"}, {".", "%2E"},
               {"%2F", "%252F"}, {"\xC3\xA9", "%C3%A9"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// A truncated sequence that was valid so far ("cut\xC3", "\xE2\x82") collapses into one
// replacement. Bytes that can never be part of valid UTF-8 at that point (the surrogate form and
// the overlong lead) each get their own replacement, giving three and two.
TEST(HttpText, LossyUtf8ReplacesEachBadSequence) {
  // r is the three-byte sequence lossy_utf8 puts in place of each bad sequence.
  const std::string r = "\xEF\xBF\xBD";
  // The literals are split ("a\xFF" "b") so that a hex digit such as 'b' is not swallowed into the
  // preceding \x escape.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"plain", "plain"},
               {"\xE2\x82\xAC ok", "\xE2\x82\xAC ok"},
               {"a\xFF"
                "b",
                "a" + r + "b"},
               {"cut\xC3", "cut" + r},
               {"\xE2\x82"
                "x",
                r + "x"},
               {"\xED\xA0\x80", r + r + r},  // an encoded surrogate is not UTF-8
               {"\xC0\xAF", r + r}};         // nor is an overlong form
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

// utf8_prefix cuts at most 200 bytes but never splits a character. Here the 200th byte is the
// first half of a two-byte character, so the prefix stops after the 199 'a's. Shorter input comes
// back whole, and 200 single-byte characters are kept in full.
TEST(HttpText, Utf8PrefixEndsOnACharacterBoundary) {
  std::string text(199, 'a');
  text += "\xC3\xA9";  // bytes 200 and 201 form one character
  text += std::string(99, 'b');
  EXPECT_EQ(common::utf8_prefix(text, 200), std::string(199, 'a'));
  EXPECT_EQ(common::utf8_prefix("short", 200), "short");
  EXPECT_EQ(common::utf8_prefix(std::string(200, 'x'), 200).size(), 200u);
}

// Every request in this file starts from here: a GET with a 20-second time-out. Tests then
// override the method, headers, body, policy or time-out as needed.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(20);
  return r;
}

// "/r/N" redirects to "/r/N+1" until N reaches `last`, which answers 200.
HttpServer::Handler redirect_chain(int last) {
  // substr(3) skips "/r/", so "/r/7" gives 7. With last = 10, a chain started at /r/0 makes 11
  // requests, ten of which are redirects.
  return [last](const testing::RawRequest& req) {
    int n = std::stoi(req.target.substr(3));
    if (n >= last) return Reply::status(200, "end");
    return Reply::redirect(302, "/r/" + std::to_string(n + 1));
  };
}

// A ten-redirect chain ends at /r/10 after 11 requests. The eleven-redirect chain is refused once
// /r/10 answers with its redirect to /r/11.
TEST(HttpRedirects, FollowsTenInARowAndRefusesTheEleventh) {
  HttpServer ten(redirect_chain(10));
  HttpClient client;
  auto resp = client.send(get(ten.url() + "/r/0"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "end");
  EXPECT_EQ(ten.request_count(), 11u);

  HttpServer eleven(redirect_chain(11));
  try {
    HttpClient fresh;
    fresh.send(get(eleven.url() + "/r/0"));
    FAIL() << "an eleventh redirect was followed";
  } catch (const HttpError& e) {
    // The limit is a Send-phase HttpError whose message names it.
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    EXPECT_NE(std::string(e.what()).find("too many redirects"), std::string::npos) << e.what();
  }
  // The refusal comes before /r/11 is asked for, so this server also sees exactly 11 requests.
  EXPECT_EQ(eleven.request_count(), 11u);
}

// The call's time-out bounds the whole chain: of a server that takes 400 ms for each of three
// answers, the last never arrives within one second, though each alone would fit in it.
TEST(HttpRedirects, TheChainSharesTheCallsTimeOut) {
  // inner is a copy of the chain handler owned by the lambda, and each answer is delayed before it
  // is produced.
  HttpServer slow([inner = redirect_chain(2)](const testing::RawRequest& req) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return inner(req);
  });
  HttpRequest req = get(slow.url() + "/r/0");
  // One second covers the first two answers (800 ms) but not the third (1200 ms). A time-out
  // counted per hop would have let all three through.
  req.timeout = std::chrono::seconds(1);
  HttpClient client;
  try {
    auto resp = client.send(req);
    FAIL() << "the chain was followed to its end in " << slow.request_count() << " hops: " << resp.body;
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    // A time-out is a Transport failure, and cause() carries libcurl's short text rather than the
    // formatted message.
    EXPECT_EQ(e.failure(), HttpFailure::Transport);
    EXPECT_EQ(e.cause(), "Timeout was reached") << e.what();
  }
}

// A header whose third initializer is true is a credential. It goes to the first URL's origin, is
// stripped when a redirect leaves that origin, and is not restored when the chain comes back.
// Trace: /start (307) to /same, then 302 to other's /away, then 302 back to home's /back.
TEST(HttpRedirects, CredentialsStayWithTheirOriginEvenWhenTheChainReturns) {
  HttpServer other([](const testing::RawRequest&) { return Reply::status(200); });
  std::string back;
  HttpServer home([&](const testing::RawRequest& req) {
    if (req.target == "/start") return Reply::redirect(307, "/same");
    if (req.target == "/same") return Reply::redirect(302, other.url() + "/away");
    return Reply::status(200, "home again");
  });
  // Each handler names the other server's URL, so one of them must be set after both servers
  // exist. This swap closes the loop home, other, home.
  other.set_handler([&](const testing::RawRequest&) { return Reply::redirect(302, home.url() + "/back"); });

  HttpRequest req = get(home.url() + "/start");
  // x-plain is not marked as a credential and so travels to every hop.
  req.headers = {{"x-plain", "p"}, {"x-secret", "s3cret", true}, {"Authorization", "Bearer tok", true}};
  HttpClient client;
  auto resp = client.send(req);
  EXPECT_EQ(resp.body, "home again");

  // at_home holds /start, /same and /back in order, and index 1 is the same-origin hop after the
  // 307.
  auto at_home = home.requests();
  ASSERT_EQ(at_home.size(), 3u);
  EXPECT_EQ(at_home[1].header("x-secret"), "s3cret");  // same origin: kept
  EXPECT_EQ(at_home[1].header("authorization"), "Bearer tok");
  ASSERT_EQ(other.request_count(), 1u);
  auto away = other.requests()[0];
  // Unmarked headers do cross origins.
  EXPECT_EQ(away.header("x-plain"), "p");
  EXPECT_FALSE(away.has_header("x-secret"));
  EXPECT_FALSE(away.has_header("authorization"));
  // Once the chain has left the origin the credentials are gone for good.
  EXPECT_EQ(at_home[2].target, "/back");
  EXPECT_FALSE(at_home[2].has_header("x-secret"));
  EXPECT_FALSE(at_home[2].has_header("authorization"));
}

// The four recorded requests are /303, /after303, /307 and /after307, each pair sent by its own
// client. After the 303 the POST becomes a GET with no body. The 307 repeats the method, the body
// and the headers.
TEST(HttpRedirects, SeeOtherTurnsAPostIntoAGetWhileTemporaryRepeatsIt) {
  HttpServer server([](const testing::RawRequest& req) {
    if (req.target == "/303") return Reply::redirect(303, "/after303");
    if (req.target == "/307") return Reply::redirect(307, "/after307");
    return Reply::status(200);
  });
  for (const char* path : {"/303", "/307"}) {
    HttpRequest req = get(server.url() + path);
    req.method = "POST";
    req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"}};
    HttpClient client;
    EXPECT_EQ(client.send(req).status, 200);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  // Content-Type goes together with the body it described.
  EXPECT_FALSE(reqs[1].has_header("content-type"));
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, "payload");
  EXPECT_EQ(reqs[3].header("content-type"), "text/plain");
}

TEST(HttpRedirects, HttpsNeverFallsBackToPlainHttp) {
  testing::TempDir dir;
  // The self-signed identity is created under the temporary directory, and its certificate is
  // passed as ca_file, so TLS verification of secure succeeds.
  auto tls = testing::TlsIdentity::make_self_signed(dir.path());
  HttpServer plain([](const testing::RawRequest&) { return Reply::status(200); });
  // Passing &tls makes this server answer over TLS, and its only answer points at the plain-http
  // server.
  HttpServer secure([&](const testing::RawRequest&) { return Reply::redirect(302, plain.url() + "/"); }, &tls);
  HttpRequest req = get(secure.url() + "/");
  req.ca_file = tls.cert_file.string();
  req.headers = {{"x-secret", "s", true}};
  HttpClient client;
  try {
    client.send(req);
    FAIL() << "followed a redirect from https to http";
  } catch (const HttpError& e) {
    // The refusal happens before plain is contacted, which the counts below confirm.
    EXPECT_NE(std::string(e.what()).find("https to http"), std::string::npos) << e.what();
  }
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
}

// A body failure happens after the head was read, so the error keeps the status. /cut announces
// 100 bytes but sends 10, and /big sends 5000 bytes against a max_body of 1000. A failed connect
// has no head, so its Send-phase error has no status to report.
TEST(HttpClientErrors, BodyFailuresCarryTheStatusAndSendFailuresDoNot) {
  HttpServer server([](const testing::RawRequest& req) {
    if (req.target == "/cut")
      return Reply::raw_bytes("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nonly ten b");
    return Reply::status(200, std::string(5000, 'x'));
  });
  HttpClient client;
  try {
    client.send(get(server.url() + "/cut"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Body);
    EXPECT_EQ(e.status(), 500);
  }
  HttpRequest big = get(server.url() + "/big");
  big.max_body = 1000;
  try {
    client.send(big);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Body);
    EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
  }
  try {
    // closed_port gives a local port with nothing listening, so the connect fails. Send-phase
    // messages begin with the request URL.
    client.send(get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    EXPECT_NE(std::string(e.what()).find("error sending request for url (http://127.0.0.1:"), std::string::npos);
  }
}

// A CR LF in a value would end the header line and start a forged one. The client therefore
// rejects the request before connecting, and the server records nothing. The message names the
// header but not its value, which is marked as a credential here.
TEST(HttpClientErrors, AHeaderValueWithALineBreakIsNeverSent) {
  HttpServer server([](const testing::RawRequest&) { return Reply::status(200); });
  HttpRequest req = get(server.url() + "/");
  req.headers = {{"x-desktop-cookie", "tok\r\nx-injected: 1", true}};
  HttpClient client;
  try {
    client.send(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    EXPECT_NE(std::string(e.what()).find("invalid header value for `x-desktop-cookie`"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("tok"), std::string::npos);  // the value itself is not echoed
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// What a streamed call handed to its callbacks.
struct Stream {
  // m guards the fields below, because in the cancel test the callbacks run on the async thread
  // while the test thread reads received().
  std::mutex m;
  std::string bytes;
  std::vector<HttpHead> starts;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  // Set if the sink ever runs before on_start, which every case expects never to happen.
  bool byte_before_start = false;

  // The callbacks capture this, so the Stream must outlive every use the request makes of them.
  void attach(HttpRequest& req) {
    req.on_start = [this](const HttpHead& head) {
      std::lock_guard lk(m);
      starts.push_back(head);
    };
    req.sink = [this](std::span<const std::uint8_t> piece) {
      std::lock_guard lk(m);
      if (starts.empty()) byte_before_start = true;
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    };
    req.progress = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
      std::lock_guard lk(m);
      progress.emplace_back(received, total);
    };
  }
  // Bytes received according to the latest progress report, or 0 before the first report.
  std::uint64_t received() {
    std::lock_guard lk(m);
    return progress.empty() ? 0 : progress.back().first;
  }
};

// Builds a raw chunked reply with no Content-Length, so the head announces no length. Each line in
// head must end in CRLF. Data is cut into 65536-byte chunks with hex sizes: 2 MiB + 5 bytes gives
// 32 chunks of size 10000 (hex), then one of size 5, then the zero-size terminator.
std::string chunked_reply(const std::string& head, const std::string& data) {
  std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    std::string piece = data.substr(at, 65536);
    raw += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return raw + "0\r\n\r\n";
}

TEST(HttpStreaming, TheBodyGoesToTheSinkAsItArrivesWithProgressAgainstTheAnnouncedLength) {
  // Byte i is i*7 % 251. Its period of 251 does not divide the 64 KiB chunk size, so a lost,
  // repeated or misplaced piece changes the content compared below.
  std::string body(2 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/sized") return Reply::status(200, body, {{"X-Build", "9.0.0"}});
    if (req.target == "/unsized")
      return Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nX-Build: 9.0.0\r\n\r\n" + body);
    if (req.target == "/chunked") return Reply::raw_bytes(chunked_reply("X-Build: 9.0.0\r\n", body));
    // A redirect with a body of its own, which is nobody's download.
    if (req.target == "/moved")
      return Reply::raw_bytes("HTTP/1.1 302 Found\r\nLocation: /sized\r\nContent-Length: 14\r\n\r\nnot the body!!");
    return Reply::status(404);
  });
  // total is what the final head announces. /sized announces its Content-Length, while the
  // close-delimited and chunked bodies announce nothing. /moved lands on /sized, so it reports
  // /sized's length, and its own 14-byte body must never reach the sink under either policy.
  struct Case {
    const char* path;
    RedirectPolicy policy;
    std::optional<std::uint64_t> total;
  } cases[] = {{"/sized", RedirectPolicy::Follow, body.size()},
               {"/unsized", RedirectPolicy::Follow, std::nullopt},
               {"/chunked", RedirectPolicy::Follow, std::nullopt},
               {"/moved", RedirectPolicy::Follow, body.size()},
               {"/moved", RedirectPolicy::Checked, body.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.policy == RedirectPolicy::Checked ? " checked" : ""));
    Stream stream;
    HttpRequest req = get(server.url() + c.path);
    req.redirects = c.policy;
    stream.attach(req);
    HttpClient client;
    auto resp = client.send(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");  // nothing kept in memory
    EXPECT_TRUE(std::find(resp.headers.begin(), resp.headers.end(),
                          std::make_pair(std::string("X-Build"), std::string("9.0.0"))) != resp.headers.end());
    // EXPECT_TRUE keeps a 2 MiB mismatch out of the failure text, which shows only the size.
    EXPECT_TRUE(stream.bytes == body) << stream.bytes.size();
    // on_start fires once, for the final answer only, and the 302 head of /moved is not reported.
    ASSERT_EQ(stream.starts.size(), 1u);
    EXPECT_EQ(stream.starts[0].status, 200);
    EXPECT_EQ(stream.starts[0].content_length, c.total);
    EXPECT_FALSE(stream.byte_before_start);
    // The body came in pieces, each reported once it was taken.
    ASSERT_GT(stream.progress.size(), 1u);
    std::uint64_t last = 0;
    for (const auto& [received, total] : stream.progress) {
      // Reports rise strictly and each carries the same total as the head.
      EXPECT_GT(received, last);
      EXPECT_EQ(total, c.total);
      last = received;
    }
    EXPECT_EQ(last, body.size());
  }
}

// With max_body 4096, a 1 MiB Content-Length is refused from the head alone. The chunked body is
// cut once it passes the limit. Both fail in the Body phase with status 200, and announced() holds
// a length only when the head gave one.
TEST(HttpStreaming, SizeLimitsAndTheCallersOwnStop) {
  const std::string body(1024 * 1024, 'b');
  HttpServer server([&](const testing::RawRequest& req) {
    if (req.target == "/sized") return Reply::status(200, body);
    if (req.target == "/chunked") return Reply::raw_bytes(chunked_reply("", body));
    return Reply::status(404, "missing");
  });
  struct Case {
    const char* path;
    HttpFailure failure;
    std::optional<std::uint64_t> announced;
    std::uint64_t kept_at_most;  // what the sink may have seen before the stop
  } cases[] = {
      // Refused from its head: not one byte is taken.
      {"/sized", HttpFailure::TooLarge, body.size(), 0},
      // No length announced: stopped at the limit.
      {"/chunked", HttpFailure::TooLarge, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Stream stream;
    HttpRequest req = get(server.url() + c.path);
    req.max_body = 4096;
    stream.attach(req);
    HttpClient client;
    try {
      client.send(req);
      ADD_FAILURE() << "a body past the limit was accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.phase(), HttpPhase::Body);
      EXPECT_EQ(e.status(), 200);
      EXPECT_EQ(e.failure(), c.failure);
      EXPECT_EQ(e.announced(), c.announced);
      EXPECT_NE(std::string(e.what()).find("larger than 4096 bytes"), std::string::npos) << e.what();
    }
    EXPECT_LE(stream.bytes.size(), c.kept_at_most);
  }

  // What a callback throws stops the transfer and reaches the caller as it was thrown.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // /sized passes on_start and throws from the sink on its second piece. /missing answers 404 and
  // throws from on_start before any piece. Either way the Refused itself reaches the caller, not
  // an HttpError, and the sink is not called again after it throws.
  for (const char* path : {"/sized", "/missing"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.url() + path);
    std::size_t pieces = 0;
    req.on_start = [](const HttpHead& head) {
      if (head.status != 200) throw Refused("answered " + std::to_string(head.status));
    };
    req.sink = [&](std::span<const std::uint8_t>) {
      if (++pieces == 2) throw Refused("disk full");
    };
    HttpClient client;
    try {
      client.send(req);
      ADD_FAILURE() << "the callback's stop was ignored";
    } catch (const Refused& e) {
      EXPECT_STREQ(e.what(), std::string(path) == "/sized" ? "disk full" : "answered 404");
    }
    EXPECT_LE(pieces, 2u);
  }
}

// stall_after sends a head announcing 1,000,000 bytes, then 500,000 of them, then nothing. After
// the cancel, the same request with the same token fails in the Send phase without connecting, so
// the server counts just one request.
TEST(HttpStreaming, CancelStopsAStalledTransferAndALaterCallNeverConnects) {
  // Half of the announced body arrives, then the server sends nothing more.
  HttpServer server([](const testing::RawRequest&) {
    return Reply::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'p'));
  });
  HttpCancel cancel;
  Stream stream;
  HttpRequest req = get(server.url() + "/u");
  // Without the cancel the call would end here instead, as a timeout.
  req.timeout = std::chrono::seconds(120);
  // The token is held by pointer, so it must outlive the call, and it stays cancelled afterwards.
  req.cancel = &cancel;
  stream.attach(req);
  // send runs on another thread so this one can watch progress and cancel. req, stream and cancel
  // are captured by reference and outlive result.get().
  auto result = std::async(std::launch::async, [&] {
    HttpClient client;
    return client.send(req);
  });
  // received() takes the mutex because the progress callback writes from the async thread.
  ASSERT_TRUE(testing::wait_until([&] { return stream.received() == 500000; })) << stream.received();
  cancel.cancel();
  try {
    result.get();
    ADD_FAILURE() << "a cancelled call succeeded";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::Cancelled) << e.what();
    EXPECT_EQ(e.phase(), HttpPhase::Body);
  }
  EXPECT_TRUE(cancel.cancelled());

  HttpClient client;
  try {
    client.send(req);
    ADD_FAILURE() << "a call with a cancelled token was made";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::Cancelled);
    EXPECT_EQ(e.phase(), HttpPhase::Send);
  }
  EXPECT_EQ(server.request_count(), 1u);
}

// None returns the first answer as it is. Follow leaves a 300 unfollowed. Checked follows any 3xx
// that names an address, first calling check_redirect with from, to, the status and a count that
// starts at 1. A refused step is still recorded, because the check itself throws.
TEST(HttpRedirects, EachRequestNamesItsPolicy) {
  HttpServer server([](const testing::RawRequest& req) {
    if (req.target == "/302") return Reply::redirect(302, "/file");
    // Any 3xx that names an address counts as a redirect for a checked call.
    if (req.target == "/300") return Reply::redirect(300, "/file");
    if (req.target == "/chain") return Reply::redirect(307, "/302");
    if (req.target == "/file") return Reply::status(200, "file");
    return Reply::status(404);
  });
  struct Case {
    const char* path;
    RedirectPolicy policy;
    const char* refuse_to;  // Checked: the address the check refuses; nullptr: none
    long status;            // 0: the call fails
    std::vector<std::string> asked;
    std::vector<std::string> checked;  // "from -> to (status, count)" as the check saw them
  } cases[] = {
      {"/302", RedirectPolicy::None, nullptr, 302, {"/302"}, {}},
      {"/302", RedirectPolicy::Follow, nullptr, 200, {"/302", "/file"}, {}},
      {"/300", RedirectPolicy::Follow, nullptr, 300, {"/300"}, {}},
      {"/300", RedirectPolicy::Checked, nullptr, 200, {"/300", "/file"}, {"/300 -> /file (300, 1)"}},
      {"/chain",
       RedirectPolicy::Checked,
       nullptr,
       200,
       {"/chain", "/302", "/file"},
       {"/chain -> /302 (307, 1)", "/302 -> /file (302, 2)"}},
      // A refused step stops the call before the new address is asked.
      {"/chain",
       RedirectPolicy::Checked,
       "/file",
       0,
       {"/chain", "/302"},
       {"/chain -> /302 (307, 1)", "/302 -> /file (302, 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(static_cast<int>(c.policy)));
    // The server is shared by all cases, so each case's requests are those recorded after this
    // count.
    const auto before = server.request_count();
    std::vector<std::string> checked;
    HttpRequest req = get(server.url() + c.path);
    req.redirects = c.policy;
    const std::string base = server.url();
    req.check_redirect = [&](const RedirectStep& step) {
      auto path = [&](const std::string& url) { return url.starts_with(base) ? url.substr(base.size()) : url; };
      checked.push_back(fmt::format("{} -> {} ({}, {})", path(step.from), path(step.to), step.status, step.count));
      // The throw leaves status at 0, and the catch below identifies the refusal by its text.
      if (c.refuse_to && path(step.to) == c.refuse_to) throw std::runtime_error("refused");
    };
    HttpClient client;
    long status = 0;
    try {
      auto resp = client.send(req);
      status = resp.status;
      // An unfollowed 302 still hands its Location header to the caller.
      if (status == 302) {
        auto location = std::find_if(resp.headers.begin(), resp.headers.end(),
                                     [](const auto& h) { return h.first == "Location"; });
        ASSERT_NE(location, resp.headers.end());
        EXPECT_EQ(location->second, "/file");
      }
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(checked, c.checked);
    std::vector<std::string> asked;
    auto reqs = server.requests();
    for (auto i = before; i < reqs.size(); ++i) asked.push_back(reqs[i].target);
    EXPECT_EQ(asked, c.asked);
  }
}

// Only a 2xx answer is a success. A 3xx the call did not follow (its policy says so, or it names
// no address) is the final answer of the call, and a caller taking it as success would take a
// page that says "look elsewhere" for the thing it asked for.
TEST(HttpClientStatus, AnAnswerNotFollowedIsNoSuccessUnlessItIs2xx) {
  // The three characters after '/' give the status. A four-character target such as "/302"
  // redirects to /200, while "/300-" and "/399-" answer with a bare 3xx and no Location. 204 and
  // 304 get an empty body.
  HttpServer server([](const testing::RawRequest& req) {
    const long code = std::stol(req.target.substr(1, 3));
    // Every 3xx names an address; "/300-" ones name none.
    if (code >= 300 && code <= 399 && req.target.size() == 4) return Reply::redirect(static_cast<int>(code), "/200");
    return Reply::status(static_cast<int>(code), code == 204 || code == 304 ? "" : "body");
  });
  struct Case {
    const char* path;
    RedirectPolicy policy;
    long status;
    bool success;
  } cases[] = {
      {"/200", RedirectPolicy::Follow, 200, true},  {"/204", RedirectPolicy::Follow, 204, true},
      {"/299", RedirectPolicy::Follow, 299, true},  {"/300-", RedirectPolicy::Follow, 300, false},
      {"/300", RedirectPolicy::None, 300, false},   {"/301", RedirectPolicy::None, 301, false},
      {"/302", RedirectPolicy::None, 302, false},   {"/303", RedirectPolicy::None, 303, false},
      {"/304", RedirectPolicy::Follow, 304, false}, {"/307", RedirectPolicy::None, 307, false},
      {"/308", RedirectPolicy::None, 308, false},   {"/399-", RedirectPolicy::Follow, 399, false},
      {"/302", RedirectPolicy::Follow, 200, true},  // followed: the answer is the new address's
      {"/400", RedirectPolicy::Follow, 400, false}, {"/500", RedirectPolicy::Follow, 500, false},
  };
  // One client sends every case in turn.
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(static_cast<int>(c.policy)));
    HttpRequest req = get(server.url() + c.path);
    req.redirects = c.policy;
    auto resp = client.send(req);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(is_success(resp.status), c.success);
  }
  // Informational codes, zero, negatives and 600 are all outside 2xx.
  for (long code : {100L, 199L, 0L, -1L, 600L}) EXPECT_FALSE(is_success(code)) << code;
}

// retry_after is the wait as a duration: 120 seconds taken as given, a date turned into the time
// left until it, and zero when the header is absent.
TEST(HttpClientHeaders, RetryAfterIsReadInSecondsOrAsADate) {
  HttpServer server([](const testing::RawRequest& req) {
    if (req.target == "/seconds") return Reply::status(429, {}, {{"Retry-After", "120"}});
    if (req.target == "/date") return Reply::status(429, {}, {{"Retry-After", "Fri, 31 Dec 2100 23:59:59 GMT"}});
    return Reply::status(429);
  });
  HttpClient client;
  EXPECT_EQ(client.send(get(server.url() + "/seconds")).retry_after, std::chrono::seconds(120));
  // The bound is 50 years of 365 days.
  EXPECT_GT(client.send(get(server.url() + "/date")).retry_after, std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(client.send(get(server.url() + "/none")).retry_after, std::chrono::seconds(0));
}

}  // namespace
}  // namespace tarnu::core
