#pragma once

// The host's top-level windows as the window manager sees them, for the tests that run the
// host program: found by title among its clients, closed as by their close button, waited for.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>

namespace brindlet::testing {

// A window may go between the listing of the clients and the reading of its name: such
// errors are expected, not fatal.
inline int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The top-level window so titled among the window manager's clients, or 0.
inline Window findWindow(Display* display, const std::string& title) {
  XSetErrorHandler(ignoreXError);
  Window root = DefaultRootWindow(display);
  Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(display, root, clientList, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return 0;
  }
  auto* windows = reinterpret_cast<Window*>(data);
  for (unsigned long i = 0; i < count && !found; ++i) {
    unsigned char* text = nullptr;
    unsigned long length = 0;
    if (XGetWindowProperty(display, windows[i], name, 0, 256, False, utf8, &type, &format, &length, &after, &text) ==
            Success &&
        text) {
      if (title == reinterpret_cast<char*>(text)) found = windows[i];
      XFree(text);
    }
  }
  XFree(data);
  return found;
}

// Asks the window manager to close the top-level window so titled, as its close button does.
inline bool closeWindow(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window window = findWindow(display, title);
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager or tool: the user's own request
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return window != 0;
}

// Whether the window so titled has left the screen within `limit`.
inline bool windowGone(const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  bool gone = false;
  while (!(gone = findWindow(display, title) == 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XCloseDisplay(display);
  return gone;
}

// Whether a window so titled is on the screen within `limit`.
inline bool windowShown(const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  bool shown = false;
  while (!(shown = findWindow(display, title) != 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XCloseDisplay(display);
  return shown;
}

// Whether the window so titled asks the window manager for a frame (its Motif hints); true
// when it says nothing.
inline bool windowDecorated(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool decorated = true;
  if (Window window = findWindow(display, title)) {
    Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      auto* fields = reinterpret_cast<unsigned long*>(data);
      // flags bit 1: the decorations field counts; 0 there means no frame.
      if (count >= 3 && (fields[0] & 2) && fields[2] == 0) decorated = false;
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return decorated;
}

// What a top-level window asks of the window manager, and what the window manager made of it.
struct WindowHints {
  std::vector<std::string> types;           // _NET_WM_WINDOW_TYPE
  std::vector<std::string> allowedActions;  // _NET_WM_ALLOWED_ACTIONS, as the window manager sets them
  bool fixedSize = false;                   // WM_NORMAL_HINTS: least and greatest sizes are the same
  // _MOTIF_WM_HINTS functions (1 resize, 2 move, 3 minimise, 4 maximise, 5 close, as bit
  // numbers); nothing when the window gives none.
  std::optional<long> motifFunctions;
  int frameX = 0, frameY = 0, frameWidth = 0, frameHeight = 0;  // with the window manager's frame
  int monitorX = 0, monitorY = 0, monitorWidth = 0, monitorHeight = 0;  // the monitor under the pointer

  bool allows(const std::string& action) const {
    for (const std::string& a : allowedActions)
      if (a == action) return true;
    return false;
  }
};

inline std::vector<std::string> atomList(Display* display, Window window, const char* property) {
  std::vector<std::string> names;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, atoms[i]);
      names.emplace_back(name ? name : "");
      if (name) XFree(name);
    }
    XFree(data);
  }
  return names;
}

inline std::optional<WindowHints> windowHints(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<WindowHints> hints;
  if (Window window = findWindow(display, title)) {
    WindowHints found;
    found.types = atomList(display, window, "_NET_WM_WINDOW_TYPE");
    found.allowedActions = atomList(display, window, "_NET_WM_ALLOWED_ACTIONS");
    XSizeHints size{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &size, &supplied)) {
      found.fixedSize = (size.flags & PMinSize) && (size.flags & PMaxSize) && size.min_width == size.max_width &&
                        size.min_height == size.max_height;
    }
    {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char* data = nullptr;
      Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
      if (XGetWindowProperty(display, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data) {
        auto* fields = reinterpret_cast<long*>(data);
        if (count >= 2 && (fields[0] & 1)) found.motifFunctions = fields[1];
        XFree(data);
      }
    }
    Window root = DefaultRootWindow(display), child;
    int x = 0, y = 0;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < count && i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
      XFree(data);
    }
    found.frameX = x - static_cast<int>(extents[0]);
    found.frameY = y - static_cast<int>(extents[2]);
    found.frameWidth = attributes.width + static_cast<int>(extents[0] + extents[1]);
    found.frameHeight = attributes.height + static_cast<int>(extents[2] + extents[3]);
    int px = 0, py = 0, wx, wy;
    unsigned int mask;
    Window pointerRoot, pointerChild;
    XQueryPointer(display, root, &pointerRoot, &pointerChild, &px, &py, &wx, &wy, &mask);
    int monitors = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &monitors)) {
      for (int i = 0; i < monitors; ++i) {
        const XRRMonitorInfo& m = info[i];
        if (px >= m.x && py >= m.y && px < m.x + m.width && py < m.y + m.height) {
          found.monitorX = m.x;
          found.monitorY = m.y;
          found.monitorWidth = m.width;
          found.monitorHeight = m.height;
        }
      }
      XRRFreeMonitors(info);
    }
    hints = found;
  }
  XCloseDisplay(display);
  return hints;
}

// The pointer and the keyboard of the X server, used as a person's would be (through XTest).
class XTestInput {
 public:
  XTestInput() : display_(XOpenDisplay(nullptr)) {}
  ~XTestInput() {
    if (display_) XCloseDisplay(display_);
  }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down, CurrentTime);
    XSync(display_, False);
  }
  void click() {
    button(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    button(false);
  }
  // Types lower-case letters, digits and "-" one key at a time, at a typist's pace.
  void type(const std::string& text) {
    for (char c : text) {
      KeySym symbol = c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str());
      KeyCode code = XKeysymToKeycode(display_, symbol);
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
      XSync(display_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
  }

 private:
  Display* display_;
};

}  // namespace brindlet::testing
