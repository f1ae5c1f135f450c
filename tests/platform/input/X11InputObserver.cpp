/*
 * Records the key, button and pointer-motion input that reaches a full-screen focused window, for
 * tests that check injected input. The constructor opens the display, subscribes to XKB keymap
 * notifications, loads the keymap and then creates the window. `readPending` drains queued events:
 * keymap changes trigger a keymap reload, and input events become `ObservedEvent` entries with the
 * keysym resolved under the event's own state. `waitFor` and its helpers repeatedly drain events
 * and re-test a condition until a deadline. `KeyboardLayoutGuard` captures the server's layout and
 * variant from `setxkbmap -query` and puts them back on destruction.
 */
#include "platform/input/X11InputObserver.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <xkbcommon/xkbcommon.h>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace brindlet::test {

X11InputObserver::X11InputObserver() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  int opcode = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // The returned `xkbEventBase_` is the event type under which `readPending` recognises keymap
  // notifications.
  XkbQueryExtension(display_, &opcode, &xkbEventBase_, &errorBase, &major, &minor);
  const unsigned long xkbEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display_, XkbUseCoreKbd, xkbEvents, xkbEvents);
  reloadKeymap();

  // Runs only when the display opened, so `window_` stays 0 and `isReady` is false when it did
  // not.
  window_ = makeFocusedWindow(display_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                            PointerMotionMask | StructureNotifyMask);
}

Window makeFocusedWindow(Display* display, long eventMask) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // StructureNotify is always added so the MapNotify wait below works even when the caller's mask
  // lacks it.
  attributes.event_mask = eventMask | StructureNotifyMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  // Wait until it is mapped, then take the keyboard focus.
  XEvent event;
  do {
    // Blocks for any structure event of this window and skips the others, such as ConfigureNotify,
    // until the map is reported.
    XWindowEvent(display, window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  // Focus is set only after the window is viewable, since X rejects focusing an unmapped window.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Flushes and waits for the server so the focus is in effect before the first injected key.
  XSync(display, False);
  return window;
}

X11InputObserver::~X11InputObserver() {
  if (keymap_) XkbFreeKeyboard(keymap_, XkbAllComponentsMask, True);
  if (display_) XCloseDisplay(display_);
}

void X11InputObserver::reloadKeymap() {
  // The previous keymap is freed before the pointer is replaced, so each reload keeps only one
  // keymap alive.
  if (keymap_) XkbFreeKeyboard(keymap_, XkbAllComponentsMask, True);
  keymap_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
}

void X11InputObserver::readPending() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) {
      // Updates Xlib's own core mapping cache; the XKB keymap used for translation is reloaded
      // separately.
      XRefreshKeyboardMapping(&event.xmapping);
      reloadKeymap();
      continue;
    }
    // Every XKB notification arrives under this one base type, so either selected kind triggers a
    // reload without looking at its subtype.
    if (event.type == xkbEventBase_) {
      reloadKeymap();
      continue;
    }
    ObservedEvent seen{};
    switch (event.type) {
      case KeyPress:
      case KeyRelease: {
        seen.kind = event.type == KeyPress ? ObservedEvent::Kind::keyPress : ObservedEvent::Kind::keyRelease;
        seen.keycode = event.xkey.keycode;
        seen.state = event.xkey.state;
        seen.x = event.xkey.x_root, seen.y = event.xkey.y_root;
        seen.time = event.xkey.time;
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        // Without a keymap the keysym stays NoSymbol.
        if (keymap_) XkbTranslateKeyCode(keymap_, event.xkey.keycode, event.xkey.state, &consumed, &sym);
        // XKB leaves the case to the client: Lock (without a consumed shift) makes it upper case.
        if ((event.xkey.state & LockMask) && !(consumed & LockMask)) {
          KeySym lower = 0, upper = 0;
          // Example: with only Lock down, the `a` key translates to `a`, Lock is not consumed, and
          // `upper` gives `A`.
          XConvertCase(sym, &lower, &upper);
          sym = upper;
        }
        seen.keysym = sym;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        seen.kind = event.type == ButtonPress ? ObservedEvent::Kind::buttonPress : ObservedEvent::Kind::buttonRelease;
        seen.button = event.xbutton.button;
        seen.state = event.xbutton.state;
        seen.x = event.xbutton.x_root, seen.y = event.xbutton.y_root;
        seen.time = event.xbutton.time;
        break;
      case MotionNotify:
        seen.kind = ObservedEvent::Kind::motion;
        seen.state = event.xmotion.state;
        seen.x = event.xmotion.x_root, seen.y = event.xmotion.y_root;
        seen.time = event.xmotion.time;
        break;
      default:
        // Structure and other event types are dropped without being recorded.
        continue;
    }
    events_.push_back(seen);
  }
}

// Starts by draining events and testing `done` before any wait, so a condition already met returns
// true with zero delay.
bool X11InputObserver::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    readPending();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    // Each wait is capped at 50 ms so `done` is retested often; with a 5 s limit and a quiet
    // connection this loops about 100 times before returning false.
    poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

std::optional<ObservedEvent> X11InputObserver::waitForKeyTap() {
  std::optional<ObservedEvent> press;
  const bool seen = waitFor([&] {
    // The whole key list is rescanned on every check, so the candidate press is reset rather than
    // carried over from an earlier pass.
    press.reset();
    for (const ObservedEvent& e : keys()) {
      // A later non-modifier press replaces the candidate, so the tap reported is the first
      // release whose keycode matches the latest such press.
      if (e.kind == ObservedEvent::Kind::keyPress && !IsModifierKey(e.keysym)) press = e;
      if (e.kind == ObservedEvent::Kind::keyRelease && press && e.keycode == press->keycode) return true;
    }
    return false;
  });
  // On timeout no press is returned even if one was seen without its release.
  return seen ? press : std::nullopt;
}

std::string X11InputObserver::waitForTextBefore(char marker) {
  waitFor([&] {
    const std::string text = typedText();
    return !text.empty() && text.back() == marker;
  });
  // Text is read again after the wait, and on timeout it is returned whole because it does not end
  // in the marker.
  std::string text = typedText();
  if (!text.empty() && text.back() == marker) text.pop_back();
  return text;
}

std::string X11InputObserver::typedText() const {
  std::string text;
  for (const ObservedEvent& e : events_) {
    if (e.kind != ObservedEvent::Kind::keyPress) continue;
    // Return and keypad Enter become newlines before the UTF-8 lookup.
    if (e.keysym == XK_Return || e.keysym == XK_KP_Enter) {
      text += '\n';
      continue;
    }
    char buffer[8] = {};
    // The count includes the terminating NUL, so one visible character of n bytes gives n + 1, and
    // 0 means the keysym has no character.
    const int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(e.keysym), buffer, sizeof buffer);
    // A single C0 control byte, such as the one BackSpace or Escape maps to, is dropped; tab is
    // kept as text.
    const bool control = n == 2 && static_cast<unsigned char>(buffer[0]) < 0x20 && buffer[0] != '\t';
    if (n > 1 && !control) text.append(buffer, n - 1);
  }
  return text;
}

KeyboardLayoutGuard::KeyboardLayoutGuard() {
  if (FILE* query = popen("setxkbmap -query", "r")) {
    char line[256];
    while (fgets(line, sizeof line, query)) {
      std::string text(line);
      // Matches only lines that start with `key`; for "layout:     de\n" it returns "de" by
      // trimming leading spaces and trailing spaces and newlines.
      auto value = [&](const char* key) -> std::optional<std::string> {
        if (text.rfind(key, 0) != 0) return std::nullopt;
        std::string v = text.substr(text.find(':') + 1);
        v.erase(0, v.find_first_not_of(' '));
        v.erase(v.find_last_not_of(" \n") + 1);
        return v;
      };
      if (auto v = value("layout:")) layout_ = *v;
      if (auto v = value("variant:")) variant_ = *v;
    }
    pclose(query);
  }
}

KeyboardLayoutGuard::~KeyboardLayoutGuard() {
  // Falls back to the us layout when the query gave no layout, and passes a variant only if one
  // was found.
  std::string command = "setxkbmap -layout '" + (layout_.empty() ? std::string("us") : layout_) + "'";
  if (!variant_.empty()) command += " -variant '" + variant_ + "'";
  set(command);
}

// Reports success only when the shell command exits with status 0.
bool KeyboardLayoutGuard::set(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<ObservedEvent> X11InputObserver::of(ObservedEvent::Kind kind) const {
  std::vector<ObservedEvent> out;
  for (const ObservedEvent& e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<ObservedEvent> X11InputObserver::keys() const {
  std::vector<ObservedEvent> out;
  for (const ObservedEvent& e : events_) {
    if (e.kind == ObservedEvent::Kind::keyPress || e.kind == ObservedEvent::Kind::keyRelease) out.push_back(e);
  }
  return out;
}

}  // namespace brindlet::test
