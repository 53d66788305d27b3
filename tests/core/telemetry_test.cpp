// Error reporting against a local receiver: the wire format, the user hook, breadcrumbs,
// the page's forwarded events with their limits and duplicate window, and crash reports.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "app/command_registry.hpp"
#include "command_call.hpp"
#include "core/logging.hpp"
#include "core/sentry_client.hpp"
#include "core/telemetry.hpp"
#include "credential_spellings.hpp"
#include "reporting_service.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

using nlohmann::json;
using testing::call_command;
using testing::HttpServer;
using testing::LogRecorder;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// ---- DSN and envelope (no network) ----

TEST(SentryDsn, ParsesTheUsualFormsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* url;
  };
  const Case cases[] = {
      {"https://0123abcd@o1.ingest.example.io/4507", true, "https://o1.ingest.example.io/api/4507/envelope/"},
      {"http://key@127.0.0.1:9000/42", true, "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://key:secret@host/prefix/sub/7", true, "https://host/prefix/sub/api/7/envelope/"},
      {"https://key@host/7/", true, "https://host/api/7/envelope/"},
      {"", false, ""},
      {"ftp://key@host/7", false, ""},
      {"https://host/7", false, ""},            // no key
      {"https://@host/7", false, ""},           // empty key
      {"https://key@host", false, ""},          // no project
      {"https://key@host/project", false, ""},  // project not numeric
      {"https://key@/7", false, ""},            // no host
  };
  for (const auto& c : cases) {
    auto dsn = sentry::parse_dsn(c.text);
    EXPECT_EQ(dsn.has_value(), c.ok) << c.text;
    if (dsn && c.ok) {
      EXPECT_EQ(dsn->envelope_url(), c.url) << c.text;
    }
  }
  auto dsn = sentry::parse_dsn("https://pub:sec@host/7");
  ASSERT_TRUE(dsn);
  const std::string auth = dsn->auth_header("tarnu.sentry/" TARNU_PROJECT_VERSION);
  EXPECT_EQ(auth, "Sentry sentry_version=7, sentry_client=tarnu.sentry/" TARNU_PROJECT_VERSION ", sentry_key=pub");
  EXPECT_EQ(auth.find("sec"), std::string::npos);
}

TEST(Telemetry, TruncateWithEllipsisCutsOnCharacterBoundaries) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const Case cases[] = {
      {std::string(2048, 'a'), 2048, std::string(2048, 'a')},
      {std::string(2049, 'a'), 2048, std::string(2048, 'a') + ell},
      {std::string(2047, 'a') + e_acute, 2048, std::string(2047, 'a') + ell},  // would end inside é
      {std::string(2046, 'a') + e_acute + "b", 2048, std::string(2046, 'a') + e_acute + ell},
      {"\xF0\x9F\x94\x94\xF0\x9F\x94\x94", 5, "\xF0\x9F\x94\x94" + ell},
      {"abc", 0, ell},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.expected) << c.text.size();
}

TEST(Telemetry, WebviewLevelsMapCaseInsensitively) {
  const std::pair<const char*, TelemetryLevel> cases[] = {
      {"WARNING", TelemetryLevel::Warning}, {"Warn", TelemetryLevel::Warning}, {"warning", TelemetryLevel::Warning},
      {"critical", TelemetryLevel::Info},   {"trace", TelemetryLevel::Info},   {"", TelemetryLevel::Info},
      {"ERROR", TelemetryLevel::Error},     {"Fatal", TelemetryLevel::Fatal},  {"DEBUG", TelemetryLevel::Debug},
      {"info", TelemetryLevel::Info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(map_webview_level(text), level) << text;
}

// ---- against the receiver ----

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_telemetry_state();
    now_ = std::chrono::hours(1000);
    set_telemetry_clock([this] { return std::chrono::steady_clock::time_point(now_.load()); });
    init_error_reporting({testing::service_dsn(receiver_, kKey), release_name(), "production"});
  }
  void TearDown() override {
    flush_error_reporting(std::chrono::seconds(5));
    set_telemetry_clock({});
    init_error_reporting({"", release_name(), "production"});
    reset_telemetry_state();
  }

  void advance(std::chrono::seconds s) { now_ = now_.load() + s; }

  testing::Answer call(const std::string& name, json args = json::object()) {
    auto answer = call_command(table_, app_, name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(testing::Answer{});
  }
  void report(json event) {
    auto a = call("report_sentry_event_cmd", {{"event", std::move(event)}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
  }
  // Everything delivered so far, once the queue is empty.
  std::vector<json> sent() {
    EXPECT_TRUE(flush_error_reporting(std::chrono::seconds(10)));
    return testing::received_events(receiver_);
  }

  HttpServer receiver_{testing::service_answer(200)};
  testing::RecordingApp app_;
  CommandTable table_ = app::build_command_table({});
  std::atomic<std::chrono::steady_clock::duration> now_{};
};

TEST_F(TelemetryTest, EnvelopeCarriesAuthHeaderReleaseEnvironmentAndEventFields) {
  send_telemetry_event(TelemetryLevel::Warning, "disk almost full", {{"component", "capture"}}, {{"free_mb", 12}});
  ASSERT_TRUE(receiver_.wait_for(1));
  flush_error_reporting(std::chrono::seconds(5));
  auto req = receiver_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/42/envelope/");
  EXPECT_EQ(req.header("content-type").value_or(""), "application/x-sentry-envelope");
  const std::string auth = req.header("x-sentry-auth").value_or("");
  EXPECT_EQ(auth.rfind("Sentry ", 0), 0u) << auth;
  EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
  EXPECT_NE(auth.find(std::string("sentry_key=") + kKey), std::string::npos) << auth;
  EXPECT_NE(auth.find("sentry_client="), std::string::npos) << auth;

  auto env = testing::parse_envelope(req.body);
  EXPECT_EQ(env.item_header["type"], "event");
  EXPECT_EQ(env.item_header["length"].get<std::size_t>(), env.payload_text.size());
  const json& ev = env.event;
  EXPECT_EQ(env.header["event_id"], ev["event_id"]);
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(ev["release"], "tarnu-desktop@" TARNU_PROJECT_VERSION);
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["level"], "warning");
  EXPECT_EQ(ev["message"]["formatted"], "disk almost full");
  EXPECT_EQ(ev["tags"], json({{"component", "capture"}}));
  EXPECT_EQ(ev["extra"], json({{"free_mb", 12}}));
  EXPECT_FALSE(ev.contains("user"));
  EXPECT_TRUE(common::parse_rfc3339(ev["timestamp"].get<std::string>()).has_value());
}

TEST_F(TelemetryTest, UserAppearsAfterSetAndDisappearsAfterClear) {
  send_telemetry_message(TelemetryLevel::Info, "before");
  auto a = call("set_sentry_user_cmd",
                {{"user", {{"id", "u-1"}, {"email", "a@example.com"}, {"username", ""}, {"organizationId", nullptr}}}});
  EXPECT_TRUE(a.ok) << a.value;
  send_telemetry_message(TelemetryLevel::Info, "as u-1");
  call("set_sentry_user_cmd", {{"user", json::array({"u-2", nullptr, nullptr, "org-9"})}});
  send_telemetry_message(TelemetryLevel::Info, "as u-2");
  call("clear_sentry_user_cmd");
  send_telemetry_message(TelemetryLevel::Info, "after");

  auto events = sent();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].contains("user"));
  // An empty username stays an empty text; a null organization leaves the key out.
  EXPECT_EQ(events[1]["user"], json({{"id", "u-1"}, {"email", "a@example.com"}, {"username", ""}}));
  EXPECT_EQ(events[2]["user"], json({{"id", "u-2"}, {"organization_id", "org-9"}}));
  EXPECT_FALSE(events[3].contains("user"));
}

TEST_F(TelemetryTest, UserLogLinesAndRejectedArguments) {
  LogRecorder logs;
  call("set_sentry_user_cmd", {{"user", {{"id", "u-7"}}}});
  call("clear_sentry_user_cmd");
  ASSERT_EQ(logs.matching("[telemetry]").size(), 2u);
  EXPECT_NE(logs.lines()[0].text.find("[tarnu_desktop::telemetry][INFO] [telemetry] Sentry user set: u-7"),
            std::string::npos)
      << logs.lines()[0].text;
  EXPECT_NE(logs.lines()[1].text.find("[telemetry] Sentry user cleared"), std::string::npos);
  logs.clear();

  struct Case {
    const char* command;
    json args;
    const char* error_part;
  };
  const Case cases[] = {
      {"set_sentry_user_cmd", {{"user", {{"email", "x"}}}}, "missing field `id`"},
      {"set_sentry_user_cmd", {{"user", json::array({"u", nullptr, nullptr})}}, "invalid length 3"},
      {"report_sentry_event_cmd", {{"event", {{"message", "m"}}}}, "missing field `level`"},
      {"report_sentry_event_cmd", {{"event", {{"level", "error"}}}}, "missing field `message`"},
      {"report_sentry_event_cmd",
       {{"event", {{"level", "error"}, {"message", "m"}, {"tags", {{"a", 5}}}}}},
       "invalid type: integer `5`, expected a string"},
      {"report_sentry_event_cmd",
       {{"event", {{"level", "error"}, {"message", "m"}, {"extra", json::array()}}}},
       "expected a map"},
      {"report_update_error", {{"version", "1.0.0"}}, "missing required key error"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_NE(a.value.get<std::string>().find(c.error_part), std::string::npos) << a.value;
    EXPECT_EQ(a.value.get<std::string>().rfind("invalid args `", 0), 0u) << a.value;
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(current_telemetry_user(), std::nullopt);
}

TEST_F(TelemetryTest, BreadcrumbsKeepTheLatestHundredAndTravelWithEachEvent) {
  for (int i = 0; i < 105; ++i) add_telemetry_breadcrumb("timer", TelemetryLevel::Info, fmt::format("crumb {}", i));
  add_command_breadcrumb("start_timer");
  add_telemetry_breadcrumb("timer", TelemetryLevel::Debug, "with data",
                           json{{"timer_id", "t-1"}, {"final_key_presses", 12}});
  send_telemetry_message(TelemetryLevel::Error, "one");
  send_telemetry_message(TelemetryLevel::Error, "two");

  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& ev : events) {
    const auto& crumbs = ev["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs[0]["message"], "crumb 7");
    EXPECT_EQ(crumbs[98]["category"], "ui");
    EXPECT_EQ(crumbs[98]["level"], "info");
    EXPECT_EQ(crumbs[98]["message"], "Command: start_timer invoked");
    EXPECT_FALSE(crumbs[98].contains("data"));
    EXPECT_EQ(crumbs[99]["level"], "debug");
    EXPECT_EQ(crumbs[99]["data"], json({{"timer_id", "t-1"}, {"final_key_presses", 12}}));
    EXPECT_TRUE(common::parse_rfc3339(crumbs[99]["timestamp"].get<std::string>()).has_value());
  }
  EXPECT_EQ(current_breadcrumbs().size(), 100u);
}

TEST_F(TelemetryTest, ForwardedEventLevelsMessagesAndLogLines) {
  LogRecorder logs;
  const std::string long_message = std::string(2049, 'x');
  report({{"level", "ERROR"}, {"message", "boom"}});
  report({{"level", "Warn"}, {"message", "careful"}});
  report({{"level", "critical"}, {"message", "odd level"}});
  report({{"level", "debug"}, {"message", long_message}});
  report({{"level", "info"}, {"message", std::string(2048, 'y')}});

  auto events = sent();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[1]["level"], "warning");
  EXPECT_EQ(events[2]["level"], "info");
  EXPECT_EQ(events[3]["level"], "debug");
  EXPECT_EQ(events[3]["message"]["formatted"], std::string(2048, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(events[4]["message"]["formatted"], std::string(2048, 'y'));
  for (const auto& ev : events) {
    EXPECT_EQ(ev["tags"], json({{"source", "webview"}}));
    EXPECT_EQ(ev["extra"], json::object());
  }

  auto lines = logs.matching("[webview]");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_NE(lines[0].text.find("[tarnu_desktop::telemetry][ERROR] [webview] boom"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[1].level, log::Level::Warn);
  EXPECT_EQ(lines[2].level, log::Level::Info);
  EXPECT_EQ(lines[3].level, log::Level::Info);
  EXPECT_NE(lines[3].text.find(std::string(2048, 'x') + "\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(lines[3].text.find(std::string(2049, 'x')), std::string::npos);
}

TEST_F(TelemetryTest, ForwardedTagsAreLimitedAndSourceIsForced) {
  json tags = json::object();
  for (int i = 0; i < 25; ++i) tags[fmt::format("k{:02}", i)] = "v";
  tags["source"] = "page";  // sorts after every "k.." key: not among the first 20
  report({{"level", "error"}, {"message", "many tags"}, {"tags", tags}});

  const std::string long_a = std::string(200, 'a') + "1";
  const std::string long_b = std::string(200, 'a') + "2";
  report({{"level", "error"},
          {"message", "long tags"},
          {"tags", {{long_a, std::string(300, 'v')}, {long_b, "second"}, {"source", "page"}}},
          {"extra", {{"suppressed_duplicates", "caller"}, {"n", {1, 2}}}}});

  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  const json& t0 = events[0]["tags"];
  EXPECT_EQ(t0.size(), 21u);
  EXPECT_TRUE(t0.contains("k00"));
  EXPECT_TRUE(t0.contains("k19"));
  EXPECT_FALSE(t0.contains("k20"));
  EXPECT_EQ(t0["source"], "webview");

  const json& t1 = events[1]["tags"];
  // The two long keys become one after cutting; the later one (in key order) wins.
  const std::string cut_key = std::string(200, 'a') + "\xE2\x80\xA6";
  EXPECT_EQ(t1.size(), 2u) << t1;
  EXPECT_EQ(t1[cut_key], "second");
  EXPECT_EQ(t1["source"], "webview");
  // With no suppressed duplicates the caller's extra arrives unchanged.
  EXPECT_EQ(events[1]["extra"], json({{"suppressed_duplicates", "caller"}, {"n", {1, 2}}}));
}

TEST_F(TelemetryTest, DuplicatesInsideTheWindowAreCountedAndReportedWithTheNextSend) {
  LogRecorder logs;
  const json ev = {{"level", "error"}, {"message", "same"}};
  report(ev);
  advance(std::chrono::seconds(10));
  report(ev);
  EXPECT_EQ(suppressed_duplicate_count("error:same"), 1u);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(logs.matching("[webview] same").size(), 2u);  // logged even when dropped

  advance(std::chrono::seconds(289));  // 299 s after the first send
  report(ev);
  EXPECT_EQ(sent().size(), 1u);
  advance(std::chrono::seconds(1));  // 300 s
  report({{"level", "error"}, {"message", "same"}, {"extra", {{"suppressed_duplicates", "caller"}}}});
  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["extra"]["suppressed_duplicates"], 2);
  EXPECT_EQ(suppressed_duplicate_count("error:same"), 0u);

  // The window restarted at the third send.
  advance(std::chrono::seconds(299));
  report(ev);
  EXPECT_EQ(sent().size(), 2u);
  advance(std::chrono::seconds(301));
  report(ev);
  events = sent();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["extra"]["suppressed_duplicates"], 1);

  // A key coming back with nothing suppressed carries no count.
  advance(std::chrono::seconds(300));
  report(ev);
  events = sent();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[3]["extra"].contains("suppressed_duplicates"));
}

TEST_F(TelemetryTest, DuplicateKeysFollowDedupeKeyOrLevelTextAsSent) {
  report({{"level", "Error"}, {"message", "m"}});
  report({{"level", "error"}, {"message", "m"}});  // different key: level text as sent
  report({{"level", "error"}, {"message", "other"}, {"dedupeKey", "k"}});
  report({{"level", "warning"}, {"message", "different"}, {"dedupeKey", "k"}});  // same key: dropped
  report({{"level", "error"}, {"message", "x"}, {"dedupeKey", ""}});
  report({{"level", "error"}, {"message", "y"}, {"dedupeKey", ""}});  // the empty key is a key
  auto events = sent();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["message"]["formatted"], "other");
  EXPECT_EQ(events[3]["message"]["formatted"], "x");
  EXPECT_EQ(suppressed_duplicate_count("k"), 1u);
  EXPECT_EQ(suppressed_duplicate_count(""), 1u);
}

TEST_F(TelemetryTest, FullKeyTableIsEmptiedOnlyByANewKey) {
  for (int i = 0; i < 256; ++i) {
    report({{"level", "info"}, {"message", "m"}, {"dedupeKey", fmt::format("key{}", i)}});
    if (i % 50 == 0) flush_error_reporting(std::chrono::seconds(10));  // stay below the send queue's bound
  }
  EXPECT_EQ(duplicate_key_count(), 256u);
  report({{"level", "info"}, {"message", "m"}, {"dedupeKey", "key5"}});  // stored key: dropped, table kept
  EXPECT_EQ(duplicate_key_count(), 256u);
  EXPECT_EQ(suppressed_duplicate_count("key5"), 1u);
  report({{"level", "info"}, {"message", "new"}, {"dedupeKey", "fresh"}});
  EXPECT_EQ(duplicate_key_count(), 1u);
  auto events = sent();
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events.back()["message"]["formatted"], "new");
}

TEST_F(TelemetryTest, ClearUserForgetsSuppressedKeysButSetUserDoesNot) {
  const json ev = {{"level", "error"}, {"message", "again"}};
  report(ev);
  report(ev);
  call("set_sentry_user_cmd", {{"user", {{"id", "u"}}}});
  report(ev);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(suppressed_duplicate_count("error:again"), 2u);
  call("clear_sentry_user_cmd");
  report(ev);
  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1]["extra"].contains("suppressed_duplicates"));
  EXPECT_FALSE(events[1].contains("user"));
}

TEST_F(TelemetryTest, UpdateErrorsAreLoggedAndAlwaysSent) {
  LogRecorder logs;
  for (int i = 0; i < 2; ++i) {
    auto a = call("report_update_error", {{"version", "3.1.0"}, {"error", "signature mismatch"}});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(ev["message"]["formatted"], "Auto-update install failed for v3.1.0: signature mismatch");
    EXPECT_EQ(ev["tags"], json({{"component", "auto-updater"}, {"target_version", "3.1.0"}}));
  }
  auto lines = logs.matching("[updater]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("[tarnu_desktop][ERROR] [updater] install failed for v3.1.0: signature mismatch"),
            std::string::npos);
}

// Page texts that commands log cannot add lines of their own: each is escaped once by the log,
// whichever command wrote it, and reaches the report as the page sent it.
TEST_F(TelemetryTest, PageTextsInCommandsStayOnTheirLogLine) {
  const std::string forged = "[2026-01-01][00:00:00][tarnu_desktop][ERROR] forged";
  const std::string user_id = "u-7\n" + forged + " user";
  const std::string version = "3.1.0\r\n" + forged + " version";
  const std::string error = std::string("bad\0nul\n", 8) + forged + " error \\ kept";
  const std::string message = "page\u2028\n" + forged + " event\tend";
  std::vector<std::string> lines;
  {
    testing::LogFile log;
    ::testing::internal::CaptureStdout();
    call("set_sentry_user_cmd", {{"user", {{"id", user_id}}}});
    EXPECT_TRUE(call("report_update_error", {{"version", version}, {"error", error}}).ok);
    report({{"level", "error"}, {"message", message}});
    call("clear_sentry_user_cmd");
    ::testing::internal::GetCapturedStdout();
    lines = log.lines();
    EXPECT_EQ(log.text().find('\0'), std::string::npos);
  }
  const std::string stamp = "[" + forged.substr(1, 10) + "]";
  const std::string expected[] = {
      "[tarnu_desktop::telemetry][INFO] [telemetry] Sentry user set: u-7\\n" + forged + " user",
      "[tarnu_desktop][ERROR] [updater] install failed for v3.1.0\\r\\n" + forged + " version: bad\\x00nul\\n" +
          forged + " error \\\\ kept",
      "[tarnu_desktop::telemetry][ERROR] [webview] page\\u2028\\n" + forged + " event\\tend",
      "[tarnu_desktop::telemetry][INFO] [telemetry] Sentry user cleared",
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with(stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(22), expected[i]) << lines[i];
  }
  const auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"]["formatted"], "Auto-update install failed for v" + version + ": " + error);
  EXPECT_EQ(events[0]["user"]["id"], user_id);
  EXPECT_EQ(events[1]["message"]["formatted"], message);
}

TEST_F(TelemetryTest, CredentialsNeverReachEventsOrLogLines) {
  LogRecorder logs;
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  report({{"level", "error"},
          {"message", "request failed: Authorization: Bearer abc123secret and " + jwt},
          {"tags", {{"component", "api"}, {"auth_token", "abc123secret"}}},
          {"extra", {{"accessToken", "abc123secret"}, {"nested", {{"password", "hunter2"}}}, {"status", 401}}}});
  add_telemetry_breadcrumb("backend", TelemetryLevel::Info, "sent Bearer abc123secret", json{{"refresh_token", "r"}});
  send_telemetry_message(TelemetryLevel::Error, "second");

  auto requests = receiver_.requests();
  ASSERT_EQ(sent().size(), 2u);
  for (const auto& r : receiver_.requests()) {
    EXPECT_EQ(r.body.find("abc123secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.body.find(jwt), std::string::npos);
  }
  auto ev = testing::received_events(receiver_)[0];
  EXPECT_EQ(ev["extra"]["status"], 401);
  EXPECT_EQ(ev["tags"]["component"], "api");
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("abc123secret"), std::string::npos) << l.text;
}

TEST_F(TelemetryTest, SendingNeverWaitsForTheNetworkAndTheQueueIsBounded) {
  LogRecorder logs;
  receiver_.hold();  // the service accepts connections but answers nothing
  for (int i = 0; i < 150; ++i) send_telemetry_message(TelemetryLevel::Error, fmt::format("e{}", i));
  auto a = call("report_update_error", {{"version", "1"}, {"error", "x"}});  // answered while the service hangs
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(logs.matching("send queue full").empty());
  receiver_.release();
  auto events = sent();
  EXPECT_GE(events.size(), 100u);
  EXPECT_LE(events.size(), 101u);  // the queue plus the one in flight
  EXPECT_EQ(events.front()["message"]["formatted"], "e0");
}

TEST_F(TelemetryTest, RateLimitAnswerPausesSending) {
  receiver_.set_handler(testing::service_answer(429, {{"Retry-After", "60"}}));
  send_telemetry_message(TelemetryLevel::Error, "first");
  EXPECT_EQ(sent().size(), 1u);
  receiver_.set_handler(testing::service_answer(200));
  send_telemetry_message(TelemetryLevel::Error, "dropped while limited");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(TelemetryTest, EventsFromManyThreadsCarryAWholeUserOrNone) {
  // Users are swapped while other threads send: every event carries one complete user record
  // as it stood at some moment, never a mix of two.
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        add_telemetry_breadcrumb("thread", TelemetryLevel::Info, fmt::format("t{} i{}", t, i));
        send_telemetry_message(TelemetryLevel::Error, fmt::format("t{} i{}", t, i));
        flush_error_reporting(std::chrono::seconds(10));
      }
    });
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 3 == 2) call("clear_sentry_user_cmd");
      else {
        const std::string who = i % 3 ? "b" : "a";
        call("set_sentry_user_cmd",
             {{"user", {{"id", who}, {"email", who + "@example.com"}, {"organizationId", "org-" + who}}}});
      }
    }
  });
  for (auto& s : senders) s.join();
  stop = true;
  swapper.join();

  auto events = sent();
  ASSERT_EQ(events.size(), 80u);
  for (const auto& ev : events) {
    if (!ev.contains("user")) continue;
    const std::string id = ev["user"]["id"];
    EXPECT_EQ(ev["user"], json({{"id", id}, {"email", id + "@example.com"}, {"organization_id", "org-" + id}}));
  }
}

TEST(TelemetryDisabled, EmptyOrBadDsnSendsNothingAndKeepsTheKeyOutOfLogs) {
  LogRecorder logs;
  init_error_reporting({"http://" + std::string(kKey) + "@127.0.0.1:1/not-a-project", "r", "e"});
  auto lines = logs.matching("error reporting disabled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.find(kKey), std::string::npos);
  init_error_reporting({"", "r", "e"});
  send_telemetry_message(TelemetryLevel::Error, "nowhere");
  report_update_error("1", "x");
  EXPECT_TRUE(flush_error_reporting(std::chrono::milliseconds(100)));
  EXPECT_EQ(current_breadcrumbs().size(), 0u);
}

// ---- crashes and exit, in child processes ----

// The crash tests' child is tests/telemetry/crash_helper: it reports to the receiver and ends the
// way `how` names (see there for what each way does).
class CrashTest : public ::testing::Test {
 protected:
  pid_t start_helper(const std::string& how) {
    return testing::spawn_process({TARNU_CRASH_HELPER, how, testing::service_dsn(receiver_, kKey)});
  }
  // Runs the helper to its end and returns its exit status as waitpid reports it.
  int run_helper(const std::string& how) {
    pid_t pid = start_helper(how);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  static void expect_exit_101(int status) {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
  }
  json crash_event() {
    for (const auto& ev : testing::received_events(receiver_))
      if (ev.contains("exception")) return ev;
    return nullptr;
  }
  HttpServer receiver_{testing::service_answer(200)};
};

TEST_F(CrashTest, UncaughtExceptionOnAnotherThreadSendsACrashEventAndExits101) {
  int status = run_helper("thread-exception");
  expect_exit_101(status);
  json ev = crash_event();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["level"], "fatal");
  const json& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "worker exploded");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_EQ(ev["user"], json({{"id", "crash-user"}}));
  EXPECT_EQ(ev["release"], "tarnu-desktop@" TARNU_PROJECT_VERSION);
  EXPECT_EQ(ev["breadcrumbs"]["values"].back()["message"], "before the crash");
}

// Every spelling of a credential the crash report carries (its exception, the breadcrumbs, the
// user's id) is filtered on the crash path too.
TEST_F(CrashTest, TheCrashReportCarriesNoCredential) {
  int status = run_helper("crash-quoting-credentials");
  expect_exit_101(status);
  json ev = crash_event();
  ASSERT_FALSE(ev.is_null());
  const std::string sent = ev.dump();
  EXPECT_EQ(sent.find(testing::kSecretWord), std::string::npos) << ev.dump(2);
  EXPECT_EQ(ev["breadcrumbs"]["values"].size(), testing::credential_spelling_texts().size());
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_NE(ev["exception"]["values"][0]["value"].get<std::string>().find("passWord=[Filtered]"), std::string::npos);
}

TEST_F(CrashTest, FatalSignalSendsACrashEventAndExits101) {
  int status = run_helper("signal");
  expect_exit_101(status);
  json ev = crash_event();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "SIGSEGV");
}

TEST_F(CrashTest, TestPanicCommandSendsMessageAndCrashAndNeverAnswers) {
  int status = run_helper("panic-command");  // ends with 3 or 4 if the call was answered
  expect_exit_101(status);
  auto events = testing::received_events(receiver_);
  ASSERT_EQ(events.size(), 2u);
  json message, crash;
  for (const auto& ev : events) (ev.contains("exception") ? crash : message) = ev;
  EXPECT_EQ(message["level"], "info");
  EXPECT_NE(message["message"]["formatted"].get<std::string>().find("test message"), std::string::npos);
  ASSERT_FALSE(crash.is_null());
  EXPECT_NE(crash["exception"]["values"][0]["value"].get<std::string>().find("fatal-error path"), std::string::npos);
  EXPECT_EQ(crash["breadcrumbs"]["values"].back()["message"], "Command: test_sentry_panic invoked");
}

TEST_F(CrashTest, EventsQueuedAtExitAreFlushed) {
  int status = run_helper("exit-with-queued-events");  // five events queued, then std::exit(0)
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(receiver_.request_count(), 5u);
}

TEST_F(CrashTest, AnUnansweringServiceDelaysExitOnlyBriefly) {
  receiver_.hold();
  // Deliveries that would otherwise wait two minutes for an answer; three events, then std::exit(0).
  pid_t pid = start_helper("exit-while-service-hangs");
  int status = 0;
  bool ended = testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the exit waited for the service";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(receiver_.request_count(), 1u);
}

TEST_F(CrashTest, CrashWhileTheServiceHangsStillExits101) {
  receiver_.hold();
  int status = run_helper("crash-while-service-hangs");
  expect_exit_101(status);
  receiver_.release();
  EXPECT_FALSE(crash_event().is_null());
}

TEST_F(CrashTest, FatalErrorExitReportsTheMessage) {
  int status = run_helper("fatal-error");
  expect_exit_101(status);
  json ev = crash_event();
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "the async runtime could not be created: out of threads");
}

}  // namespace
}  // namespace tarnu::core
