// The window commands' refusals that come before any window is touched: the web inspector where
// the configuration does not enable it, and bad points and labels.
#include <gtest/gtest.h>

#include "core/command_call.hpp"
#include "platform/plugins/window_extras.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {

using json = nlohmann::json;
namespace {

TEST(WindowExtras, RefusalsComeBeforeTheWindow) {
  testing::RecordingApp app;
  core::CommandTable table;
  bool touched = false;
  WindowAccess access;
  access.window = [](const core::Args& a) -> GtkWidget* {
    if (a.opt_text("label").value_or("main") != "main") throw core::CommandError("window not found");
    throw core::CommandError("no window in this test");
  };
  access.view = [&touched]() -> WebKitWebView* {
    touched = true;
    return nullptr;
  };
  access.monitor = [&touched](GdkMonitor*) -> json {
    touched = true;
    return nullptr;
  };
  access.devtools = false;
  register_window_extras(table, access);
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"plugin:webview|internal_toggle_devtools", json::object(),
       "plugin:webview|internal_toggle_devtools is refused: this build does not enable the developer tools"},
      {"plugin:window|monitor_from_point",
       {{"y", 1}},
       "invalid args `x` for command `plugin:window|monitor_from_point`: command plugin:window|monitor_from_point "
       "missing required key x"},
      {"plugin:window|monitor_from_point",
       {{"x", "10"}, {"y", 1}},
       "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string \"10\", expected a "
       "number"},
      {"plugin:window|monitor_from_point",
       {{"x", 1}, {"y", nullptr}},
       "invalid args `y` for command `plugin:window|monitor_from_point`: invalid type: null, expected a number"},
      {"plugin:window|internal_toggle_maximize", {{"label", "settings"}}, "window not found"},
  };
  for (const auto& [cmd, args, text] : cases) {
    auto a = testing::call_command(table, app, cmd, args);
    ASSERT_TRUE(a.has_value()) << cmd;
    EXPECT_FALSE(a->ok) << cmd << " " << args;
    EXPECT_EQ(a->value, json(text)) << cmd << " " << args;
  }
  EXPECT_FALSE(touched);
}

}  // namespace
}  // namespace tarnu::platform
