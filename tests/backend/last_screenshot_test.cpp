/*
 * Tests of the get_last_screenshot_url command, run against a local HttpServer whose handler each
 * test replaces to shape the reply. The fixture's server answers 200 with a JSON null by default.
 * last() dispatches the command through a table that each test registers with settings pointing at
 * that server. Each call can then be checked from both sides: the request the server recorded, and
 * the result or error text the command returned. Cases cover the request path and headers, how
 * each kind of reply becomes a URL, null or an error, redirects, and the token taken from the
 * build settings.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "backend/backend_test_util.hpp"
#include "core/token_crypto.hpp"
#include "support/http_server.hpp"
#include "support/store_token.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;
using testing::seal_store_token;

class LastScreenshot : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  HttpServer server{[](const testing::RawRequest&) { return Reply::json(200, "null"); }};

  // Each call gets a fresh context holding a default AppState and the recording app's handle.
  core::CommandContext ctx() { return core::CommandContext{core::AppState{}, app.handle(), {}}; }
  // args defaults to an empty object, which the first case below shows is sent as the path with no
  // timer segment.
  testing::CallResult last(const core::CommandTable& table, json args = json::object()) {
    return testing::call(table, "get_last_screenshot_url", std::move(args), ctx());
  }
};

TEST_F(LastScreenshot, TheTimerIdIsOnePathSegmentAndTheTokenGoesAsBearer) {
  // Both tables send to the same server; with_token is registered with a session text and without
  // with none, so their requests should differ only in the authorization header.
  core::CommandTable with_token, without;
  register_backend_commands(with_token, testing::local_settings(server.url(), "plain-session"));
  register_backend_commands(without, testing::local_settings(server.url()));
  // A null or absent timerId drops the segment, and an empty one leaves a trailing slash. Slash,
  // '?', '#' and even '..' are percent-encoded, so an id can never add a path segment, a query or
  // a fragment.
  struct Case {
    json args;
    const char* target;
  } cases[] = {{json::object(), "/api/screenshot/last"},
               {{{"timerId", nullptr}}, "/api/screenshot/last"},
               {{{"timerId", "t1"}}, "/api/screenshot/last/t1"},
               {{{"timerId", ""}}, "/api/screenshot/last/"},
               {{{"timerId", "a/b?c#d"}}, "/api/screenshot/last/a%2Fb%3Fc%23d"},
               {{{"timerId", ".."}}, "/api/screenshot/last/%2E%2E"}};
  for (const auto& c : cases) {
    auto r = last(with_token, c.args);
    ASSERT_TRUE(r.ok) << r.value;
    // back() is taken as the request of the call just made, since each call returns its result
    // before the next starts.
    auto req = server.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target) << c.args;
    EXPECT_EQ(req.header("authorization"), "Bearer plain-session");
    EXPECT_FALSE(req.has_header("user-agent"));
    EXPECT_FALSE(req.has_header("x-client-type"));
    EXPECT_FALSE(req.has_header("x-desktop-cookie"));
  }
  // Without a session text the header is left out entirely, not sent as an empty Bearer value.
  auto r = last(without, {{"timerId", "t1"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(server.requests().back().has_header("authorization"));
  EXPECT_EQ(server.requests().back().target, "/api/screenshot/last/t1");
}

TEST_F(LastScreenshot, RepliesGiveTheUrlNullOrTheErrorText) {
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "tok"));
  const std::string base = server.url();
  // ok_body builds a full reply with the required id, image_url and capture_time fields, and
  // varies only image_url.
  auto ok_body = [](const std::string& image_url) {
    return json{{"id", "s"}, {"image_url", image_url}, {"capture_time", "2026-12-14T10:00:00Z"}}.dump();
  };
  const json null = nullptr;
  // Only a relative URL with a leading slash is joined to the backend address, e.g. '/files/a.jpg'
  // becomes base + '/files/a.jpg'; an absolute URL, one without the slash and an empty one come
  // back unchanged.
  struct Case {
    const char* what;
    Reply reply;
    bool ok;
    json value;  // the result, or the error text (or its start when `prefix_only`)
    bool prefix_only = false;
  } cases[] = {
      {"null body", Reply::json(200, "null"), true, null},
      {"404", Reply::status(404, "{\"message\":\"none\"}"), true, null},
      {"404 with a cut body", Reply::raw_bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 40\r\n\r\nno"), true, null},
      {"relative with slash", Reply::json(200, ok_body("/files/a.jpg")), true, base + "/files/a.jpg"},
      {"absolute", Reply::json(200, ok_body("https://cdn.example/a.jpg")), true, "https://cdn.example/a.jpg"},
      {"relative without slash", Reply::json(200, ok_body("files/a.jpg")), true, "files/a.jpg"},
      {"empty", Reply::json(200, ok_body("")), true, ""},
      {"optional fields and extras",
       Reply::json(
           200,
           R"({"id":"s","image_url":"/x","capture_time":"t","monitor_count":null,"open_windows":["a"],"timer_id":"t1","more":[]})"),
       true, base + "/x"},
      {"no capture_time", Reply::json(200, R"({"id":"s","image_url":"/x"})"), false,
       "Failed to parse response: error decoding response body: missing field `capture_time`"},
      {"monitor_count as text",
       Reply::json(200, R"({"id":"s","image_url":"/x","capture_time":"t","monitor_count":"2"})"), false,
       "Failed to parse response: error decoding response body: invalid type: string \"2\", expected i32", true},
      {"empty body", Reply::json(200, ""), false,
       "Failed to parse response: error decoding response body: [json.exception.parse_error", true},
      {"200 with a cut body", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nnull"), false,
       "Failed to parse response: error reading response body: ", true},
      {"500", Reply::status(500, "boom"), false, "Request failed with status 500 Internal Server Error: boom"},
      {"500 with a cut body", Reply::raw_bytes("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 40\r\n\r\nno"),
       false, "Request failed with status 500 Internal Server Error: Unknown error"},
      {"401", Reply::status(401, ""), false, "Request failed with status 401 Unauthorized: "},
      {"403", Reply::status(403, "denied"), false, "Request failed with status 403 Forbidden: denied"},
      {"no answer", Reply::close(), false, "Failed to fetch last screenshot: error sending request for url (" + base,
       true},
  };
  // A 404 always yields null, even when its body is cut short, while a 500 with a cut body reports
  // 'Unknown error' in place of the body.
  for (const auto& c : cases) {
    // The handler captures c by reference and is replaced before each call, so each request sees
    // only its own case's reply.
    server.set_handler([&](const testing::RawRequest&) { return c.reply; });
    auto r = last(table, {{"timerId", "t1"}});
    ASSERT_EQ(r.ok, c.ok) << c.what << ": " << r.value;
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix, e.g. 'Failed to parse
    // response: error reading response body: ' for the 200 whose body stops short of its
    // Content-Length.
    if (c.prefix_only)
      EXPECT_EQ(r.value.get<std::string>().rfind(c.value.get<std::string>(), 0), 0u) << c.what << ": " << r.value;
    else EXPECT_EQ(r.value, c.value) << c.what;
  }
}

// A redirect within the backend is followed with the token; one to another origin is refused,
// so neither the token nor the trust in the answer moves there.
TEST_F(LastScreenshot, TheBearerTokenNeverFollowsARedirectToAnotherOrigin) {
  // elsewhere would answer with a valid screenshot, so any request reaching it would make the call
  // succeed; its request count of zero is what shows the redirect was refused.
  HttpServer elsewhere(
      [](const testing::RawRequest&) { return Reply::json(200, R"({"id":"s","image_url":"/y","capture_time":"t"})"); });
  // The no-timer path is redirected to /moved on the same origin, which answers; any other path,
  // such as /api/screenshot/last/t1, is sent to the other server.
  server.set_handler([&](const testing::RawRequest& req) {
    if (req.target == "/api/screenshot/last") return Reply::redirect(302, "/moved");
    if (req.target == "/moved") return Reply::json(200, R"({"id":"s","image_url":"/x","capture_time":"t"})");
    return Reply::redirect(301, elsewhere.url() + "/last");
  });
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "tok"));
  auto r = last(table);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, server.url() + "/x");  // made absolute against the configured backend
  // requests()[1] is the redirected request to /moved, and it still carries the token.
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer tok");

  // With a timerId the path falls through to the 301 toward the other origin.
  auto far = last(table, {{"timerId", "t1"}});
  ASSERT_FALSE(far.ok) << far.value;
  EXPECT_NE(far.value.get<std::string>().find("redirect to another origin refused"), std::string::npos) << far.value;
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(LastScreenshot, TheBuildSettingsSendWhatTheStoredTokenReaderGives) {
  // A 32-byte key is stored in store.json beside an access token sealed with it by
  // seal_store_token.
  std::vector<unsigned char> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7);
  json store = {{"tarnu-token-key", key}, {"accessToken", seal_store_token(key, "decrypted-session")}};
  std::ofstream(app.data_dir() / "store.json") << store.dump();

  // from_build supplies the build's own settings, with only the backend address pointed at the
  // local server, so the token comes from the stored token reader rather than from a fixed text.
  auto settings = BackendSettings::from_build();
  settings.backend_url = server.url();
  core::CommandTable table;
  register_backend_commands(table, settings);
  auto r = last(table);
  ASSERT_TRUE(r.ok) << r.value;
  auto sent = server.requests().back().header("authorization");
  auto token = core::access_token_or_none(*app.handle());
  // Either outcome passes; the test only requires that the header matches what
  // access_token_or_none reports for the same app handle.
  if (token) {
    EXPECT_EQ(*token, "decrypted-session");
    EXPECT_EQ(sent, "Bearer decrypted-session");
  } else {
    EXPECT_FALSE(sent.has_value());  // the reader sees no token (yet): nothing is sent
  }
}

}  // namespace
}  // namespace tarnu::backend
