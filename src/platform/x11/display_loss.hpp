#pragma once
// Losing the X server (the desktop session ends, the server is killed) breaks every X
// connection of the process at once. Xlib's default, and the toolkit's, answer is to end the
// process on the spot, with no word in the log and the work session left open. Here the
// connections the program opens itself fail their calls instead, and the loss of the
// toolkit's connection runs the program's own ending.
#include <functional>
#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace tarnu::platform::x11 {

// Called once, on the thread that first meets the loss of a connection that is not one of
// ours (the toolkit's), with the display's name and the system's reason; it must not return.
using DisplayLostFn = std::function<void(const std::string& display, const std::string& reason)>;

// Installs the process-wide X I/O error handler. Call it after the toolkit has opened its
// display (the toolkit installs a handler of its own then, which this one replaces).
void install_display_loss_handler(DisplayLostFn on_lost);

// Opening an X connection holds Xlib's process-wide lock until the server has answered, and a
// grabbed server answers no connection but the one that grabbed it. The toolkit grabs the server
// while it opens its display and, inside the grab, takes that same lock: a connection of ours
// begun in that moment waits for the server, the toolkit for the lock, and the program hangs
// before it shows a window. Hold the toolkit's turn across its opening of the display;
// open_own_display waits while it is held, and the toolkit waits for an opening under way.
[[nodiscard]] std::unique_lock<std::mutex> toolkit_turn();

// XOpenDisplay for a connection of the program's own: when the server goes away, calls on it
// fail (and display_lost() turns true) instead of ending the process. Null when it cannot be
// opened. Close it with close_own_display.
Display* open_own_display(const char* name);
void close_own_display(Display* dpy);
// True once the connection's server has gone away.
bool display_lost(Display* dpy);

}  // namespace tarnu::platform::x11
