// Desktop notifications against a recording service on the test's own session bus, and the
// permission commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/command_registry.hpp"
#include "core/command_call.hpp"
#include "platform/notify/notifications.hpp"
#include "support/notification_service.hpp"

namespace tarnu::platform {

namespace {

using nlohmann::json;
using testing::call_command;
using testing::LogRecorder;
using testing::NotificationService;

const std::string kRule = [] {
  std::string s;
  for (int i = 0; i < 39; ++i) s += "\xE2\x95\x90";
  return s;
}();

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run the tests under dbus-run-session";
    // The service name is one per bus and CTest runs tests in parallel processes on the same
    // bus: one notification test at a time owns (or leaves free) the name.
    lock_fd_ = ::open(fmt::format("/tmp/tarnu-notification-tests-{}.lock", ::getuid()).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  testing::Answer call(const std::string& name, json args = json::object()) {
    auto answer = call_command(table_, app_, name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(testing::Answer{});
  }
  // The messages of the notification log lines, in order.
  static std::vector<std::string> block(const LogRecorder& logs) {
    std::vector<std::string> out;
    const std::string marker = "[tarnu_desktop::notification_window][INFO] ";
    for (const auto& l : logs.lines()) {
      auto at = l.text.find(marker);
      if (at != std::string::npos) out.push_back(l.text.substr(at + marker.size()));
    }
    return out;
  }

  int lock_fd_ = -1;
  testing::RecordingApp app_;
  core::CommandTable table_ = app::build_command_table();
};

TEST_F(NotificationTest, ShowsTitleBodyAndImageOfAnExistingFile) {
  NotificationService service;
  testing::TempDir dir;
  const auto image = dir / "shot one.png";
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
  EXPECT_EQ(calls[0].hints["image-path"], "file://" + dir.path().string() + "/shot%20one.png");
  EXPECT_EQ(calls[0].hints["desktop-entry"], "com.tarnu.app");

  // The block's own line breaks are escaped like every other in the log: a line is one record.
  const std::vector<std::string> expected = {"\\n" + kRule,          "\xF0\x9F\x94\x94 NOTIFICATION REQUEST",
                                             "Title: Capture saved", "Message: 3 screens",
                                             "Type: success",        "Image: " + image.string(),
                                             kRule + "\\n"};
  EXPECT_EQ(block(logs), expected);
}

TEST_F(NotificationTest, ImageIsLeftOutWhenMissingOrNotGiven) {
  NotificationService service;
  LogRecorder logs;
  call("show_desktop_notification",
       {{"title", "t"}, {"message", "m"}, {"notificationType", "info"}, {"imagePath", "/no/such/file.png"}});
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
  ASSERT_EQ(with_missing.size(), 7u);
  EXPECT_EQ(with_missing[5], "Image: /no/such/file.png");
  ASSERT_EQ(with_null.size(), 6u);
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
    EXPECT_EQ(calls[0].body, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &apos;quoted&apos;");
  }
  {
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
  ASSERT_EQ(lines.size(), 6u + 1u + 6u);
  EXPECT_EQ(lines[6], "Testing notification...");
  EXPECT_EQ(lines[11], "Type: info");
}

TEST_F(NotificationTest, ServiceErrorsAreReturnedAfterTheLogBlock) {
  {
    NotificationService service({"body"}, "too many notifications");
    auto a = call("test_notification");
    EXPECT_FALSE(a.ok);
    const std::string err = a.value.get<std::string>();
    EXPECT_EQ(err.rfind("Failed to show Windows notification: ", 0), 0u) << err;
    EXPECT_NE(err.find("too many notifications"), std::string::npos) << err;
  }
  // Nobody owns the name any more: the bus answers for it.
  LogRecorder logs;
  auto a = call("show_desktop_notification", {{"title", "t"}, {"message", "m"}, {"notificationType", "info"}});
  EXPECT_FALSE(a.ok);
  const std::string err = a.value.get<std::string>();
  EXPECT_EQ(err.rfind("Failed to show Windows notification: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("Failed to show Windows notification: ").size());
  EXPECT_EQ(block(logs).size(), 6u);
}

TEST_F(NotificationTest, ArgumentErrorsComeBeforeAnyLogLine) {
  NotificationService service;
  LogRecorder logs;
  auto a = call("show_desktop_notification", {{"message", "m"}, {"notificationType", "info"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "invalid args `title` for command `show_desktop_notification`: command show_desktop_notification "
            "missing required key title");
  auto b = call("show_desktop_notification", {{"title", "t"}, {"message", 5}, {"notificationType", "info"}});
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.value.get<std::string>().find("invalid type: integer `5`, expected a string"), std::string::npos);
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
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace tarnu::platform
