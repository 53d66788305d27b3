#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace tarnu::backend {
namespace {

using testing::HttpServer;
using testing::Reply;

TEST(HttpText, StatusTextUsesTheStandardReasonPhrase) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {201, "201 Created"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {502, "502 Bad Gateway"},
               {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

TEST(HttpText, PathSegmentEncodingKeepsTheIdInOneSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"t1", "t1"},
               {"3f2c-AB_9~x.y", "3f2c-AB_9~x.y"},
               {"a/b", "a%2Fb"},
               {"a b?c#d&e", "a%20b%3Fc%23d%26e"},
               {"..", "%2E%2E"},
               {".", "%2E"},
               {"%2F", "%252F"},
               {"\xC3\xA9", "%C3%A9"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(HttpText, LossyUtf8ReplacesEachBadSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"plain", "plain"},
               {"\xE2\x82\xAC ok", "\xE2\x82\xAC ok"},
               {"a\xFF" "b", "a" + r + "b"},
               {"cut\xC3", "cut" + r},
               {"\xE2\x82" "x", r + "x"},
               {"\xED\xA0\x80", r + r + r},  // an encoded surrogate is not UTF-8
               {"\xC0\xAF", r + r}};          // nor is an overlong form
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(HttpText, Utf8PrefixEndsOnACharacterBoundary) {
  std::string text(199, 'a');
  text += "\xC3\xA9";  // bytes 200 and 201 form one character
  text += std::string(99, 'b');
  EXPECT_EQ(utf8_prefix(text, 200), std::string(199, 'a'));
  EXPECT_EQ(utf8_prefix("short", 200), "short");
  EXPECT_EQ(utf8_prefix(std::string(200, 'x'), 200).size(), 200u);
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(20);
  return r;
}

// "/r/N" redirects to "/r/N+1" until N reaches `last`, which answers 200.
HttpServer::Handler redirect_chain(int last) {
  return [last](const testing::RawRequest& req) {
    int n = std::stoi(req.target.substr(3));
    if (n >= last) return Reply::status(200, "end");
    return Reply::redirect(302, "/r/" + std::to_string(n + 1));
  };
}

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
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    EXPECT_NE(std::string(e.what()).find("too many redirects"), std::string::npos) << e.what();
  }
  EXPECT_EQ(eleven.request_count(), 11u);
}

TEST(HttpRedirects, CredentialsStayWithTheirOriginEvenWhenTheChainReturns) {
  HttpServer other([](const testing::RawRequest&) { return Reply::status(200); });
  std::string back;
  HttpServer home([&](const testing::RawRequest& req) {
    if (req.target == "/start") return Reply::redirect(307, "/same");
    if (req.target == "/same") return Reply::redirect(302, other.url() + "/away");
    return Reply::status(200, "home again");
  });
  other.set_handler([&](const testing::RawRequest&) { return Reply::redirect(302, home.url() + "/back"); });

  HttpRequest req = get(home.url() + "/start");
  req.headers = {{"x-plain", "p"}, {"x-secret", "s3cret", true}, {"Authorization", "Bearer tok", true}};
  HttpClient client;
  auto resp = client.send(req);
  EXPECT_EQ(resp.body, "home again");

  auto at_home = home.requests();
  ASSERT_EQ(at_home.size(), 3u);
  EXPECT_EQ(at_home[1].header("x-secret"), "s3cret");  // same origin: kept
  EXPECT_EQ(at_home[1].header("authorization"), "Bearer tok");
  ASSERT_EQ(other.request_count(), 1u);
  auto away = other.requests()[0];
  EXPECT_EQ(away.header("x-plain"), "p");
  EXPECT_FALSE(away.has_header("x-secret"));
  EXPECT_FALSE(away.has_header("authorization"));
  // Once the chain has left the origin the credentials are gone for good.
  EXPECT_EQ(at_home[2].target, "/back");
  EXPECT_FALSE(at_home[2].has_header("x-secret"));
  EXPECT_FALSE(at_home[2].has_header("authorization"));
}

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
  EXPECT_FALSE(reqs[1].has_header("content-type"));
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, "payload");
  EXPECT_EQ(reqs[3].header("content-type"), "text/plain");
}

TEST(HttpRedirects, HttpsNeverFallsBackToPlainHttp) {
  testing::TempDir dir;
  auto tls = testing::TlsIdentity::make_self_signed(dir.path());
  HttpServer plain([](const testing::RawRequest&) { return Reply::status(200); });
  HttpServer secure([&](const testing::RawRequest&) { return Reply::redirect(302, plain.url() + "/"); }, &tls);
  HttpRequest req = get(secure.url() + "/");
  req.ca_file = tls.cert_file.string();
  req.headers = {{"x-secret", "s", true}};
  HttpClient client;
  try {
    client.send(req);
    FAIL() << "followed a redirect from https to http";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("https to http"), std::string::npos) << e.what();
  }
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClientErrors, BodyFailuresCarryTheStatusAndSendFailuresDoNot) {
  HttpServer server([](const testing::RawRequest& req) {
    if (req.target == "/cut") return Reply::raw_bytes("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nonly ten b");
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
    client.send(get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.phase(), HttpPhase::Send);
    EXPECT_NE(std::string(e.what()).find("error sending request for url (http://127.0.0.1:"), std::string::npos);
  }
}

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

}  // namespace
}  // namespace tarnu::backend
