#include "platform/x11/x11_screen.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "common/utf8_text.hpp"
#include "platform/x11/display_loss.hpp"

namespace tarnu::platform::x11 {

namespace {

// Xlib's default error handler ends the process (and a toolkit's may abort). Ours records
// the error for the thread that asked to trap it (each X11Screen is used from one thread
// with its own connection) and passes every other error on to the handler it replaced.
using ErrorHandler = int (*)(Display*, XErrorEvent*);
std::atomic<ErrorHandler> g_previous_handler{nullptr};
thread_local int* t_trapped_error = nullptr;

int trap_handler(Display* dpy, XErrorEvent* ev) {
  if (t_trapped_error) {
    if (*t_trapped_error == 0) *t_trapped_error = ev->error_code;
    return 0;
  }
  ErrorHandler previous = g_previous_handler.load();
  return previous ? previous(dpy, ev) : 0;
}

// Collects the X errors raised while it lives (after an XSync at the end).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy), outer_(t_trapped_error) {
    // Installed again at every trap: a toolkit that set its own handler since then keeps
    // getting its errors through ours.
    ErrorHandler replaced = XSetErrorHandler(trap_handler);
    if (replaced != trap_handler) g_previous_handler.store(replaced);
    t_trapped_error = &code_;
  }
  ~ErrorTrap() { t_trapped_error = outer_; }
  // Syncs and returns the first error code seen (0: none).
  int finish() {
    XSync(dpy_, False);
    return code_;
  }
  int code() const { return code_; }

 private:
  Display* dpy_;
  int* outer_;
  int code_ = 0;
};

std::string error_text(Display* dpy, int code) {
  char buf[256] = {0};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf;
}

std::string latin1_to_utf8(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

struct X11Screen::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  int screen = 0;
  Visual* visual = nullptr;
  int depth = 0;

  bool shm_available = false;
  XShmSegmentInfo shm{};
  std::size_t shm_capacity = 0;
  bool shm_attached = false;

  // Atom names never change on a server: each monitor name costs one round trip, once.
  std::map<Atom, std::string> atom_names;

  const std::string& atom_name(Atom atom) {
    auto it = atom_names.find(atom);
    if (it != atom_names.end()) return it->second;
    std::string name;
    if (char* raw = XGetAtomName(dpy, atom)) {
      name = sanitize_utf8(raw);
      XFree(raw);
    }
    return atom_names.emplace(atom, std::move(name)).first->second;
  }

  Atom utf8_string = 0, net_wm_name = 0, net_client_list = 0, net_wm_state = 0, net_wm_state_hidden = 0,
       wm_state = 0;

  ~Impl() {
    release_shm();
    if (dpy) close_own_display(dpy);
  }

  void release_shm() {
    if (shm_attached) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
      shm_attached = false;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
    shm_capacity = 0;
  }

  // Makes sure one attached segment of at least `bytes` exists; false when SHM cannot be
  // used here (a remote display, say), after which grabs use XGetImage.
  bool ensure_shm(std::size_t bytes) {
    if (!shm_available) return false;
    if (shm_attached && shm_capacity >= bytes) return true;
    release_shm();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      shm_available = false;
      return false;
    }
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(shmat(id, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      shm = XShmSegmentInfo{};
      shm_available = false;
      return false;
    }
    shm.readOnly = False;
    ErrorTrap trap(dpy);
    Status ok = XShmAttach(dpy, &shm);
    int err = trap.finish();
    // Marked for removal at once: the segment goes away with the last detach, even if the
    // process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!ok || err != 0) {
      shmdt(shm.shmaddr);
      shm = XShmSegmentInfo{};
      shm_available = false;
      return false;
    }
    shm_attached = true;
    shm_capacity = bytes;
    return true;
  }

  std::optional<std::vector<unsigned char>> get_property(Window w, Atom prop, Atom type, int& format,
                                                         Atom& actual_type, unsigned long& items) {
    unsigned char* data = nullptr;
    unsigned long after = 0;
    ErrorTrap trap(dpy);
    int rc = XGetWindowProperty(dpy, w, prop, 0, LONG_MAX / 4, False, type, &actual_type, &format, &items,
                                &after, &data);
    if (rc != Success || trap.code() != 0 || actual_type == 0) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::vector<unsigned char> out(data, data + items * unit);
    XFree(data);
    return out;
  }

  std::string window_title(Window w) {
    int format = 0;
    Atom type = 0;
    unsigned long items = 0;
    if (auto name = get_property(w, net_wm_name, utf8_string, format, type, items); name && type == utf8_string) {
      return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
    }
    XTextProperty prop{};
    ErrorTrap trap(dpy);
    Status ok = XGetWMName(dpy, w, &prop);
    if (!ok || trap.code() != 0 || !prop.value) {
      if (prop.value) XFree(prop.value);
      return {};
    }
    std::string title;
    if (prop.encoding == XA_STRING) {
      title = latin1_to_utf8(prop.value, prop.nitems);
    } else if (prop.encoding == utf8_string) {
      title = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(prop.value), prop.nitems));
    } else {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && list && count > 0) {
        title = sanitize_utf8(list[0]);
      } else {
        title = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(prop.value), prop.nitems));
      }
      if (list) XFreeStringList(list);
    }
    XFree(prop.value);
    return title;
  }

  bool has_hidden_state(Window w) {
    int format = 0;
    Atom type = 0;
    unsigned long items = 0;
    auto state = get_property(w, net_wm_state, XA_ATOM, format, type, items);
    if (state && type == XA_ATOM && format == 32) {
      const long* atoms = reinterpret_cast<const long*>(state->data());
      for (unsigned long i = 0; i < items; ++i)
        if (static_cast<Atom>(atoms[i]) == net_wm_state_hidden) return true;
      return false;
    }
    // No EWMH state: ICCCM's IconicState means minimized as well.
    auto icccm = get_property(w, wm_state, wm_state, format, type, items);
    if (icccm && type == wm_state && format == 32 && items >= 1) {
      const long* v = reinterpret_cast<const long*>(icccm->data());
      if (v[0] == IconicState) return true;
    }
    return false;
  }
};

X11Screen::X11Screen(const std::string& display_name, bool use_shm) : impl_(std::make_unique<Impl>()) {
  // A connection of our own: when the server goes away, grabs fail instead of ending the process.
  impl_->dpy = open_own_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl_->dpy) {
    const char* shown = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
    throw std::runtime_error(fmt::format("cannot open X display {}", shown ? shown : "(DISPLAY not set)"));
  }
  Display* dpy = impl_->dpy;
  impl_->screen = DefaultScreen(dpy);
  impl_->root = RootWindow(dpy, impl_->screen);
  impl_->visual = DefaultVisual(dpy, impl_->screen);
  impl_->depth = DefaultDepth(dpy, impl_->screen);
  impl_->shm_available = use_shm && XShmQueryExtension(dpy);
  impl_->utf8_string = XInternAtom(dpy, "UTF8_STRING", False);
  impl_->net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  impl_->net_client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  impl_->net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  impl_->net_wm_state_hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
  impl_->wm_state = XInternAtom(dpy, "WM_STATE", False);
}

X11Screen::~X11Screen() = default;

bool X11Screen::using_shm() const { return impl_->shm_available; }

std::vector<MonitorInfo> X11Screen::list_monitors() {
  Display* dpy = impl_->dpy;
  std::vector<MonitorInfo> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool randr = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor);
  if (randr && (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, impl_->root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      MonitorInfo m;
      if (monitors[i].name) m.name = impl_->atom_name(monitors[i].name);
      m.x = monitors[i].x;
      m.y = monitors[i].y;
      m.width = static_cast<std::uint32_t>(std::max(0, monitors[i].width));
      m.height = static_cast<std::uint32_t>(std::max(0, monitors[i].height));
      out.push_back(std::move(m));
    }
    if (monitors) XRRFreeMonitors(monitors);
  } else if (randr && (major > 1 || (major == 1 && minor >= 2))) {
    // Before monitors existed: every connected output that drives a CRTC.
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, impl_->root)) {
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        if (!oi) continue;
        if (oi->connection == RR_Connected && oi->crtc) {
          if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc)) {
            MonitorInfo m;
            m.name = sanitize_utf8(std::string_view(oi->name, static_cast<std::size_t>(oi->nameLen)));
            m.x = ci->x;
            m.y = ci->y;
            m.width = ci->width;
            m.height = ci->height;
            out.push_back(std::move(m));
            XRRFreeCrtcInfo(ci);
          }
        }
        XRRFreeOutputInfo(oi);
      }
      XRRFreeScreenResources(res);
    }
  }
  if (out.empty()) {
    // No RandR (or nothing it reports): the whole screen is the one monitor.
    MonitorInfo m;
    m.name = fmt::format("screen{}", impl_->screen);
    m.width = static_cast<std::uint32_t>(DisplayWidth(dpy, impl_->screen));
    m.height = static_cast<std::uint32_t>(DisplayHeight(dpy, impl_->screen));
    out.push_back(std::move(m));
  }
  return out;
}

void X11Screen::capture(const MonitorInfo& monitor, RgbaImage& out) {
  Display* dpy = impl_->dpy;
  // Only the part of the monitor that lies on the root window can be read.
  const long root_w = DisplayWidth(dpy, impl_->screen), root_h = DisplayHeight(dpy, impl_->screen);
  const long x0 = std::max<long>(0, monitor.x), y0 = std::max<long>(0, monitor.y);
  const long x1 = std::min<long>(root_w, static_cast<long>(monitor.x) + monitor.width);
  const long y1 = std::min<long>(root_h, static_cast<long>(monitor.y) + monitor.height);
  if (x1 <= x0 || y1 <= y0) throw std::runtime_error("monitor lies outside the screen");
  const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);

  XImage* img = nullptr;
  bool from_shm = false;
  if (impl_->shm_available) {
    img = XShmCreateImage(dpy, impl_->visual, static_cast<unsigned>(impl_->depth), ZPixmap, nullptr, &impl_->shm, w, h);
    if (img) {
      std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * h;
      if (impl_->ensure_shm(bytes)) {
        img->data = impl_->shm.shmaddr;
        ErrorTrap trap(dpy);
        Bool ok = XShmGetImage(dpy, impl_->root, img, static_cast<int>(x0), static_cast<int>(y0), AllPlanes);
        int err = trap.finish();
        if (ok && err == 0) {
          from_shm = true;
        } else {
          img->data = nullptr;
          XDestroyImage(img);
          img = nullptr;
        }
      } else {
        img->data = nullptr;
        XDestroyImage(img);
        img = nullptr;
      }
    }
  }
  if (!img) {
    ErrorTrap trap(dpy);
    img = XGetImage(dpy, impl_->root, static_cast<int>(x0), static_cast<int>(y0), w, h, AllPlanes, ZPixmap);
    int err = trap.finish();
    if (!img || err != 0) {
      if (img) XDestroyImage(img);
      throw std::runtime_error(err != 0 ? fmt::format("XGetImage failed: {}", error_text(dpy, err))
                                        : std::string("XGetImage failed"));
    }
  }

  const bool native_layout = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                             img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
  if (from_shm && native_layout) {
    // The usual case: the segment already holds B, G, R, X rows, which the encoders take as
    // they are. No copy of the picture is made.
    out.width = w;
    out.height = h;
    out.layout = PixelLayout::Bgrx;
    out.stride = static_cast<std::size_t>(img->bytes_per_line);
    out.external = reinterpret_cast<const std::uint8_t*>(img->data);
    out.pixels.clear();
    img->data = nullptr;  // the segment is ours to reuse, not the image's to free
    XDestroyImage(img);
    return;
  }

  out.reset_rgba(w, h);
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  for (unsigned y = 0; y < h; ++y) {
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    if (native_layout) {
      // Memory order B, G, R, X: swap to R, G, B and set alpha to 255.
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::size_t>(y) * img->bytes_per_line);
      auto* d32 = reinterpret_cast<std::uint32_t*>(dst);
      for (unsigned x = 0; x < w; ++x) {
        std::uint32_t p = src[x];
        d32[x] = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
      }
    } else {
      // Any other visual: one pixel at a time through its masks.
      for (unsigned x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        auto channel = [&](unsigned long mask, int shift) {
          unsigned long v = (p & mask) >> shift, max = mask >> shift;
          return static_cast<std::uint8_t>(max ? v * 255 / max : 0);
        };
        dst[x * 4 + 0] = channel(img->red_mask, rs);
        dst[x * 4 + 1] = channel(img->green_mask, gs);
        dst[x * 4 + 2] = channel(img->blue_mask, bs);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  if (from_shm) img->data = nullptr;
  XDestroyImage(img);
}

std::vector<WindowInfo> X11Screen::list_windows() {
  Display* dpy = impl_->dpy;
  std::vector<WindowInfo> out;
  int format = 0;
  Atom type = 0;
  unsigned long items = 0;
  auto clients = impl_->get_property(impl_->root, impl_->net_client_list, XA_WINDOW, format, type, items);
  if (clients && type == XA_WINDOW && format == 32) {
    // A window manager keeps the list of managed top-level windows; minimized ones carry
    // _NET_WM_STATE_HIDDEN.
    const long* ids = reinterpret_cast<const long*>(clients->data());
    for (unsigned long i = 0; i < items; ++i) {
      Window w = static_cast<Window>(ids[i]);
      // A minimized window is left out by the caller anyway: its title is not fetched.
      if (impl_->has_hidden_state(w)) out.push_back({{}, true});
      else out.push_back({impl_->window_title(w), false});
    }
    return out;
  }
  // No window manager: the root's children are the top-level windows; one that is not
  // viewable is not on screen, which is what minimized means here.
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  {
    ErrorTrap trap(dpy);
    Status ok = XQueryTree(dpy, impl_->root, &root_ret, &parent, &children, &n);
    if (!ok || trap.code() != 0) {
      if (children) XFree(children);
      throw std::runtime_error("XQueryTree failed on the root window");
    }
  }
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs{};
    bool viewable = false;
    {
      ErrorTrap trap(dpy);
      // A window closed meanwhile raises BadWindow; it is simply left out.
      if (!XGetWindowAttributes(dpy, children[i], &attrs) || trap.finish() != 0) continue;
      viewable = attrs.map_state == IsViewable;
    }
    if (attrs.c_class == InputOnly) continue;
    if (!viewable) out.push_back({{}, true});
    else out.push_back({impl_->window_title(children[i]), false});
  }
  if (children) XFree(children);
  return out;
}

}  // namespace tarnu::platform::x11
