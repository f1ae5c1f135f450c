/*
 * Decides which window focus following should follow and when. Owner and subrole name lists feed
 * classifyWindow, which marks a window standard or transient. FollowTarget::choose picks a popup
 * or a window from a focus observation, and FocusDebouncer commits a key only once it has stayed
 * unchanged for its delay. FocusBackStack keeps recent windows, newest last, without duplicates.
 * focusCaptureRegion picks the display and local area to capture around a popup.
 */
#include "host/control/FocusModel.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "host/capture/WindowCatalog.h"

namespace brindlet::host {

namespace {

// Owners are matched by their WM_CLASS class (else their process name), whatever its case.
// The programs that ask for a password: polkit agents, the keyring's and GnuPG's prompts,
// SSH's askpass helpers, the su front ends.
constexpr std::array<std::string_view, 19> secureOwnerNames{
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1", "polkit-mate-authentication-agent-1",
    "lxpolkit", "lxqt-policykit-agent", "xfce-polkit", "gcr-prompter", "pinentry", "pinentry-gtk-2",
    "pinentry-gnome3", "pinentry-qt", "pinentry-fltk", "ssh-askpass", "sshaskpass", "gnome-ssh-askpass",
    "ksshaskpass", "kdesu", "gksu", "gksudo"};
// A window with any of these subroles is classed as transient.
constexpr std::array<std::string_view, 6> transientSubroles{
    "AXDialog", "AXSystemDialog", "AXFloatingWindow", "AXSystemFloatingWindow", "AXSheet", "AXPanel"};
// The desktop's own programs: panels and docks, desktops, notification daemons, launchers,
// screen lockers; and this host.
constexpr std::array<std::string_view, 44> ignoredWindowOwners{
    "xfce4-panel", "xfdesktop", "xfce4-notifyd", "plasmashell", "krunner", "lxpanel", "lxqt-panel",
    "lxqt-notificationd", "lxqt-runner", "mate-panel", "mate-notification-daemon", "gnome-shell",
    "gnome-panel", "nautilus-desktop", "budgie-panel", "cinnamon", "tint2", "polybar", "plank", "cairo-dock",
    "latte-dock", "docky", "stalonetray", "trayer", "conky", "dunst", "notification-daemon", "notify-osd",
    "xfce4-screensaver", "mate-screensaver", "cinnamon-screensaver", "gnome-screensaver", "xscreensaver",
    "light-locker", "i3lock", "xsecurelock", "slock", "rofi", "dmenu", "ulauncher", "albert", "brindlet-host",
    "BrindletHost", "Nolu Host"};

// Names match when lengths agree and every byte agrees after tolower, so "Pinentry" matches
// "pinentry".
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find_if(names.begin(), names.end(), [&](std::string_view n) {
           return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                  });
         }) != names.end();
}

// Both rectangles share area (touching edges do not count).
bool intersects(const Rect& a, const Rect& b) {
  // Spans 0–10 and 10–20 give max 10 < min 10, which is false: touching rectangles do not
  // intersect.
  return std::max(a.minX(), b.minX()) < std::min(a.maxX(), b.maxX()) &&
         std::max(a.minY(), b.minY()) < std::min(a.maxY(), b.maxY());
}

bool containsRect(const Rect& outer, const Rect& inner) {
  return outer.minX() <= inner.minX() && inner.maxX() <= outer.maxX() && outer.minY() <= inner.minY() &&
         inner.maxY() <= outer.maxY();
}

Rect grown(const Rect& r, double by) {
  // Each side moves out by `by`: a 100-wide rectangle grown by 8 is 116 wide, starting 8 further
  // left.
  return {r.minX() - by, r.minY() - by, r.maxX() - r.minX() + 2 * by, r.maxY() - r.minY() + 2 * by};
}

Rect unionOf(const Rect& a, const Rect& b) {
  double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
  return {x0, y0, std::max(a.maxX(), b.maxX()) - x0, std::max(a.maxY(), b.maxY()) - y0};
}

}  // namespace

// A window lies on the followed one when it stays within 8 points outside every edge of the
// followed frame.
bool liesOnFollowedWindow(const Rect& window, const Rect& followed) { return containsRect(grown(followed, 8), window); }

bool isSecureOwnerName(std::string_view name) { return contains(secureOwnerNames, name); }
bool isTransientSubrole(std::string_view subrole) { return contains(transientSubroles, subrole); }
bool isIgnoredWindowOwner(std::string_view name) { return contains(ignoredWindowOwners, name); }

WindowKind classifyWindow(const std::optional<std::string>& subrole, std::optional<bool> sizeSettable,
                          std::string_view ownerName) {
  // A password prompt is transient even when it is a standard, resizable window; a standard window
  // also needs size settable to be exactly true, and an unknown counts as false.
  if (isSecureOwnerName(ownerName)) return WindowKind::transient;
  if (!subrole) return WindowKind::transient;
  if (isTransientSubrole(*subrole)) return WindowKind::transient;
  if (*subrole != "AXStandardWindow") return WindowKind::transient;
  if (sizeSettable != true) return WindowKind::transient;
  return WindowKind::standard;
}

std::optional<FollowTarget::Key> FollowTarget::key() const {
  switch (kind) {
    case Kind::window:
      // A window without an ID keys as 0, while a popup keeps its optional ID.
      return Key{Kind::window, window.pid, window.windowID.value_or(0)};
    case Kind::popup:
      return Key{Kind::popup, window.pid, window.windowID};
    case Kind::none:
      break;
  }
  return std::nullopt;
}

FollowTarget FollowTarget::choose(const FocusObservation& observation, const FocusObserving::Followed& following,
                                  std::int32_t ownPID, const std::vector<DisplayInfo>& displays) {
  // Three choices in order: a focused transient window of another process, then the first overlay,
  // then a focused standard window.
  if (const auto& focused = observation.focused) {
    const bool isFollowed = focused->windowID && *focused->windowID == following.windowID;
    if (focused->pid != ownPID && focused->kind == WindowKind::transient && !isFollowed) {
      const Rect& f = focused->frame;
      // Sizes are compared as absolute values, so a 60 by 40 frame qualifies whichever way its
      // extent is signed.
      const bool bigEnough = std::abs(f.width) >= 60 && std::abs(f.height) >= 40;
      // A sheet or panel of the followed app lying on the followed window is part of it.
      const bool partOfFollowed = focused->pid == following.pid && liesOnFollowedWindow(f, following.frame);
      const bool onADisplay = std::any_of(displays.begin(), displays.end(),
                                          [&](const DisplayInfo& d) { return intersects(d.frame.rect(), f); });
      if (bigEnough && !partOfFollowed && onADisplay) return makePopup(*focused);
    }
  }
  // An overlay wins over a focused standard window.
  if (!observation.overlays.empty()) return makePopup(observation.overlays.front());
  if (const auto& focused = observation.focused) {
    if (focused->pid != ownPID && focused->kind == WindowKind::standard && focused->windowID &&
        *focused->windowID != following.windowID) {
      return makeWindow(*focused);
    }
  }
  // Nothing to follow when focus is this process's own, the followed window itself, or a window
  // without an ID.
  return none();
}

std::optional<FollowTarget::Key> FocusDebouncer::observe(const std::optional<FollowTarget::Key>& key, double now) {
  // A missing key clears both states, so a key seen again later waits its full delay.
  if (!key) {
    committed.reset();
    pending.reset();
    return std::nullopt;
  }
  if (key == committed) {
    pending.reset();
    return committed;
  }
  // The wait restarts only when the key changes: with delay 0.3, a key seen at 1.0 and 1.2 stays
  // pending and commits at 1.3.
  if (!pending || !(pending->key == *key)) pending = Pending{*key, now};
  if (now - pending->since >= delay) {
    committed = *key;
    pending.reset();
  }
  // Until the new key commits, the previously committed key is still returned.
  return committed;
}

std::optional<double> FocusDebouncer::pendingDeadline() const {
  if (!pending) return std::nullopt;
  // The time at which observing the same key again would commit it.
  return pending->since + delay;
}

void FocusBackStack::push(BackEntry entry) {
  // The earlier entry for the window is removed first, so each window appears once, moved to the
  // newest end.
  remove(entry.windowID);
  entries.push_back(std::move(entry));
  // Only the newest capacity entries are kept: with capacity 3, a fourth push drops the oldest.
  if (entries.size() > capacity) entries.erase(entries.begin(), entries.end() - static_cast<long>(capacity));
}

void FocusBackStack::remove(std::uint32_t windowID) {
  entries.erase(
      std::remove_if(entries.begin(), entries.end(), [&](const BackEntry& e) { return e.windowID == windowID; }),
      entries.end());
}

std::optional<std::pair<DisplayInfo, Rect>> focusCaptureRegion(const Rect& window, const Rect& popup,
                                                               const std::vector<DisplayInfo>& displays) {
  constexpr double margin = 24;
  auto display = displayForRect(popup, displays);
  // The popup's display decides the capture; without one, nothing is captured.
  if (!display) return std::nullopt;
  Rect region = displayLocalRect(popup, *display, margin);
  auto windowDisplay = displayForRect(window, displays);
  if (windowDisplay && windowDisplay->id == display->id) {
    Rect both = displayLocalRect(unionOf(window, popup), *display, margin);
    // The window is included only on the same display and when the union covers at most 80% of it:
    // on 1920 by 1080 that is 1,658,880 square points.
    if (both.width * both.height <= 0.8 * display->frame.width * display->frame.height) region = both;
  }
  return std::make_pair(*display, region);
}

}  // namespace brindlet::host
