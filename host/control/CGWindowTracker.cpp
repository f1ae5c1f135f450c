/*
 * Turns the window manager's client list into the window records the tracker interface hands out.
 * windowRecord maps one managed window to a record, and layerOf picks its stacking layer.
 * isDesktopWindow and windowSubrole classify a managed window for focus following. CGWindowTracker
 * asks its shared WindowManager for one window by ID, for all windows front to back, or for a
 * display's work area, and converts each answer; a window or work area the manager lacks becomes
 * an empty optional.
 */
#include "host/control/CGWindowTracker.h"

#include "host/control/FocusModel.h"
#include "platform/windows/WindowManager.h"

namespace brindlet::host {

namespace {

// The type is tested before override-redirect, so a tooltip that places itself still gets 129, not
// 101.
int layerOf(const platform::ManagedWindow& w) {
  using Type = platform::ManagedWindowType;
  switch (w.type) {
    case Type::desktop:
      return -1;
    case Type::dock:
      return 20;
    case Type::notification:
      return 23;
    case Type::menu:
      return 101;
    case Type::tooltip:
      return 129;
    default:
      // A window its client places itself lies over every managed one, as a menu does.
      if (w.overrideRedirect) return 101;
      // A kept-above normal window gets 3, and windows() keeps only layer 0, so such windows never
      // appear in an app's list.
      return w.above ? 3 : 0;
  }
}

}  // namespace

WindowRecord windowRecord(const platform::ManagedWindow& w) {
  WindowRecord record;
  record.id = w.id;
  record.pid = w.pid;
  record.title = w.title;
  record.frame = Rect{w.frame.x, w.frame.y, w.frame.width, w.frame.height};
  record.layer = layerOf(w);
  record.isOnScreen = w.viewable && !w.hidden;
  // Minimised follows hidden alone, so a hidden window counts as minimised even while it is still
  // viewable.
  record.isMinimized = w.hidden;
  record.ownerName = w.appName;
  return record;
}

bool isDesktopWindow(const platform::ManagedWindow& w) {
  using Type = platform::ManagedWindowType;
  switch (w.type) {
    case Type::dock:
    case Type::desktop:
    case Type::notification:
    case Type::tooltip:
    case Type::splash:
      return true;
    default:
      // Every other type, normal windows included, is the desktop's own only when its app name is
      // on the ignored owners list.
      return isIgnoredWindowOwner(w.appName);
  }
}

std::string windowSubrole(const platform::ManagedWindow& w) {
  using Type = platform::ManagedWindowType;
  // This is tested first, so a modal normal window or a transient utility window is a dialog, not
  // standard or floating.
  if (w.type == Type::dialog || w.modal || w.transientFor != 0) return "AXDialog";
  if (w.type == Type::utility || w.type == Type::toolbar) return "AXFloatingWindow";
  if (w.type == Type::normal) return "AXStandardWindow";
  return "AXUnknown";
}

asio::awaitable<std::optional<Rect>> CGWindowTracker::visibleFrame(std::uint32_t displayID) {
  auto area = manager_->workArea(displayID);
  if (!area) co_return std::nullopt;
  co_return Rect{area->x, area->y, area->width, area->height};
}

std::optional<WindowRecord> CGWindowTracker::windowInfo(std::uint32_t windowID) {
  auto window = manager_->window(windowID);
  if (!window) return std::nullopt;
  return windowRecord(*window);
}

std::vector<WindowRecord> CGWindowTracker::windows(std::int32_t pid) {
  std::vector<WindowRecord> found;
  for (const auto& w : manager_->windowsFrontToBack()) {
    if (w.pid != pid) continue;
    WindowRecord record = windowRecord(w);
    // Only layer-0 windows of at least the minimum size are kept, in the manager's front-to-back
    // order, so docks, menus, kept-above and tiny windows drop out.
    if (record.layer != 0 || record.frame.width < minimumAppWindowWidth ||
        record.frame.height < minimumAppWindowHeight) {
      continue;
    }
    found.push_back(std::move(record));
  }
  return found;
}

}  // namespace brindlet::host
