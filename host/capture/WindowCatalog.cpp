/*
 * Builds the apps-and-windows list from raw process and window records, and maps window rectangles
 * onto displays. PIDs missing from app records are first found among processes under each app's
 * bundle path; `filterAppWindows` keeps app-sized windows of layer 0 and decides which off-screen
 * ones count as minimized; `groupWindowsByApp` attaches them to regular apps and sorts. The
 * geometry helpers pick the display a rectangle belongs to and express a rectangle in that
 * display's local or normalized coordinates.
 */
#include "host/capture/WindowCatalog.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace brindlet::host {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Width and height are compared as absolute values, so a rectangle with a negative extent still
// qualifies by its size.
bool isAppWindow(const WindowRecord& w) {
  return w.layer == 0 && std::abs(w.frame.width) >= minimumAppWindowWidth &&
         std::abs(w.frame.height) >= minimumAppWindowHeight;
}

// The intersection of two rectangles, or nothing when they do not meet.
std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  double x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
  double y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
  // The test is strict, so rectangles that only touch give a zero-area intersection rather than
  // nothing.
  if (x1 < x0 || y1 < y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Only records without a positive PID and with a bundle path are resolved. A candidate is a
// process under the bundle's directory, not already held by a known record, and not inside a
// longer bundle path of another record. An exact match on the executable path wins; otherwise the
// lowest PID does, since the pairs compare by PID first. Example: bundle /opt/A, processes 40 at
// /opt/A/bin/a and 12 at /opt/A/lib/h, executable /opt/A/bin/a gives 40; with no exact match, 12.
std::vector<RunningAppRecord> resolvePIDsByBundlePath(const std::vector<RunningAppRecord>& apps,
                                                      const std::map<int32_t, std::string>& processPaths) {
  std::set<int32_t> known;
  std::vector<std::string> bundlePaths;
  for (const auto& a : apps) {
    if (a.pid >= 1) known.insert(a.pid);
    if (!a.bundlePath.empty()) bundlePaths.push_back(a.bundlePath);
  }
  std::vector<RunningAppRecord> result = apps;
  for (auto& record : result) {
    if (record.pid > 0 || record.bundlePath.empty()) continue;
    std::string prefix = record.bundlePath;
    // The trailing slash keeps /opt/App from claiming a process under /opt/AppTwo.
    if (prefix.back() != '/') prefix += '/';
    std::vector<std::pair<int32_t, const std::string*>> candidates;
    for (const auto& process : processPaths) {
      const int32_t pid = process.first;
      const std::string& path = process.second;
      if (known.count(pid) || !startsWith(path, prefix)) continue;
      // A process inside a nested bundle belongs to the nested app.
      bool nested = std::any_of(bundlePaths.begin(), bundlePaths.end(), [&](const std::string& other) {
        return other.size() > record.bundlePath.size() && startsWith(path, other + "/");
      });
      if (!nested) candidates.emplace_back(pid, &path);
    }
    if (candidates.empty()) continue;
    auto exact = std::find_if(candidates.begin(), candidates.end(),
                              [&](const auto& c) { return *c.second == record.executablePath; });
    if (exact != candidates.end()) {
      record.pid = exact->first;
    } else {
      record.pid = std::min_element(candidates.begin(), candidates.end())->first;
    }
  }
  return result;
}

std::vector<WindowRecord> filterAppWindows(const std::vector<WindowRecord>& windows,
                                           const std::set<int32_t>& hiddenPIDs,
                                           const std::map<int32_t, std::set<uint32_t>>& minimizedByPID) {
  // Collected from all windows, not only app-sized ones, so any on-screen window of a process
  // counts.
  std::set<int32_t> onScreenPIDs;
  for (const auto& w : windows) {
    if (w.isOnScreen) onScreenPIDs.insert(w.pid);
  }
  std::vector<WindowRecord> kept;
  for (WindowRecord w : windows) {
    if (!isAppWindow(w)) continue;
    // On-screen windows are never minimized. Off-screen windows of a hidden app are kept as not
    // minimized. Where the PID has a minimized list, only the listed windows are kept and are
    // marked minimized. Otherwise an off-screen window is kept as minimized only when its process
    // shows nothing on screen.
    if (w.isOnScreen) {
      w.isMinimized = false;
    } else if (hiddenPIDs.count(w.pid)) {
      w.isMinimized = false;
    } else if (auto probe = minimizedByPID.find(w.pid); probe != minimizedByPID.end()) {
      if (!probe->second.count(w.id)) continue;
      w.isMinimized = true;
    } else {
      if (onScreenPIDs.count(w.pid)) continue;
      w.isMinimized = true;
    }
    w.layer = 0;
    kept.push_back(std::move(w));
  }
  return kept;
}

std::vector<AppInfo> groupWindowsByApp(const std::vector<RunningAppRecord>& apps,
                                       const std::vector<WindowRecord>& windows,
                                       const std::vector<DisplayInfo>& displays,
                                       const std::function<Bytes(const RunningAppRecord&)>& icon) {
  std::map<int32_t, std::vector<const WindowRecord*>> byPID;
  for (const auto& w : windows) {
    // Windows are filtered again here, so callers may pass the unfiltered list.
    if (isAppWindow(w)) byPID[w.pid].push_back(&w);
  }
  auto info = [&](const WindowRecord& w) {
    WindowInfo i;
    i.id = w.id;
    i.title = w.title;
    i.frame = DisplayFrame{static_cast<float>(w.frame.minX()), static_cast<float>(w.frame.minY()),
                           static_cast<float>(std::abs(w.frame.width)), static_cast<float>(std::abs(w.frame.height))};
    auto d = displayForRect(w.frame, displays);
    // Zero when no display is known.
    i.displayID = d ? d->id : 0;
    i.isOnScreen = w.isOnScreen;
    i.isMinimized = w.isMinimized;
    return i;
  };
  std::vector<AppInfo> list;
  for (const auto& a : apps) {
    if (!a.isRegular) continue;
    AppInfo app;
    app.pid = a.pid;
    app.bundleID = a.bundleID;
    app.name = a.name;
    app.icon = icon ? icon(a) : Bytes{};
    app.isFrontmost = a.isFrontmost;
    if (auto found = byPID.find(a.pid); found != byPID.end()) {
      // On-screen windows come first, then the others, each group in input order.
      for (bool onScreen : {true, false}) {
        for (const WindowRecord* w : found->second) {
          if (w->isOnScreen == onScreen) app.windows.push_back(info(*w));
        }
      }
    }
    list.push_back(std::move(app));
  }
  // Apps without windows are removed only when some app has one; if none does, every regular app
  // stays listed.
  bool anyWindows = std::any_of(list.begin(), list.end(), [](const AppInfo& a) { return !a.windows.empty(); });
  if (anyWindows) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const AppInfo& a) { return a.windows.empty(); }),
               list.end());
  }
  // Frontmost first, then by name: localized and case-insensitive.
  UErrorCode status = U_ZERO_ERROR;
  // If the collator cannot be made, names compare bytewise. Secondary strength ignores case but
  // not accents.
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  if (collator) collator->setStrength(icu::Collator::SECONDARY);
  auto nameLess = [&](const AppInfo& a, const AppInfo& b) {
    if (!collator) return a.name < b.name;
    UErrorCode s = U_ZERO_ERROR;
    return collator->compare(icu::UnicodeString::fromUTF8(a.name), icu::UnicodeString::fromUTF8(b.name), s) ==
           UCOL_LESS;
  };
  // The stable sort keeps input order for names the collator treats as equal.
  std::stable_sort(list.begin(), list.end(), [&](const AppInfo& a, const AppInfo& b) {
    if (a.isFrontmost != b.isFrontmost) return a.isFrontmost;
    return nameLess(a, b);
  });
  return list;
}

// The display with the largest overlap wins, the first on a tie. With no overlap, it is the
// display nearest the rectangle's centre by squared distance, which is zero for a centre inside a
// display's frame.
std::optional<DisplayInfo> displayForRect(const Rect& rect, const std::vector<DisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  const DisplayInfo* best = nullptr;
  double bestOverlap = 0;
  for (const auto& d : displays) {
    auto overlap = intersection(d.frame.rect(), rect);
    double area = overlap ? overlap->width * overlap->height : 0;
    if (area > bestOverlap) {
      bestOverlap = area;
      best = &d;
    }
  }
  if (best) return *best;
  const Point centre{(rect.minX() + rect.maxX()) / 2, (rect.minY() + rect.maxY()) / 2};
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& d : displays) {
    Rect f = d.frame.rect();
    double dx = std::max({f.minX() - centre.x, 0.0, centre.x - f.maxX()});
    double dy = std::max({f.minY() - centre.y, 0.0, centre.y - f.maxY()});
    double distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &d;
    }
  }
  // With at least one display, the first distance is finite and below infinity, so `best` is set.
  return *best;
}

// Moves the rectangle to the display's origin, grows it by `margin` on each side and clips it to
// the display. A result thinner than one unit falls back to the whole display. Example: a display
// at x 1920 sized 1920x1080, rect (2000, 100, 300, 200) and margin 10 give (70, 90, 320, 220).
Rect displayLocalRect(const Rect& rect, const DisplayInfo& display, double margin) {
  const Rect whole{0, 0, display.frame.width, display.frame.height};
  Rect moved{rect.minX() - display.frame.x - margin, rect.minY() - display.frame.y - margin,
             std::abs(rect.width) + 2 * margin, std::abs(rect.height) + 2 * margin};
  auto clipped = intersection(moved, whole);
  if (!clipped || clipped->width < 1 || clipped->height < 1) return whole;
  return *clipped;
}

// Keeps the size and shifts the frame so that its far edges lie inside `bounds`, then so that its
// near edges do. A frame larger than the bounds is aligned to their minimum edge and overhangs the
// far side.
Rect clampedFrame(const Rect& frame, double width, double height, const Rect& bounds) {
  double x = frame.minX();
  if (x + width > bounds.maxX()) x = bounds.maxX() - width;
  x = std::max(x, bounds.minX());
  double y = frame.minY();
  if (y + height > bounds.maxY()) y = bounds.maxY() - height;
  y = std::max(y, bounds.minY());
  return Rect{x, y, width, height};
}

NormalizedRect normalizedRect(const Rect& rect, const DisplayInfo& display) {
  // Flooring the display size at 1 avoids dividing by zero. Example: (480, 270, 960, 540) on
  // 1920x1080 gives (0.25, 0.25, 0.5, 0.5); the rectangle is taken as already local to the
  // display.
  double w = std::max<double>(display.frame.width, 1), h = std::max<double>(display.frame.height, 1);
  return NormalizedRect{static_cast<float>(rect.minX() / w), static_cast<float>(rect.minY() / h),
                        static_cast<float>(std::abs(rect.width) / w), static_cast<float>(std::abs(rect.height) / h)};
}

}  // namespace brindlet::host
