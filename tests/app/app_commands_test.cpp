// The program's own commands, called through the program's whole command table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_registry.hpp"
#include "support/test_support.hpp"

namespace tarnu::app {
namespace {

TEST(AppCommands, ForceExitRepliesFirstThenExitsWithZero) {
  testing::RecordingApp app;
  core::AppState state = core::AppState::create(nullptr);
  core::CommandTable real = build_command_table({});
  ASSERT_TRUE(real.contains("force_exit_app"));
  std::vector<std::string> order;
  app.handle()->set_exit([&](int code) { order.push_back("exit " + std::to_string(code)); });
  auto handle = app.handle();
  ASSERT_TRUE(real.dispatch("force_exit_app", {{"appHandle", "ignored"}}, core::CommandContext{state, handle, {}},
                            [&](bool ok, nlohmann::json v) {
                              // A host delivers replies through the main queue as well.
                              handle->main_queue().post(
                                  [&, ok, v] { order.push_back(ok && v.is_null() ? "reply null" : "bad"); });
                            }));
  EXPECT_EQ(order, (std::vector<std::string>{"reply null", "exit 0"}));
}

}  // namespace
}  // namespace tarnu::app
