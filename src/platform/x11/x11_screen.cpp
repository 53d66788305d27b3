#include "platform/x11/x11_screen.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/xcb.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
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

// An XImage that frees itself. An image over the shared-memory segment never frees its
// pixels: the segment is reused by the next grab, and the caller may still be reading it.
struct ImageFree {
  bool pixels_borrowed = false;
  void operator()(XImage* img) const {
    if (pixels_borrowed) img->data = nullptr;
    XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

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

// Items as they come over the wire, each turned into the wider type Xlib hands them out as.
template <class Wire, class Widened>
void widen(const unsigned char* value, std::size_t length, std::vector<unsigned char>& out) {
  const std::size_t n = length / sizeof(Wire);
  out.resize(n * sizeof(Widened));
  for (std::size_t i = 0; i < n; ++i) {
    Wire item;
    std::memcpy(&item, value + i * sizeof(Wire), sizeof(Wire));
    const Widened widened = item;
    std::memcpy(out.data() + i * sizeof(Widened), &widened, sizeof(Widened));
  }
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
      name = common::sanitize_utf8(raw);
      XFree(raw);
    }
    return atom_names.emplace(atom, std::move(name)).first->second;
  }

  bool randr_known = false;
  int randr_major = 0, randr_minor = 0;  // 0: no RandR

  Atom utf8_string = 0, net_wm_name = 0, net_client_list = 0, net_wm_state = 0, net_wm_state_hidden = 0, wm_state = 0;

  ~Impl() {
    release_shm();
    if (dpy) close_own_display(dpy);
  }

  // Once the server is gone, Xlib hands out no room for a request and the extension
  // libraries write into it regardless: nothing may be asked on a broken connection.
  bool connection_lost() const { return xcb_connection_has_error(xcb) != 0; }
  void ensure_connected() const {
    if (connection_lost()) throw std::runtime_error("the connection to the X server was lost");
  }

  void release_shm() {
    if (shm_attached && !connection_lost()) {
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

  // Window listings send every request of a stage before reading the first reply, through
  // the XCB connection beneath Xlib's: one round trip for all windows instead of several per
  // window. A request about a window that is gone meanwhile gets its error in its reply,
  // which leaves that window out; Xlib's error handler never sees it.
  xcb_connection_t* xcb = nullptr;

  // All of it: the length XGetWindowProperty sends for LONG_MAX / 4 (the field is 32 bits).
  static constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu;
  // The length XGetWMName asks for.
  static constexpr std::uint32_t kWmNameLength = 1000000;

  xcb_get_property_cookie_t ask_property(xcb_window_t w, Atom prop, Atom type, std::uint32_t length = kWholeProperty) {
    return xcb_get_property(xcb, 0, w, static_cast<xcb_atom_t>(prop), static_cast<xcb_atom_t>(type), 0, length);
  }
  void drop(xcb_get_property_cookie_t cookie) { xcb_discard_reply(xcb, cookie.sequence); }

  // A property's value as XGetWindowProperty hands it over, so that titles read the same
  // whichever way they were fetched: 16- and 32-bit items widened to short and long (signed,
  // as Xlib widens them), a zero byte after the data. Nullopt for an error (the window is
  // gone) or a property that is not set.
  struct Property {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> bytes;  // the data and the zero byte
    const unsigned char* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size() - 1; }
    const long* longs() const { return reinterpret_cast<const long*>(bytes.data()); }
  };

  std::optional<Property> take_property(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(xcb, cookie, &error);
    std::free(error);
    if (!reply) return std::nullopt;
    std::optional<Property> out;
    const auto* value = static_cast<const unsigned char*>(xcb_get_property_value(reply));
    const auto length = static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply)));
    if (reply->type != XCB_NONE && (reply->format == 8 || reply->format == 16 || reply->format == 32)) {
      Property p;
      p.type = reply->type;
      p.format = reply->format;
      p.items = reply->value_len;
      if (p.format == 8) p.bytes.assign(value, value + length);
      else if (p.format == 16) widen<std::int16_t, short>(value, length, p.bytes);
      else widen<std::int32_t, long>(value, length, p.bytes);
      p.bytes.push_back(0);
      out = std::move(p);
    }
    std::free(reply);
    return out;
  }

  // The title from _NET_WM_NAME when it is UTF-8 text, else from WM_NAME in whatever
  // encoding it carries (Latin-1, UTF-8, compound text).
  std::string title_of(const std::optional<Property>& net_name, std::optional<Property> wm_name) {
    if (net_name && net_name->type == utf8_string)
      return common::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(net_name->data()), net_name->size()));
    if (!wm_name) return {};
    if (wm_name->type == XA_STRING) return latin1_to_utf8(wm_name->data(), wm_name->items);
    if (wm_name->type == utf8_string)
      return common::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(wm_name->data()), wm_name->items));
    XTextProperty prop{};
    prop.value = wm_name->bytes.data();
    prop.encoding = wm_name->type;
    prop.format = wm_name->format;
    prop.nitems = wm_name->items;
    std::string title;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && list && count > 0) {
      title = common::sanitize_utf8(list[0]);
    } else {
      title = common::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(prop.value), prop.nitems));
    }
    if (list) XFreeStringList(list);
    return title;
  }

  // The title's two properties, asked for together.
  struct TitleRequest {
    xcb_get_property_cookie_t net_name, wm_name;
  };
  TitleRequest ask_title(xcb_window_t w) {
    return {ask_property(w, net_wm_name, utf8_string), ask_property(w, XA_WM_NAME, AnyPropertyType, kWmNameLength)};
  }
  std::string take_title(const TitleRequest& r) {
    auto net_name = take_property(r.net_name);
    if (net_name && net_name->type == utf8_string) {
      drop(r.wm_name);
      return title_of(net_name, std::nullopt);
    }
    return title_of(net_name, take_property(r.wm_name));
  }
  void drop_title(const TitleRequest& r) {
    drop(r.net_name);
    drop(r.wm_name);
  }

  // Minimized: _NET_WM_STATE holds _NET_WM_STATE_HIDDEN; without that property, ICCCM's
  // IconicState in WM_STATE.
  bool hidden_by(const std::optional<Property>& state, const std::optional<Property>& icccm) const {
    if (state && state->type == XA_ATOM && state->format == 32) {
      for (unsigned long i = 0; i < state->items; ++i)
        if (static_cast<Atom>(state->longs()[i]) == net_wm_state_hidden) return true;
      return false;
    }
    return icccm && icccm->type == wm_state && icccm->format == 32 && icccm->items >= 1 &&
           icccm->longs()[0] == IconicState;
  }

  class Listing;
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
  impl_->xcb = XGetXCBConnection(dpy);
}

X11Screen::~X11Screen() = default;

bool X11Screen::using_shm() const { return impl_->shm_available; }

std::vector<capture::MonitorInfo> X11Screen::list_monitors() {
  impl_->ensure_connected();
  Display* dpy = impl_->dpy;
  std::vector<capture::MonitorInfo> out;
  if (!impl_->randr_known) {
    // The version a server speaks does not change while the connection lasts: asked once.
    // A query that failed (the connection is breaking) is asked again next time.
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
      impl_->randr_known = !display_lost(dpy);
    } else if (XRRQueryVersion(dpy, &major, &minor)) {
      impl_->randr_known = true;
      impl_->randr_major = major;
      impl_->randr_minor = minor;
    }
  }
  const int major = impl_->randr_major, minor = impl_->randr_minor;
  const bool randr = major > 0;
  if (randr && (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, impl_->root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      capture::MonitorInfo m;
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
            capture::MonitorInfo m;
            m.name = common::sanitize_utf8(std::string_view(oi->name, static_cast<std::size_t>(oi->nameLen)));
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
    capture::MonitorInfo m;
    m.name = fmt::format("screen{}", impl_->screen);
    m.width = static_cast<std::uint32_t>(DisplayWidth(dpy, impl_->screen));
    m.height = static_cast<std::uint32_t>(DisplayHeight(dpy, impl_->screen));
    out.push_back(std::move(m));
  }
  return out;
}

void X11Screen::capture(const capture::MonitorInfo& monitor, capture::RgbaImage& out) {
  impl_->ensure_connected();
  Display* dpy = impl_->dpy;
  // Only the part of the monitor that lies on the root window can be read.
  const long root_w = DisplayWidth(dpy, impl_->screen), root_h = DisplayHeight(dpy, impl_->screen);
  const long x0 = std::max<long>(0, monitor.x), y0 = std::max<long>(0, monitor.y);
  const long x1 = std::min<long>(root_w, static_cast<long>(monitor.x) + monitor.width);
  const long y1 = std::min<long>(root_h, static_cast<long>(monitor.y) + monitor.height);
  if (x1 <= x0 || y1 <= y0) throw std::runtime_error("monitor lies outside the screen");
  const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);

  ImagePtr img;
  bool from_shm = false;
  if (impl_->shm_available) {
    ImagePtr shared(
        XShmCreateImage(dpy, impl_->visual, static_cast<unsigned>(impl_->depth), ZPixmap, nullptr, &impl_->shm, w, h),
        ImageFree{true});
    if (shared && impl_->ensure_shm(static_cast<std::size_t>(shared->bytes_per_line) * h)) {
      shared->data = impl_->shm.shmaddr;
      ErrorTrap trap(dpy);
      Bool ok = XShmGetImage(dpy, impl_->root, shared.get(), static_cast<int>(x0), static_cast<int>(y0), AllPlanes);
      // The grab waits for its reply, and the server's errors up to it come in before it:
      // no sync is needed to have them.
      if (ok && trap.code() == 0) {
        img = std::move(shared);
        from_shm = true;
      }
    }
  }
  if (!img) {
    impl_->ensure_connected();  // the shared-memory grab may be what met the loss
    ErrorTrap trap(dpy);
    img.reset(XGetImage(dpy, impl_->root, static_cast<int>(x0), static_cast<int>(y0), w, h, AllPlanes, ZPixmap));
    int err = trap.code();  // as above: the reply comes after any error
    if (!img || err != 0) {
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
    out.layout = capture::PixelLayout::Bgrx;
    out.stride = static_cast<std::size_t>(img->bytes_per_line);
    out.external = reinterpret_cast<const std::uint8_t*>(img->data);
    out.pixels.clear();
    return;
  }

  out.reset_rgba(w, h);
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  for (unsigned y = 0; y < h; ++y) {
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    if (native_layout) {
      // Memory order B, G, R, X: swap to R, G, B and set alpha to 255.
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data +
                                                               static_cast<std::size_t>(y) * img->bytes_per_line);
      auto* d32 = reinterpret_cast<std::uint32_t*>(dst);
      for (unsigned x = 0; x < w; ++x) {
        std::uint32_t p = src[x];
        d32[x] = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
      }
    } else {
      // Any other visual: one pixel at a time through its masks.
      for (unsigned x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(img.get(), static_cast<int>(x), static_cast<int>(y));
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
}

// Two steps, each one round trip: the window manager's client list and the root's children
// together, then everything about every window at once. Between the steps and after the
// second, the caller does its own work while the server answers.
class X11Screen::Impl::Listing final : public capture::WindowListing {
 public:
  explicit Listing(Impl& x) : x_(x) {
    x.ensure_connected();
    // The second answer is only needed when there is no first.
    client_list_ = x.ask_property(static_cast<xcb_window_t>(x.root), x.net_client_list, XA_WINDOW);
    tree_ = xcb_query_tree(x.xcb, static_cast<xcb_window_t>(x.root));
    xcb_flush(x.xcb);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Answers never collected would stay queued on the connection.
  ~Listing() override {
    if (step_ == Step::Asked) {
      x_.drop(client_list_);
      xcb_discard_reply(x_.xcb, tree_.sequence);
    }
    for (std::size_t i = next_; i < clients_asked_.size(); ++i) {
      x_.drop(clients_asked_[i].state);
      x_.drop(clients_asked_[i].icccm_state);
      x_.drop_title(clients_asked_[i].title);
    }
    for (std::size_t i = next_; i < children_asked_.size(); ++i) {
      xcb_discard_reply(x_.xcb, children_asked_[i].attributes.sequence);
      x_.drop_title(children_asked_[i].title);
    }
  }

  void advance() override {
    if (step_ != Step::Asked) return;
    auto clients = x_.take_property(client_list_);
    if (clients && clients->type == XA_WINDOW && clients->format == 32) {
      xcb_discard_reply(x_.xcb, tree_.sequence);
      step_ = Step::Clients;
      // A window manager keeps the list of managed top-level windows; minimized ones carry
      // _NET_WM_STATE_HIDDEN. A minimized window's title is then not read, as the caller
      // leaves it out anyway.
      clients_asked_.reserve(clients->items);
      for (unsigned long i = 0; i < clients->items; ++i) {
        const auto w = static_cast<xcb_window_t>(clients->longs()[i]);
        clients_asked_.push_back({x_.ask_property(w, x_.net_wm_state, XA_ATOM),
                                  x_.ask_property(w, x_.wm_state, x_.wm_state), x_.ask_title(w)});
      }
    } else {
      // No window manager: the root's children are the top-level windows; one that is not
      // viewable is not on screen, which is what minimized means here.
      step_ = Step::Children;
      xcb_generic_error_t* error = nullptr;
      xcb_query_tree_reply_t* reply = xcb_query_tree_reply(x_.xcb, tree_, &error);
      std::free(error);
      if (!reply) throw std::runtime_error("XQueryTree failed on the root window");
      const xcb_window_t* children = xcb_query_tree_children(reply);
      const int n = xcb_query_tree_children_length(reply);
      children_asked_.reserve(static_cast<std::size_t>(std::max(0, n)));
      for (int i = 0; i < n; ++i)
        children_asked_.push_back({xcb_get_window_attributes(x_.xcb, children[i]), x_.ask_title(children[i])});
      std::free(reply);
    }
    xcb_flush(x_.xcb);
  }

  std::vector<capture::WindowInfo> take() override {
    advance();
    std::vector<capture::WindowInfo> out;
    for (; next_ < clients_asked_.size(); ++next_) {
      const auto& a = clients_asked_[next_];
      auto state = x_.take_property(a.state);
      std::optional<Impl::Property> icccm;
      if (state && state->type == XA_ATOM && state->format == 32) x_.drop(a.icccm_state);
      else icccm = x_.take_property(a.icccm_state);
      if (x_.hidden_by(state, icccm)) {
        x_.drop_title(a.title);
        out.push_back({{}, true});
      } else {
        out.push_back({x_.take_title(a.title), false});
      }
    }
    for (; next_ < children_asked_.size(); ++next_) {
      const auto& a = children_asked_[next_];
      xcb_generic_error_t* error = nullptr;
      xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(x_.xcb, a.attributes, &error);
      std::free(error);
      // A window closed meanwhile has no attributes; it is simply left out.
      if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY || attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
        x_.drop_title(a.title);
        if (attrs && attrs->_class != XCB_WINDOW_CLASS_INPUT_ONLY) out.push_back({{}, true});
      } else {
        out.push_back({x_.take_title(a.title), false});
      }
      std::free(attrs);
    }
    x_.ensure_connected();
    return out;
  }

 private:
  enum class Step { Asked, Clients, Children };
  struct ClientAsked {
    xcb_get_property_cookie_t state, icccm_state;
    Impl::TitleRequest title;
  };
  struct ChildAsked {
    xcb_get_window_attributes_cookie_t attributes;
    Impl::TitleRequest title;
  };

  Impl& x_;
  Step step_ = Step::Asked;
  xcb_get_property_cookie_t client_list_{};
  xcb_query_tree_cookie_t tree_{};
  std::vector<ClientAsked> clients_asked_;
  std::vector<ChildAsked> children_asked_;
  std::size_t next_ = 0;  // the first entry whose answers are not collected yet
};

std::unique_ptr<capture::WindowListing> X11Screen::start_listing_windows() {
  return std::make_unique<Impl::Listing>(*impl_);
}

std::vector<capture::WindowInfo> X11Screen::list_windows() { return start_listing_windows()->take(); }

std::unique_ptr<capture::ScreenSource> open_x11_screen() { return std::make_unique<X11Screen>(); }

}  // namespace tarnu::platform::x11
