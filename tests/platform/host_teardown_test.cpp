// The host's callbacks reach it through weak handles: a source the host queued on the main loop
// that runs after the host is gone finds nothing (under the address sanitizer, a callback that
// kept a plain pointer is reported as a use of freed memory here).
#include <cstdlib>
#include <memory>

#include <glib.h>
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/dispatch.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/host.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tarnu::platform {
namespace {

TEST(HostTeardown, AnExitQueuedJustBeforeTheHostWentFindsNoHostWhenItRuns) {
  testing::XvfbServer xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  testing::RecordingApp app;
  const AppContext context = build_app_context();
  auto host = std::make_unique<WebviewHost>(context, app.handle(), core::AppState::create(nullptr),
                                            std::make_shared<const core::CommandTable>(), HostOptions{});
  // The exit is handed to the main loop as an idle source; the host goes before the loop runs it.
  app.handle()->exit(3);
  host.reset();
  int dispatched = 0;
  while (g_main_context_iteration(nullptr, FALSE)) ++dispatched;
  EXPECT_GE(dispatched, 1);
}

}  // namespace
}  // namespace tarnu::platform
