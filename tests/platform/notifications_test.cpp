// Desktop notifications against a recording service on the test's own session bus, the
// permission commands, and the page's notification plugin shown through the same notifications.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/command_registry.hpp"
#include "core/command_call.hpp"
#include "platform/notify/notifications.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/router.hpp"
#include "plugin_router.hpp"
#include "support/notification_service.hpp"

namespace tarnu::platform {

namespace {

using nlohmann::json;
using testing::call_command;
using testing::LogRecorder;
using testing::NotificationService;

// The rule line that opens and closes each log block: one fixed three-byte sequence repeated 39
// times. It is built once so that expectations can compare whole lines.
const std::string kRule = [] {
  std::string s;
  for (int i = 0; i < 39; ++i) s += "\xE2\x95\x90";
  return s;
}();

// Each test in the fixture first holds an exclusive per-user file lock. It then runs commands
// through the table from app::build_command_table against a RecordingApp, which the plugin tests
// share.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus address there is no bus for NotificationService to claim a name on, so
    // the test stops here instead of failing later with a bus error.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run the tests under dbus-run-session";
    // The service name is one per bus and CTest runs tests in parallel processes on the same
    // bus: one notification test at a time owns (or leaves free) the name.
    lock_fd_ = ::open(fmt::format("/tmp/tarnu-notification-tests-{}.lock", ::getuid()).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // LOCK_EX blocks until every other process holding a lock on the same file lets go. The lock
    // is held until TearDown closes the descriptor.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
  }
  void TearDown() override {
    // Closing the descriptor releases the flock. When open failed, lock_fd_ is negative and there
    // is nothing to close.
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  // Runs a command by name and returns its Answer. A missing answer from call_command is recorded
  // as a failure tagged with the command name, and a default Answer comes back so the test can go
  // on checking.
  testing::Answer call(const std::string& name, json args = json::object()) {
    auto answer = call_command(table_, app_, name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(testing::Answer{});
  }
  // The messages of the notification log lines, in order.
  static std::vector<std::string> block(const LogRecorder& logs) {
    std::vector<std::string> out;
    // Only lines with this target and level count. Whatever precedes the marker is dropped, so
    // only the message text is compared.
    const std::string marker = "[tarnu_desktop::notification_window][INFO] ";
    for (const auto& l : logs.lines()) {
      auto at = l.text.find(marker);
      if (at != std::string::npos) out.push_back(l.text.substr(at + marker.size()));
    }
    return out;
  }

  // Stays -1 until SetUp opens the lock file, so TearDown can tell whether there is a descriptor
  // to close.
  int lock_fd_ = -1;
  testing::RecordingApp app_;
  // The command table under test, built anew for each test. call looks names up in it and runs
  // them against app_.
  core::CommandTable table_ = app::build_command_table({});
};

TEST_F(NotificationTest, ShowsTitleBodyAndImageOfAnExistingFile) {
  NotificationService service;
  testing::TempDir dir;
  const auto image = dir / "shot one.png";
  // Writes a few bytes so the file exists. The next test shows that a missing path gets no image
  // hint, so existence is what this case depends on.
  std::ofstream(image) << "png";
  LogRecorder logs;

  auto a = call("show_desktop_notification", {{"title", "Capture saved"},
                                              {"message", "3 screens"},
                                              {"notificationType", "success"},
                                              {"imagePath", image.string()}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());

  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "com.tarnu.app");
  EXPECT_EQ(calls[0].summary, "Capture saved");
  EXPECT_EQ(calls[0].body, "3 screens");
  // The path is sent as a file URI with the space percent-encoded: "shot one.png" becomes
  // "shot%20one.png".
  EXPECT_EQ(calls[0].hints["image-path"], "file://" + dir.path().string() + "/shot%20one.png");
  EXPECT_EQ(calls[0].hints["desktop-entry"], "com.tarnu.app");

  // The block's own line breaks are escaped like every other in the log: a line is one record.
  const std::vector<std::string> expected = {"\\n" + kRule,          "\xF0\x9F\x94\x94 NOTIFICATION REQUEST",
                                             "Title: Capture saved", "Message: 3 screens",
                                             "Type: success",        "Image: " + image.string(),
                                             kRule + "\\n"};
  // Seven lines: the rule after an escaped newline, the heading, Title, Message, Type, Image, and
  // the rule before an escaped newline.
  EXPECT_EQ(block(logs), expected);
}

TEST_F(NotificationTest, ImageIsLeftOutWhenMissingOrNotGiven) {
  NotificationService service;
  LogRecorder logs;
  call("show_desktop_notification",
       {{"title", "t"}, {"message", "m"}, {"notificationType", "info"}, {"imagePath", "/no/such/file.png"}});
  // With a missing file the Image line is still logged (7 lines) though no hint is sent. With a
  // null or absent imagePath the line is left out (6 lines).
  auto with_missing = block(logs);
  logs.clear();
  call("show_desktop_notification",
       {{"title", "t"}, {"message", "m"}, {"notificationType", "error"}, {"imagePath", nullptr}});
  auto with_null = block(logs);
  logs.clear();
  call("show_desktop_notification", {{"title", "t"}, {"message", "m"}, {"notificationType", "whatever"}});
  auto without = block(logs);

  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.hints.count("image-path"), 0u);
    // The type changes nothing but its log line.
    EXPECT_EQ(c.summary, calls[0].summary);
    EXPECT_EQ(c.body, calls[0].body);
    EXPECT_EQ(c.hints, calls[0].hints);
  }
  // Index 5 is the Image line, which sits between Type and the closing rule.
  ASSERT_EQ(with_missing.size(), 7u);
  EXPECT_EQ(with_missing[5], "Image: /no/such/file.png");
  ASSERT_EQ(with_null.size(), 6u);
  // Without an Image line, Type is at index 4 and the closing rule moves up to index 5.
  EXPECT_EQ(with_null[4], "Type: error");
  ASSERT_EQ(without.size(), 6u);
  EXPECT_EQ(without[5], kRule + "\\n");
}

TEST_F(NotificationTest, SpecialCharactersAreShownLiterally) {
  const std::string text = "<b>Tom & \"Jerry\"</b> 'quoted'";
  {
    // A service that renders markup gets the body escaped; the summary is never markup.
    NotificationService service({"body", "body-markup"});
    call("show_desktop_notification", {{"title", text}, {"message", text}, {"notificationType", "info"}});
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, text);
    // All five of & < > " ' are replaced by entities. The service advertises body-markup, so a
    // literal tag would otherwise render.
    EXPECT_EQ(calls[0].body, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &apos;quoted&apos;");
  }
  {
    // This service advertises only "body", not "body-markup", so the body is passed exactly as
    // given.
    NotificationService service({"body"});
    call("show_desktop_notification", {{"title", text}, {"message", text}, {"notificationType", "info"}});
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, text);
  }
}

TEST_F(NotificationTest, EmptyTextsAndTheTestNotification) {
  NotificationService service;
  LogRecorder logs;
  auto a = call("show_desktop_notification", {{"title", ""}, {"message", ""}, {"notificationType", ""}});
  EXPECT_TRUE(a.ok) << a.value;
  auto b = call("test_notification");
  EXPECT_TRUE(b.ok) << b.value;
  EXPECT_TRUE(b.value.is_null());

  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].summary, "Test Notification");
  EXPECT_EQ(calls[1].body, "This is a test notification from Tarnu");
  auto lines = block(logs);
  // Six block lines for the empty notification, one "Testing notification..." line, then six for
  // the test notification, which has no image.
  ASSERT_EQ(lines.size(), 6u + 1u + 6u);
  EXPECT_EQ(lines[6], "Testing notification...");
  // Index 11 is the fifth line of the second block (7 + 4), so test_notification logs its type as
  // info.
  EXPECT_EQ(lines[11], "Type: info");
}

TEST_F(NotificationTest, ServiceErrorsAreReturnedAfterTheLogBlock) {
  {
    // The service is told to answer every call with this error, which the command must pass on
    // after its own prefix.
    NotificationService service({"body"}, "too many notifications");
    auto a = call("test_notification");
    EXPECT_FALSE(a.ok);
    const std::string err = a.value.get<std::string>();
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(err.rfind("Failed to show desktop notification: ", 0), 0u) << err;
    EXPECT_NE(err.find("too many notifications"), std::string::npos) << err;
  }
  // Nobody owns the name any more: the bus answers for it.
  LogRecorder logs;
  // Here the error text comes from the bus, not from the recording service. So only the prefix,
  // and that something follows it, are checked.
  auto a = call("show_desktop_notification", {{"title", "t"}, {"message", "m"}, {"notificationType", "info"}});
  EXPECT_FALSE(a.ok);
  const std::string err = a.value.get<std::string>();
  EXPECT_EQ(err.rfind("Failed to show desktop notification: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("Failed to show desktop notification: ").size());
  // The six block lines are present although the call failed, so the block is logged before the
  // service is contacted.
  EXPECT_EQ(block(logs).size(), 6u);
}

TEST_F(NotificationTest, ArgumentErrorsComeBeforeAnyLogLine) {
  NotificationService service;
  LogRecorder logs;
  auto a = call("show_desktop_notification", {{"message", "m"}, {"notificationType", "info"}});
  EXPECT_FALSE(a.ok);
  // The missing key is named twice: once as the argument in error and again in the reason.
  EXPECT_EQ(a.value,
            "invalid args `title` for command `show_desktop_notification`: command show_desktop_notification "
            "missing required key title");
  auto b = call("show_desktop_notification", {{"title", "t"}, {"message", 5}, {"notificationType", "info"}});
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.value.get<std::string>().find("invalid type: integer `5`, expected a string"), std::string::npos);
  // Neither refusal wrote a block or reached the service: argument checks run first.
  EXPECT_TRUE(block(logs).empty());
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(NotificationTest, PermissionQuestionsAlwaysAnswerTrue) {
  LogRecorder logs;
  for (const char* name : {"check_screen_permission", "check_accessibility_permission"}) {
    auto a = call(name);
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.value, json(true)) << name;
  }
  // The permission commands answer without logging anything.
  EXPECT_TRUE(logs.lines().empty());
}

// The page's notification plugin, through the router with the program's own notifications.
class NotificationPluginTest : public NotificationTest {
 protected:
  // Plugin commands are addressed as "plugin:notification|<cmd>". The router's ok/value pair
  // becomes an Answer so the checks match those of call.
  testing::Answer plugin(const std::string& cmd, json args = json::object()) {
    auto [ok, value] = router_.call("plugin:notification|" + cmd, std::move(args));
    return {ok, std::move(value)};
  }

  // The plugin's show_notification is app::plugin_notices(), so the plugin's notices go the same
  // way as the program's own and land in the same recording service and log.
  testing::PluginRouter router_{app_, [] {
                                  PluginEnv env;
                                  env.show_notification = app::plugin_notices();
                                  return env;
                                }()};
};

TEST_F(NotificationPluginTest, NotifyAndShowReachTheServiceAsTheProgramsOwn) {
  LogRecorder logs;
  const json options = {{"title", "Break <b>time</b>"},
                        {"body", "Stand up & <stretch>"},
                        // What the framework's page may also send: taken, not shown.
                        {"icon", "/usr/share/icons/x.png"},
                        {"sound", "default"},
                        {"group", "g"},
                        {"extra", {{"k", 1}}},
                        {"schedule", nullptr}};
  {
    NotificationService service({"body", "body-markup"});
    // notify and show behave the same: each succeeds with a null value and sends one notification.
    for (const char* cmd : {"notify", "show"}) {
      auto a = plugin(cmd, {{"options", options}});
      EXPECT_TRUE(a.ok) << cmd << ": " << a.value;
      EXPECT_TRUE(a.value.is_null()) << cmd;
    }
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) {
      EXPECT_EQ(c.app_name, "com.tarnu.app");
      EXPECT_EQ(c.summary, "Break <b>time</b>");
      // Only the body is escaped for this markup-rendering service. The title arrives raw, as it
      // does for show_desktop_notification.
      EXPECT_EQ(c.body, "Stand up &amp; &lt;stretch&gt;");
      EXPECT_EQ(c.hints.at("desktop-entry"), "com.tarnu.app");
      EXPECT_EQ(c.hints.count("image-path"), 0u);
      // The icon option is not passed on: the call carries an empty app icon and no image hint.
      EXPECT_EQ(c.app_icon, "");
    }
  }
  {
    // Without a body the notice has an empty one.
    NotificationService service({"body"});
    EXPECT_TRUE(plugin("notify", {{"options", {{"title", "Only a title"}}}}).ok);
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Only a title");
    EXPECT_EQ(calls[0].body, "");
  }
  auto lines = block(logs);
  // Three notices of six lines each, none with an image. The log keeps the raw body, not the
  // escaped one sent to the service.
  ASSERT_EQ(lines.size(), 3u * 6u);
  EXPECT_EQ(lines[2], "Title: Break <b>time</b>");
  EXPECT_EQ(lines[3], "Message: Stand up & <stretch>");
  // Plugin notices have no type of their own and are logged as info.
  EXPECT_EQ(lines[4], "Type: info");
}

TEST_F(NotificationPluginTest, BadNoticesAreRefusedBeforeTheService) {
  NotificationService service;
  // A title of exactly the maximum length, sent at the end to show that the limit itself is
  // allowed.
  const std::string title_cap(notification_plugin::kMaxTitleBytes, 't');
  struct Case {
    std::string what;
    json args;
    std::string text;  // the refusal, whole
  };
  // The prefix shared by every refusal of the options argument. The scheduled case does not use
  // it.
  const std::string bad = "invalid args `options` for command `plugin:notification|notify`: ";
  const std::vector<Case> cases = {
      {"no options", json::object(), bad + "command plugin:notification|notify missing required key options"},
      {"options a text", {{"options", "hello"}}, bad + "invalid type: string \"hello\", expected a map"},
      {"no title", {{"options", {{"body", "b"}}}}, bad + "missing field `title`"},
      {"title a number",
       {{"options", {{"title", 5}}}},
       bad + "invalid type: integer `5`, expected a string in field `title`"},
      {"body a list",
       {{"options", {{"title", "t"}, {"body", {1}}}}},
       bad + "invalid type: sequence, expected a string in field `body`"},
      {"title too long",
       {{"options", {{"title", std::string(notification_plugin::kMaxTitleBytes + 1, 't')}}}},
       bad + "`title` is 1025 bytes, more than the 1024 a notification's title may have"},
      {"body too long",
       {{"options", {{"title", "t"}, {"body", std::string(notification_plugin::kMaxBodyBytes + 1, 'b')}}}},
       bad + "`body` is 16385 bytes, more than the 16384 a notification's body may have"},
      {"scheduled",
       {{"options", {{"title", "t"}, {"schedule", {{"at", {{"date", "2030-01-01T00:00:00Z"}}}}}}}},
       "scheduled notifications are not supported on this platform: a notification is shown when it is sent"},
  };
  // Each case must fail with exactly its whole refusal text, not just contain it.
  for (const auto& c : cases) {
    auto a = plugin("notify", c.args);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value, json(c.text)) << c.what;
  }
  // No refused case reached the service.
  EXPECT_TRUE(service.calls().empty());
  // The longest title and body that may be sent are sent whole.
  auto a = plugin(
      "notify", {{"options", {{"title", title_cap}, {"body", std::string(notification_plugin::kMaxBodyBytes, 'b')}}}});
  EXPECT_TRUE(a.ok) << a.value;
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, title_cap);
  // The body is compared by size only. Being sent whole means none of its 16384 bytes were cut.
  EXPECT_EQ(calls[0].body.size(), notification_plugin::kMaxBodyBytes);
}

TEST_F(NotificationPluginTest, PermissionIsGrantedAndPhoneOnlyCommandsAreRefused) {
  const std::vector<std::pair<std::string, json>> answers = {
      {"is_permission_granted", true},
      {"request_permission", "granted"},
      {"permission_state", "granted"},
      {"check_permissions", {{"display", "granted"}}},
  };
  for (const auto& [cmd, value] : answers) {
    auto a = plugin(cmd);
    EXPECT_TRUE(a.ok) << cmd;
    EXPECT_EQ(a.value, value) << cmd;
  }
  int refused = 0;
  // Walks every command the router's capability lists under the plugin prefix. Each one that is
  // neither notify, show nor an answered permission command must be refused.
  for (const auto& cmd : router_.capability().commands()) {
    if (cmd.rfind("plugin:notification|", 0) != 0) continue;
    const std::string name = cmd.substr(std::string("plugin:notification|").size());
    if (name == "notify" || name == "show" ||
        std::any_of(answers.begin(), answers.end(), [&](const auto& p) { return p.first == name; }))
      continue;
    ++refused;
    auto a = plugin(name, {{"options", {{"title", "t"}}}});
    EXPECT_FALSE(a.ok) << cmd;
    const std::string text = a.value.get<std::string>();
    EXPECT_EQ(text.rfind(cmd + " is not supported on this platform: ", 0), 0u) << text;
    // The prefix " is not supported on this platform: " is 36 characters, so more than cmd.size()
    // + 40 means at least five characters of reason follow it.
    EXPECT_GT(text.size(), cmd.size() + 40) << "a reason follows: " << text;
  }
  // Exactly ten plugin commands fall through to the refusal.
  EXPECT_EQ(refused, 10);
}

TEST_F(NotificationPluginTest, AServiceThatFailsOrIsMissingIsTheRefusal) {
  {
    NotificationService service({"body"}, "Do not disturb is on");
    auto a = plugin("show", {{"options", {{"title", "t"}}}});
    EXPECT_FALSE(a.ok);
    const std::string err = a.value.get<std::string>();
    EXPECT_EQ(err.rfind("Failed to show desktop notification: ", 0), 0u) << err;
    EXPECT_NE(err.find("Do not disturb is on"), std::string::npos) << err;
  }
  // With the service gone, the plugin's notify fails with the same prefix as the program's own
  // command.
  auto a = plugin("notify", {{"options", {{"title", "t"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind("Failed to show desktop notification: ", 0), 0u) << a.value;
}

}  // namespace
}  // namespace tarnu::platform
