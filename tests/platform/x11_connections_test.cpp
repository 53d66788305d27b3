// A connection of the program's own opened while the toolkit opens its display. The toolkit grabs
// the server and, inside the grab, installs an error trap, which takes Xlib's process-wide lock;
// opening a connection holds that lock until the server answers, and a grabbed server answers no
// one else. Begun in that moment, the opening would wait for the server and the toolkit for the
// lock: the program hung before its window. The opening waits for the toolkit's turn instead.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/x11/display_loss.hpp"
#include "support/xvfb.hpp"
// Last: Xlib's macros (None, Status, ...) must not reach the headers above.
#include <X11/Xlib.h>

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

TEST(X11Connections, AnOpeningWaitsForTheToolkitsTurnInsteadOfHangingBehindItsGrab) {
  testing::XvfbServer xvfb;
  const std::string name = xvfb.display();

  // The toolkit's opening, as it goes: its own connection, the server grabbed.
  auto turn = x11::toolkit_turn();
  Display* toolkit = XOpenDisplay(name.c_str());
  ASSERT_NE(toolkit, nullptr);
  XGrabServer(toolkit);
  XSync(toolkit, False);

  std::atomic<bool> asked{false};
  auto opened = std::async(std::launch::async, [&] {
    asked = true;
    Display* own = x11::open_own_display(name.c_str());
    const bool ok = own != nullptr;
    x11::close_own_display(own);
    return ok;
  });
  while (!asked) std::this_thread::yield();
  // Time for the opening to reach the server, had it not waited for the turn: the check below
  // then fails rather than passes by luck.
  std::this_thread::sleep_for(200ms);

  // The toolkit's error trap, inside its grab.
  auto trap = std::async(std::launch::async, [] {
    auto previous = XSetErrorHandler(ignore_errors);
    XSetErrorHandler(previous);
  });
  const bool trapped = trap.wait_for(20s) == std::future_status::ready;
  // Released either way, so that a failure ends instead of hanging.
  XUngrabServer(toolkit);
  XFlush(toolkit);
  EXPECT_TRUE(trapped) << "the toolkit waited for Xlib's lock, held by an opening stuck behind its grab";
  trap.wait();
  XCloseDisplay(toolkit);
  EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout) << "opened during the toolkit's turn";

  turn.unlock();
  EXPECT_TRUE(opened.get());
}

}  // namespace
}  // namespace tarnu::platform
