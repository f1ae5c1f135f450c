/*
 * Reads an app's menu bar and presses its items through the accessibility API. The public
 * coroutines only hand a job to accessibility_->run and await its result; readMenusNow and
 * pressNow do the work. A read limits every accessibility call and the walk itself to one
 * deadline, converts the walk's items into MenuNodes, and sets `cut` when time or the node limits
 * left items out. A press matches titles after cutting them with menuTitle, so a path built from a
 * read's titles finds the same items.
 */
#include "host/control/SystemMenuSource.h"

#include <functional>

#include "host/HostLog.h"
#include "host/control/FrontmostApps.h"
#include "host/control/MenuReading.h"
#include "platform/accessibility/Accessibility.h"

namespace brindlet::host {

namespace {

using platform::AccessibleElement;

// The walk's view of the accessibility tree.
struct AccessibilityMenus {
  platform::Accessibility& accessibility;

  std::vector<AccessibleElement> items(const AccessibleElement& element) { return accessibility.menuItems(element); }
  // Titles are cut here so that a read sends what pressNow later compares.
  RawMenuItem attributes(const AccessibleElement& element) {
    platform::MenuItemAttributes read = accessibility.menuItemAttributes(element);
    return RawMenuItem{menuTitle(std::move(read.title)), read.cmdChar, read.cmdModifiers, read.enabled, read.markChar,
                       {}};
  }
};

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Only reads that took more than 100 ms are logged.
void logMenuReadDuration(std::int32_t pid, double started, const Clock& clock) {
  double milliseconds = (seconds(clock.uptimeNow()) - started) * 1000;
  if (milliseconds > 100) sessionLog().notice("menu read for pid %d took %ld ms", pid, long(milliseconds));
}

std::string joined(const std::vector<std::string>& path) {
  std::string label;
  for (const std::string& title : path) label += (label.empty() ? "" : "/") + title;
  return label;
}

}  // namespace

SystemMenuSource::SystemMenuSource(std::shared_ptr<platform::Accessibility> accessibility,
                                   std::shared_ptr<FrontmostApps> apps, std::shared_ptr<Clock> clock)
    : accessibility_(std::move(accessibility)), apps_(std::move(apps)), clock_(std::move(clock)) {}

std::optional<MenuSource::FrontmostApp> SystemMenuSource::frontmostApp() { return apps_->current(); }

AsyncStream<Change> SystemMenuSource::activations() { return apps_->activations(); }

asio::awaitable<std::optional<MenuTree>> SystemMenuSource::readMenus(std::int32_t pid) {
  // The job captures the pid and its own reference to the clock; the work runs where
  // accessibility_->run executes it.
  std::function<std::optional<MenuTree>()> job = [accessibility = accessibility_.get(), clock = clock_, pid] {
    return readMenusNow(*accessibility, *clock, pid);
  };
  co_return co_await accessibility_->run(std::move(job));
}

asio::awaitable<MenuPressResult> SystemMenuSource::press(std::int32_t pid, std::vector<std::string> path) {
  std::function<MenuPressResult()> job = [accessibility = accessibility_.get(), pid, path = std::move(path)] {
    return pressNow(*accessibility, pid, path);
  };
  co_return co_await accessibility_->run(std::move(job));
}

std::optional<MenuTree> SystemMenuSource::readMenusNow(platform::Accessibility& accessibility, const Clock& clock,
                                                       std::int32_t pid) {
  const double started = seconds(clock.uptimeNow());
  // The deadline lies menuReadDeadline (1.5 s) after the start, by the clock's uptime.
  const double deadline = started + seconds(menuReadDeadline);
  // Every call of the read stops at the deadline, not only the walk between elements: an app
  // that answers each call slowly would otherwise hold the read well past it.
  auto limit = accessibility.limitCalls([&clock, deadline] {
    // The remaining time is recomputed for each call and turns negative once the deadline has
    // passed.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(deadline - seconds(clock.uptimeNow())));
  });
  AccessibleElement bar = accessibility.menuBar(accessibility.application(pid));
  // An app without a menu bar gives no tree, but the duration is still logged.
  if (!bar) {
    logMenuReadDuration(pid, started, clock);
    return std::nullopt;
  }
  MenuReadBudget budget;
  // The walk checks the same deadline between elements.
  budget.pastDeadline = [&clock, deadline] { return seconds(clock.uptimeNow()) > deadline; };
  AccessibilityMenus access{accessibility};
  std::vector<RawMenuItem> items = walkMenuElement(bar, 1, budget, access);
  MenuTree tree;
  // Checked again after the walk, because the last element may finish past the deadline without
  // the walk seeing it.
  if (budget.exhausted || budget.pastDeadline()) {
    sessionLog().notice("menu read for pid %d ran out of time", pid);
    tree.cut = true;
  }
  bool truncated = false;
  tree.menus = menuNodes(items, truncated);
  // The node and depth limits of the conversion also mark the tree as cut, logged separately from
  // running out of time.
  if (truncated) {
    sessionLog().notice("menu tree for pid %d truncated (depth %ld, %ld nodes)", pid, long(MenuNode::maxDepth),
                        long(MenuNode::maxNodes));
    tree.cut = true;
  }
  logMenuReadDuration(pid, started, clock);
  return tree;
}

MenuPressResult SystemMenuSource::pressNow(platform::Accessibility& accessibility, std::int32_t pid,
                                           const std::vector<std::string>& path) {
  // A path of fewer than two titles names no item below a menu-bar title.
  if (path.size() < 2) return MenuPressResult::notFound;
  AccessibleElement bar = accessibility.menuBar(accessibility.application(pid));
  if (!bar) return MenuPressResult::failed;
  std::vector<AccessibleElement> level = accessibility.menuItems(bar);
  AccessibleElement element;
  for (std::size_t i = 0; i < path.size(); ++i) {
    element = AccessibleElement();
    // At each level the first item whose cut title matches is taken, whether or not it is enabled.
    for (const AccessibleElement& candidate : level) {
      // Titles were sent cut to their length: the path names them so.
      if (std::optional<std::string> title = accessibility.title(candidate); title && menuTitle(*title) == path[i]) {
        element = candidate;
        break;
      }
    }
    if (!element) return MenuPressResult::notFound;
    // Submenu items are read only between levels, so the last element's children are never read.
    if (i + 1 < path.size()) level = accessibility.menuItems(element);
  }
  // The press reports 0 on success; any other code is logged with the path joined by "/".
  int error = accessibility.press(element);
  if (error == 0) return MenuPressResult::pressed;
  sessionLog().notice("AXPress %s failed: %d", joined(path).c_str(), error);
  return MenuPressResult::failed;
}

}  // namespace brindlet::host
