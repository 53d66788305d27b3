// Asks the window manager way for a window to close: sends WM_DELETE_WINDOW to every
// top-level window titled <title> on $DISPLAY. Exit 0 when at least one was asked.
// Usage: close_request <title>
#include <cstdio>
#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <title>\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  int sent = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (std::strcmp(name, argv[1]) == 0) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = children[i];
          ev.xclient.message_type = protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(del);
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(dpy, children[i], False, NoEventMask, &ev);
          ++sent;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent > 0 ? 0 : 1;
}
