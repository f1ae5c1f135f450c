/*
 * Builds a focus observation from the window manager: the focused window with its kind, plus the
 * transient windows that lie over others. The focused window is the active one, or failing that
 * the frontmost normal on-screen window. Overlays are taken from the unmanaged windows, then the
 * managed ones, both front to back, and are filtered by owner, layer, size and position on a
 * display. changes hands out the event source's subscription, or an already finished stream when
 * there is none.
 */
#include "host/control/SystemFocusObserver.h"

#include <algorithm>

#include "host/capture/WindowCatalog.h"
#include "host/control/CGWindowTracker.h"
#include "host/control/FocusModel.h"
#include "platform/windows/WindowManager.h"

namespace brindlet::host {

namespace {

ObservedWindow observed(const platform::ManagedWindow& w, WindowKind kind) {
  return ObservedWindow{w.pid, w.id, w.title, w.appName, Rect{w.frame.x, w.frame.y, w.frame.width, w.frame.height},
                        kind};
}

}  // namespace

FocusObservation SystemFocusObserver::observe(const Followed& following, const std::vector<DisplayInfo>& displays) {
  const auto windows = manager_->windowsFrontToBack();
  FocusObservation observation;

  const std::uint32_t active = manager_->activeWindow();
  // An active ID of 0 matches no window and leads to the fallback below.
  auto focused = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return active && w.id == active; });
  if (focused == windows.end()) {
    // Nothing is active: the frontmost normal window of an app stands for the focus.
    focused = std::find_if(windows.begin(), windows.end(), [](const auto& w) {
      WindowRecord r = windowRecord(w);
      return r.layer == 0 && r.isOnScreen && !isDesktopWindow(w);
    });
  }
  // A panel, the desktop or a notification in front is no app's window: nothing is focused.
  if (focused != windows.end() && !isDesktopWindow(*focused)) {
    const WindowKind kind = classifyWindow(windowSubrole(*focused), focused->resizable, focused->appName);
    observation.focused = observed(*focused, kind);
  }

  // Windows that place themselves (menus, pop-ups) lie over the managed ones.
  std::vector<platform::ManagedWindow> stacked = manager_->unmanagedWindowsFrontToBack();
  // Unmanaged windows go first, so the overlays stay in front-to-back order.
  stacked.insert(stacked.end(), windows.begin(), windows.end());
  for (const auto& w : stacked) {
    if (isDesktopWindow(w)) continue;
    const WindowRecord r = windowRecord(w);
    if (!r.isOnScreen) continue;
    if (r.pid == ownPID_) continue;
    if (r.id == following.windowID) continue;
    if (isIgnoredWindowOwner(r.ownerName)) continue;
    // Normal-layer windows are skipped unless their owner name is a secure one, which is kept at
    // any layer.
    if (!isSecureOwnerName(r.ownerName) && r.layer < 1) continue;
    // Windows smaller than 60 × 40 are skipped.
    if (r.frame.width < 60 || r.frame.height < 40) continue;
    auto display = displayForRect(r.frame, displays);
    if (!display) continue;
    const Rect d = display->frame.rect();
    const double ix = std::min(d.maxX(), r.frame.maxX()) - std::max(d.minX(), r.frame.minX());
    const double iy = std::min(d.maxY(), r.frame.maxY()) - std::max(d.minY(), r.frame.minY());
    // The window must overlap its display's frame.
    if (ix <= 0 || iy <= 0) continue;
    // A window covering at least 90 % of the display is skipped. On a 1920 × 1080 display the
    // threshold is 1,866,240, so an 1800 × 1000 window (1,800,000) stays.
    if (r.frame.width * r.frame.height >= 0.9 * d.width * d.height) continue;
    // The followed app's own windows that lie on the followed window are not overlays.
    if (r.pid == following.pid && liesOnFollowedWindow(r.frame, following.frame)) continue;
    observation.overlays.push_back(observed(w, WindowKind::transient));
  }
  return observation;
}

AsyncStream<WindowEvent> SystemFocusObserver::changes() {
  if (events_) return events_->subscribe();
  // Without an event source the caller gets a stream that is already finished.
  AsyncStream<WindowEvent> none;
  none.finish();
  return none;
}

}  // namespace brindlet::host
