#include <gtest/gtest.h>

#include "backend/backend_test_util.hpp"
#include "build_config.hpp"
#include "support/http_server.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;

HttpServer::Handler answer(int code) {
  return [code](const testing::RawRequest&) { return Reply::status(code); };
}

class Probe : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";

  testing::CallResult probe(std::vector<std::string> targets, const std::string& ca_file = {}) {
    auto settings = testing::local_settings("http://127.0.0.1:1");
    settings.probe_urls = std::move(targets);
    settings.ca_file = ca_file;
    core::CommandTable table;
    register_backend_commands(table, settings);
    return testing::call(table, "check_network", json::object(),
                         core::CommandContext{core::AppState{}, app.handle(), {}});
  }
};

TEST_F(Probe, TheFirstSuccessAnswersAndLaterTargetsAreLeftAlone) {
  HttpServer first(answer(200)), second(answer(200)), third(answer(200));
  auto r = probe({first.url() + "/", second.url() + "/", third.url() + "/"});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, true);
  ASSERT_EQ(first.request_count(), 1u);
  EXPECT_EQ(second.request_count() + third.request_count(), 0u);
  auto req = first.requests()[0];
  EXPECT_EQ(req.method, "HEAD");
  EXPECT_EQ(req.body, "");
  for (const char* h : {"user-agent", "authorization", "cookie", "x-desktop-cookie", "x-client-type"})
    EXPECT_FALSE(req.has_header(h)) << h;
}

TEST_F(Probe, FailingTargetsMoveTheProbeOnUntilOneSucceedsOrNoneIsLeft) {
  HttpServer ok(answer(200)), no_content(answer(204)), missing(answer(404)), unavailable(answer(503)),
      no_head(answer(405)), forbidden(answer(403)), choices(answer(300)), not_modified(answer(304)), odd(answer(399));
  HttpServer moved([&](const testing::RawRequest&) { return Reply::redirect(302, ok.url() + "/landing"); });
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    bool result;
  } cases[] = {
      {"redirect to a 200", {moved.url() + "/"}, true},
      {"refused, then 204", {refused, no_content.url() + "/", missing.url() + "/"}, true},
      {"404, 503, 200", {missing.url() + "/", unavailable.url() + "/", ok.url() + "/"}, true},
      {"all fail", {missing.url() + "/", no_head.url() + "/", forbidden.url() + "/"}, false},
      // A 3xx that is not followed (it names no address, or it says "not modified") is no answer.
      {"300, 304 and 399 without an address", {choices.url() + "/", not_modified.url() + "/", odd.url() + "/"}, false},
      {"nothing reachable", {refused, refused, refused}, false},
      {"no targets", {}, false},
  };
  for (const auto& c : cases) {
    auto r = probe(c.targets);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.value;
    EXPECT_EQ(r.value, c.result) << c.what;
  }
  EXPECT_EQ(ok.requests().front().target, "/landing");  // reached through the redirect
  EXPECT_EQ(unavailable.request_count(), 1u);           // each target once per call, no retry
}

TEST_F(Probe, ATargetThatNeverAnswersIsLeftAfterItsTimeOut) {
  HttpServer silent([](const testing::RawRequest&) { return Reply::hang(); });
  HttpServer ok(answer(200));
  auto started = std::chrono::steady_clock::now();
  auto r = probe({silent.url() + "/", ok.url() + "/"});
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(silent.request_count(), 1u);
  EXPECT_EQ(ok.request_count(), 1u);
  // The silent target was given its full time-out before the next one was tried.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
}

TEST_F(Probe, ACertificateThatIsNotTrustedCountsAsFailure) {
  testing::TempDir dir;
  auto tls = testing::TlsIdentity::make_self_signed(dir.path());
  HttpServer secure(answer(200), &tls);
  auto r = probe({secure.url() + "/"});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, false);
  EXPECT_EQ(secure.request_count(), 0u);  // the handshake was refused before any request
  // The same server passes once its certificate is trusted: it was the check that failed.
  r = probe({secure.url() + "/"}, tls.cert_file.string());
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(secure.request_count(), 1u);
}

// The test build probes the development backend's address only, so no test ever reaches the
// internet; whether it answers depends on whether a test serves it (the end-to-end suite checks
// both answers against the real program).
TEST(ProbeSettings, TheBuildTargetsOfATestBuildStayOnTheLoopback) {
  if (!build::kTestBuild) GTEST_SKIP() << "only test builds promise loopback targets";
  auto targets = split_probe_urls(build::kProbeUrls);
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets)
    EXPECT_TRUE(t.find("://127.0.0.1") != std::string::npos || t.find("://localhost") != std::string::npos) << t;
}

TEST(ProbeSettings, TheTargetListIsSplitOnSemicolons) {
  EXPECT_EQ(split_probe_urls("https://a; https://b ;;https://c;"),
            (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_TRUE(split_probe_urls("").empty());
}

}  // namespace
}  // namespace tarnu::backend
