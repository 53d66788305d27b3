/*
 * Tests of the native_sign_in command, which posts a login mutation to the backend's graphql
 * endpoint and turns the reply into a token and user, or into an error text. The fixture points
 * the commands at a local HttpServer that answers 500 until a test installs its own handler, and
 * sign_in() dispatches the command with a default email and password. Beyond the mapping of
 * replies, the tests check what reaches the log and the error texts. Bodies that are not JSON are
 * described by status and size, the password is filtered from log lines while it is sent, the
 * token is never logged, and redirects to another origin are refused.
 */
#include <gtest/gtest.h>

#include "backend/backend_test_util.hpp"
#include "backend/sign_in.hpp"
#include "core/logging.hpp"
#include "support/http_server.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;

class SignIn : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  HttpServer server{[](const testing::RawRequest&) { return Reply::status(500); }};
  core::CommandTable table;

  void SetUp() override { register_backend_commands(table, testing::local_settings(server.url())); }
  core::CommandContext ctx() { return core::CommandContext{core::AppState{}, app.handle(), {}}; }
  // The default arguments are a complete, valid pair, so a test passes its own only to vary them.
  testing::CallResult sign_in(json args = {{"email", "a@b.c"}, {"password", "pw"}}) {
    return testing::call(table, "native_sign_in", std::move(args), ctx());
  }
};

TEST_F(SignIn, PostsTheLoginMutationWithTheArgumentsUntouched) {
  core::CommandTable trailing;
  // Trailing slashes on the base still give exactly one before "graphql".
  register_backend_commands(trailing, testing::local_settings(server.url() + "///"));
  server.set_handler([](const testing::RawRequest&) {
    return Reply::json(200, R"({"data":{"login":{"setCookieHeader":"tok","user":null}}})");
  });
  // The email keeps its surrounding spaces and the password a quote and an accented letter, to
  // show that neither is trimmed or changed before it is sent.
  auto r = testing::call(trailing, "native_sign_in", {{"email", "  a@b.c "}, {"password", "p\"w\u00e9"}}, ctx());
  ASSERT_TRUE(r.ok) << r.value;

  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/graphql");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.has_header("user-agent"));
  EXPECT_FALSE(req.has_header("x-desktop-cookie"));
  EXPECT_EQ(req.body, std::string(R"({"query":")") + kLoginQuery +
                          R"(","variables":{"input":{"email":"  a@b.c ","password":"p\"wé"}}})");
}

TEST_F(SignIn, RepliesMapToTheResultOrTheRightErrorText) {
  const std::string user = R"({"id":"u1","email":"a@b.c","name":"A","emailVerified":true,"activeOrganizationId":"o1"})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    // Any error carrying a text message wins, even beside a token. An errors value that is empty
    // or not an array is ignored. An error without a string message, or a 401 without one, gives
    // 'Sign in failed'. A token that is missing, empty, null or not a string, or a login that is
    // not an object, gives 'No session token returned from server'.
    std::string text;  // the error, or the token
  } cases[] = {
      {"token and user", 200, R"({"data":{"login":{"setCookieHeader":"tok-1","user":)" + user + "}}}", true, "tok-1"},
      {"no user", 200, R"({"data":{"login":{"setCookieHeader":"tok-2"}}})", true, "tok-2"},
      {"empty errors", 200, R"({"errors":[],"data":{"login":{"setCookieHeader":"tok-3"}}})", true, "tok-3"},
      {"errors not an array", 200, R"({"errors":"x","data":{"login":{"setCookieHeader":"tok-4"}}})", true, "tok-4"},
      {"error beside a token", 200,
       R"({"errors":[{"message":"Invalid credentials"}],"data":{"login":{"setCookieHeader":"tok"}}})", false,
       "Invalid credentials"},
      {"error without text", 200, R"({"errors":[{"code":1}],"data":{"login":{"setCookieHeader":"tok"}}})", false,
       "Sign in failed"},
      {"401 without errors", 401, "{}", false, "Sign in failed"},
      {"401 with numeric message", 401, R"({"errors":[{"message":5}]})", false, "Sign in failed"},
      {"401 with message", 401, R"({"errors":[{"message":"Locked out"}]})", false, "Locked out"},
      {"empty token", 200, R"({"data":{"login":{"setCookieHeader":""}}})", false,
       "No session token returned from server"},
      {"null token", 200, R"({"data":{"login":{"setCookieHeader":null}}})", false,
       "No session token returned from server"},
      {"numeric token", 200, R"({"data":{"login":{"setCookieHeader":5}}})", false,
       "No session token returned from server"},
      {"login not an object", 200, R"({"data":{"login":[1]}})", false, "No session token returned from server"},
      {"JSON null", 200, "null", false, "No session token returned from server"},
  };
  for (const auto& c : cases) {
    // The handler captures c by reference and is replaced before each call, so each request gets
    // only its own case's status and body.
    server.set_handler([&](const testing::RawRequest&) { return Reply::json(c.status, c.body); });
    auto r = sign_in();
    ASSERT_EQ(r.ok, c.ok) << c.what << ": " << r.value;
    if (!c.ok) {
      EXPECT_EQ(r.value, c.text) << c.what;
      continue;
    }
    // The same cookie text is returned under both token and session_cookie.
    EXPECT_EQ(r.value["token"], c.text) << c.what;
    EXPECT_EQ(r.value["session_cookie"], c.text) << c.what;
    // user is the parsed object only in the first case; every other success gives null, including
    // when the reply has no user key.
    EXPECT_EQ(r.value["user"], std::string(c.what) == "token and user" ? json::parse(user) : json(nullptr)) << c.what;
    // The page receives the keys in this order.
    EXPECT_EQ(r.text.rfind("{\"token\":", 0), 0u) << r.text;
    EXPECT_LT(r.text.find("\"session_cookie\":"), r.text.find("\"user\":")) << r.text;
  }
}

// A reply that is no JSON is described by its status and size: none of it is copied into the
// error, neither by the error's own words nor by the JSON reader's, since a sign-in reply can
// carry the session or echo the password it was sent.
TEST_F(SignIn, ANonJsonBodyGivesTheDecodingErrorWithTheStatusAndTheBodyDescribedNotCopied) {
  struct Case {
    int status;
    std::string body;
    std::string status_text;
  };
  // The cases include a body echoing a password and one that starts like a token reply but is cut
  // off. The last is 300 bytes, a two-byte character between filler runs: 199 + 2 + 99 = 300.
  const Case cases[] = {
      {502, "<html>bad gateway</html>", "502 Bad Gateway"},
      {200, "password=hunter2-echoed", "200 OK"},
      {200, R"({"data":{"login":{"setCookieHeader":"s3ss10n-t0ken-echo)", "200 OK"},
      {500, "'hunter2-quoted' failed", "500 Internal Server Error"},
      {200, std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y'), "200 OK"},
  };
  for (const auto& c : cases) {
    server.set_handler([&](const testing::RawRequest&) { return Reply::status(c.status, c.body); });
    auto r = sign_in();
    ASSERT_FALSE(r.ok) << c.body;
    const std::string text = r.value;
    // The status appears as code and reason, e.g. 'status=502 Bad Gateway', even when the code is
    // 200.
    EXPECT_EQ(text.rfind("error decoding response body (status=" + c.status_text + "): ", 0), 0u) << text;
    // The size is counted in bytes of the body as sent, e.g. 24 for '<html>bad gateway</html>' and
    // 300 for the last case.
    EXPECT_TRUE(text.ends_with(" \xE2\x80\x94 raw: " + std::to_string(c.body.size()) + " bytes, not shown")) << text;
    // 'xxxx' and 'yyyy' would appear if any run of the filler body were copied into the error.
    for (const std::string piece : {"hunter2", "s3ss10n", "bad gateway", "xxxx", "yyyy"})
      EXPECT_EQ(text.find(piece), std::string::npos) << text;
  }
}

// The password is a known secret while the sign-in sends it: a line written meanwhile that
// quotes it bare (as a reply echoed into an error could) has it filtered, whatever its shape;
// once the sign-in is over it is an ordinary text again.
TEST_F(SignIn, ThePasswordIsFilteredFromEveryLineWhileItIsSent) {
  std::vector<std::string> lines;
  std::mutex m;
  // A callback sink collects every log line under a mutex, because lines may be written from the
  // server's handler as well as from the test.
  core::log::install({std::make_shared<core::log::CallbackSink>([&](const std::string& line, core::log::Level) {
    std::lock_guard lk(m);
    lines.push_back(line);
  })});
  // The passwords include a space, punctuation, a quote with an accented letter, and '1234', which
  // the logged message also contains inside 91234.
  const std::string passwords[] = {"correct horse", "hunter2!", "p\"w\u00e9-9", "1234"};
  for (const auto& password : passwords) {
    server.set_handler([&](const testing::RawRequest&) {
      // Logging inside the handler writes the line while the sign-in request is still in flight,
      // the window in which the password is filtered.
      TLOG_WARN(core::log::kMain, "the backend echoed <{}> and 91234", password);
      return Reply::json(200, R"({"data":{"login":{"setCookieHeader":"tok","user":null}}})");
    });
    ASSERT_TRUE(sign_in({{"email", "a@b.c"}, {"password", password}}).ok) << password;
    TLOG_WARN(core::log::kMain, "after the sign-in: <{}>", password);
  }
  core::log::uninstall();
  std::lock_guard lk(m);
  std::vector<std::string> echoed, after;
  for (const auto& l : lines) {
    if (l.find("the backend echoed") != std::string::npos) echoed.push_back(l);
    if (l.find("after the sign-in") != std::string::npos) after.push_back(l);
  }
  ASSERT_EQ(echoed.size(), std::size(passwords));
  ASSERT_EQ(after.size(), std::size(passwords));
  for (std::size_t i = 0; i < std::size(passwords); ++i) {
    // For '1234' the expected line keeps 91234 whole, so only the bare password between the angle
    // brackets is replaced.
    EXPECT_TRUE(echoed[i].ends_with("the backend echoed <[Filtered]> and 91234")) << echoed[i];
    // The same text logged after the call returns is written in full.
    EXPECT_TRUE(after[i].ends_with("after the sign-in: <" + passwords[i] + ">")) << after[i];
  }
}

TEST_F(SignIn, TransportFailuresGiveTheClientTextAloneAndTheLogNeverHoldsTheToken) {
  std::vector<std::string> lines;
  std::mutex m;
  core::log::install({std::make_shared<core::log::CallbackSink>([&](const std::string& line, core::log::Level) {
    std::lock_guard lk(m);
    lines.push_back(line);
  })});
  server.set_handler([](const testing::RawRequest&) {
    return Reply::json(200, R"({"data":{"login":{"setCookieHeader":"very-secret-token"}}})");
  });
  auto r = sign_in();
  ASSERT_TRUE(r.ok);

  // dead points at a closed port, so its call fails while sending and never gets a status.
  core::CommandTable dead;
  register_backend_commands(dead,
                            testing::local_settings("http://127.0.0.1:" + std::to_string(testing::closed_port())));
  auto failed = testing::call(dead, "native_sign_in", {{"email", "a"}, {"password", "b"}}, ctx());
  core::log::uninstall();

  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.get<std::string>().rfind("error sending request for url (http://127.0.0.1:", 0), 0u)
      << failed.value;
  server.set_handler([](const testing::RawRequest&) {
    // Content-Length promises 500 bytes but only a few follow, so the read fails after a 200
    // status.
    return Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"data\":");
  });
  auto cut = sign_in();
  ASSERT_FALSE(cut.ok);
  // The log sink was uninstalled before this call, so nothing it writes is collected here.
  EXPECT_EQ(cut.value.get<std::string>().rfind("failed to read response body: ", 0), 0u) << cut.value;
  std::lock_guard lk(m);
  ASSERT_EQ(lines.size(), 1u);  // the failed call never got a status to log
  // The single line is the successful sign-in's, with status and body length 58, the size of the
  // reply above, while the token itself is absent.
  EXPECT_NE(lines[0].find("[tarnu_desktop][INFO] native_sign_in status=200 OK body=58"), std::string::npos) << lines[0];
  for (const auto& line : lines) EXPECT_EQ(line.find("very-secret-token"), std::string::npos);
}

TEST_F(SignIn, MissingArgumentsAreRejectedBeforeAnyRequest) {
  auto r = sign_in({{"email", "a@b.c"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(
      r.value,
      "invalid args `password` for command `native_sign_in`: command native_sign_in missing required key password");
  // A wrong type is rejected just like a missing key, and neither call reaches the server.
  r = sign_in({{"email", 5}, {"password", "x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args `email` for command `native_sign_in`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tarnu::backend

namespace tarnu::backend {
namespace {

TEST(SignInRedirects, ThePasswordIsNeverRepeatedToAnotherOrigin) {
  testing::RecordingApp app;
  HttpServer elsewhere(
      [](const testing::RawRequest&) { return Reply::json(200, R"({"data":{"login":{"setCookieHeader":"tok"}}})"); });
  // home answers /graphql with a 307 to /v2/graphql on its own origin, then any other path with a
  // 308 to the other server. Both codes keep the method and body, so the second request repeats
  // the password and a third would carry it elsewhere.
  HttpServer home([&](const testing::RawRequest& req) {
    if (req.target == "/graphql") return Reply::redirect(307, "/v2/graphql");
    return Reply::redirect(308, elsewhere.url() + "/graphql");
  });
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(home.url()));
  auto r = testing::call(table, "native_sign_in", {{"email", "a@b.c"}, {"password", "pw"}},
                         core::CommandContext{core::AppState{}, app.handle(), {}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("redirect to another origin refused"), std::string::npos) << r.value;
  // Home sees the original request and its same-origin repeat; the cross-origin hop is refused
  // before anything is sent.
  ASSERT_EQ(home.request_count(), 2u);
  EXPECT_EQ(home.requests()[1].body, home.requests()[0].body);  // same origin: repeated as it was
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace tarnu::backend
