#include <stdexcept>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "platform/webview/window_guard.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {
namespace {

class FakeWindows : public WindowOps {
 public:
  bool window = true;
  bool monitors_fail = false;
  bool center_fails = false;
  bool focus_fails = false;
  std::vector<MonitorSize> monitors{{std::string("HDMI-1"), 1920, 1080}, {std::nullopt, 1280, 1024}};
  int centred = 0;
  int focused = 0;

  bool has_window(const std::string& label) const override { return window && label == "main"; }
  std::vector<MonitorSize> available_monitors() const override {
    if (monitors_fail) throw std::runtime_error("display gone");
    return monitors;
  }
  void center(const std::string&) override {
    if (center_fails) throw std::runtime_error("no geometry");
    ++centred;
  }
  void focus(const std::string&) override {
    if (focus_fails) throw std::runtime_error("not focusable");
    ++focused;
  }
};

class WindowGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log::install({std::make_shared<core::log::CallbackSink>([this](const std::string& line, core::log::Level) {
      std::lock_guard lk(m_);
      lines_.push_back(line.substr(line.find("] ") + 2));
    })});
  }
  void TearDown() override { core::log::uninstall(); }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  std::atomic<bool> timer_running_{false};
  testing::RecordingApp app_;
  FakeWindows windows_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(WindowGuardTest, CentringOutcomes) {
  EXPECT_EQ(center_main_window(windows_), std::nullopt);
  EXPECT_EQ(windows_.centred, 1);
  EXPECT_TRUE(lines().empty());  // the monitor list and success are debug records

  windows_.center_fails = true;
  EXPECT_EQ(center_main_window(windows_), std::nullopt);
  windows_.center_fails = false;
  windows_.monitors.clear();
  EXPECT_EQ(center_main_window(windows_), std::nullopt);
  windows_.monitors_fail = true;
  EXPECT_EQ(center_main_window(windows_), std::nullopt);
  EXPECT_EQ(windows_.centred, 1);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Failed to center window: no geometry", "No monitors found.",
                                      "Could not get available monitors: display gone. Unable to verify monitors."}));
  windows_.window = false;
  EXPECT_EQ(center_main_window(windows_), std::optional<std::string>("Failed to get main window"));
}

TEST_F(WindowGuardTest, CloseIsAllowedWhileNoTimerRuns) {
  EXPECT_FALSE(guard_close_while_running(windows_, "main", timer_running_, *app_.handle()));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(windows_.focused, 0);
}

TEST_F(WindowGuardTest, EveryCloseWhileRunningIsRefusedAnnouncedAndFocused) {
  timer_running_.store(true);
  EXPECT_TRUE(guard_close_while_running(windows_, "main", timer_running_, *app_.handle()));
  EXPECT_TRUE(guard_close_while_running(windows_, "main", timer_running_, *app_.handle()));
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "attempt_close_while_running");
    EXPECT_TRUE(e.payload.is_null());
  }
  EXPECT_EQ(windows_.focused, 2);

  windows_.focus_fails = true;
  EXPECT_TRUE(guard_close_while_running(windows_, "main", timer_running_, *app_.handle()));
  EXPECT_EQ(lines(), std::vector<std::string>{"Failed to focus window on close attempt: not focusable"});

  timer_running_.store(false);
  EXPECT_FALSE(guard_close_while_running(windows_, "main", timer_running_, *app_.handle()));
  EXPECT_EQ(app_.events().size(), 3u);
}

TEST_F(WindowGuardTest, SecondInstanceOnlyFocuses) {
  on_second_instance(windows_, {"--flag", "x"}, "/somewhere");
  EXPECT_EQ(windows_.focused, 1);
  windows_.focus_fails = true;
  on_second_instance(windows_, {}, "");
  EXPECT_EQ(lines(), (std::vector<std::string>{"Another instance detected. Focusing main window.",
                                               "Another instance detected. Focusing main window."}));
  EXPECT_EQ(windows_.centred, 0);
}

}  // namespace
}  // namespace tarnu::platform
