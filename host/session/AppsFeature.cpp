/*
 * Serves a session's app messages: running-app and recent-app lists, activation, launching through
 * a LaunchCoordinator, installed apps and their icons, quitting, and window thumbnails. Handlers
 * and the tasks they spawn share this feature's flags, queues and caches. Slow work (snapshots,
 * scans, icons) runs on a separate strand made over the session's inner executor, then resumes to
 * touch that state. Spawned tasks hold only a weak reference and re-lock after each suspension,
 * and the app-list tasks also compare a generation counter. A newer SetAppListUpdates or stop()
 * therefore lets older tasks end without sending.
 */
#include "host/session/AppsFeature.h"

#include <algorithm>

#include "host/capture/WindowCatalog.h"
#include "host/control/AppLaunching.h"
#include "host/control/AppProviding.h"
#include "host/control/AppQuitting.h"
#include "host/control/InputInjector.h"
#include "host/control/InstalledAppsProviding.h"
#include "host/control/LaunchCoordinator.h"
#include "host/control/SystemLaunchClock.h"
#include "host/control/WindowControlling.h"
#include "host/control/WindowThumbnailProviding.h"
#include "host/control/WindowTracking.h"
#include "host/session/CursorFeature.h"
#include "host/session/SessionDispatch.h"
#include "host/session/WindowFocusFeature.h"

namespace brindlet::host {

namespace {

// This is the width handed to the thumbnail provider for every window picture.
constexpr int windowThumbnailWidth = 320;
// Icons asked for and not yet sent, at most: two requests' worth.
constexpr std::size_t maxQueuedIcons = 2 * msg::RequestAppIcons::maxCount;
// How long a new-window request waits for the app to come to the front, and how often it
// looks, in seconds.
constexpr double frontWaitLimit = 1.0;
// With a 1.0 s limit and 0.05 s steps, the front app is checked about twenty times before giving
// up.
constexpr double frontWaitStep = 0.05;
// This reason is also returned when the feature is gone or a needed service is missing, so the
// device sees one reason for every way no window was opened.
constexpr const char* notInFrontReason = "The app didn\u2019t come to the front, so no new window was opened";

// Ends the subscription when the follower ends, however it ends.
struct FinishOnExit {
  AsyncStream<Change>& stream;
  // Because this runs in a destructor, it covers a normal end, an early co_return, an exception,
  // and the coroutine frame being destroyed while suspended.
  ~FinishOnExit() { stream.finish(); }
};

}  // namespace

// Only references are kept, so the session core and the window focus feature must outlive this
// feature.
AppsFeature::AppsFeature(SessionCore& core, WindowFocusFeature& windowFocus) : core_(core), windowFocus_(windowFocus) {}

AppsFeature::~AppsFeature() = default;

void AppsFeature::registerHandlers(SessionDispatch& d) {
  d.on<&AppsFeature::onLaunchApp>();
  d.on<&AppsFeature::onRequestInstalledApps>();
  d.on<&AppsFeature::onRequestAppIcons>();
  d.on<&AppsFeature::onSetAppListUpdates>();
  d.on<&AppsFeature::onActivateApp>();
  d.on<&AppsFeature::onLaunchControl>();
  d.on<&AppsFeature::onQuitApp>();
  d.on<&AppsFeature::onWindowThumbnails>();
}

// MARK: Running apps

asio::awaitable<void> AppsFeature::onSetAppListUpdates(const msg::SetAppListUpdates& message) {
  // Clearing the tasks and bumping the generation first means both enabling and disabling end the
  // previous followers. Forgetting the cached list and PIDs makes the first send after enabling go
  // out.
  appTasks_.clear();
  const std::uint64_t generation = ++appListGeneration_;
  lastAppList_.reset();
  lastRecentPIDs_.reset();
  const auto& env = core_.env();
  if (!message.enabled) co_return;
  if (!env.apps) {
    core_.reportUnavailable<msg::SetAppListUpdates>("app lists");
    co_return;
  }
  // The full list goes out before any follower starts. If another SetAppListUpdates arrived
  // meanwhile, the generation has moved, and this call ends without spawning.
  co_await sendAppList(generation);
  if (generation != appListGeneration_) co_return;
  auto weak = core_.weakFeature(this);
  appTasks_.push_back(core_.spawnTask(followChanges(weak, env.apps->recentChanges(), generation, true)));
  appTasks_.push_back(core_.spawnTask(followChanges(weak, env.apps->changes(), generation, false)));
  // The poll resends every appPollInterval seconds; an unchanged snapshot is dropped in
  // sendAppList.
  appTasks_.push_back(core_.spawnTask(pollAppList(weak, env.clock, env.appPollInterval, generation)));
}

asio::awaitable<void> AppsFeature::sendAppList(std::uint64_t generation) {
  auto apps = core_.env().apps;
  // Reading the windows and drawing new icons take a while: beside the session.
  auto snapshot = co_await runOn(offStrand(), apps->snapshot());
  // The generation is checked after the off-strand wait, because a newer subscription or stop may
  // have come in meanwhile.
  if (generation != appListGeneration_) co_return;
  // An equal snapshot sends nothing and also skips the recent-apps check, so polling costs no
  // traffic while nothing changes.
  if (lastAppList_ && *lastAppList_ == snapshot) co_return;
  lastAppList_ = snapshot;
  core_.send(msg::AppList{std::move(snapshot)});
  co_await sendRecentApps(generation);
}

asio::awaitable<void> AppsFeature::sendRecentApps(std::uint64_t generation) {
  auto apps = core_.env().apps;
  auto pids = co_await apps->recentPIDs();
  // The list is cut to the message limit before comparing, so a change beyond the limit sends
  // nothing.
  if (pids.size() > msg::RecentApps::maxCount) pids.resize(msg::RecentApps::maxCount);
  if (generation != appListGeneration_) co_return;
  // Nothing sent yet counts as an empty list.
  if (pids == lastRecentPIDs_.value_or(std::vector<std::int32_t>{})) co_return;
  lastRecentPIDs_ = pids;
  core_.send(msg::RecentApps{std::move(pids)});
}

asio::awaitable<void> AppsFeature::followChanges(std::weak_ptr<AppsFeature> weak, AsyncStream<Change> changes,
                                                 std::uint64_t generation, bool recent) {
  // However this follower ends, the subscription stream is finished.
  FinishOnExit finish{changes};
  while (co_await changes.next()) {
    auto self = weak.lock();
    // A follower from an older generation stops at its next change.
    if (!self || generation != self->appListGeneration_) co_return;
    if (recent) {
      co_await self->sendRecentApps(generation);
    } else {
      co_await self->sendAppList(generation);
    }
  }
}

asio::awaitable<void> AppsFeature::pollAppList(std::weak_ptr<AppsFeature> weak, std::shared_ptr<Clock> clock,
                                               double interval, std::uint64_t generation) {
  for (;;) {
    // It sleeps first, since onSetAppListUpdates has just sent the list.
    co_await clock->sleep(Clock::seconds(interval));
    auto self = weak.lock();
    if (!self || generation != self->appListGeneration_) co_return;
    co_await self->sendAppList(generation);
  }
}

// MARK: Bringing an app forward

asio::awaitable<void> AppsFeature::onActivateApp(const msg::ActivateApp& message) {
  co_await activateApp(message.pid, message.windowID, message.moveCursor);
}

// The app is always activated first. A window is focused only when the tracker knows its ID and
// the window belongs to pid; otherwise only the app comes forward.
asio::awaitable<void> AppsFeature::activateApp(std::int32_t pid, std::optional<std::uint32_t> windowID,
                                               bool moveCursor) {
  const auto& env = core_.env();
  if (!env.windowControl) {
    core_.reportUnavailable<msg::ActivateApp>("app activation");
    co_return;
  }
  env.windowControl->activate(pid);
  if (!windowID || !env.windowTracker) co_return;
  auto record = env.windowTracker->windowInfo(*windowID);
  if (!record || record->pid != pid) co_return;
  env.windowControl->focusWindow(pid, AppWindowRef{record->id, record->title, record->frame});
  const Rect& frame = record->frame;
  // A frame with no width or height has no interior to move the cursor into.
  if (!moveCursor || frame.width <= 0 || frame.height <= 0) co_return;
  const auto& streamed = core_.currentDisplay();
  if (!streamed) co_return;
  auto display = displayForRect(frame, core_.displays());
  // The cursor moves only within the display being streamed. A window on another display leaves
  // the cursor where it is.
  if (!display || display->id != streamed->id) co_return;
  windowFocus_.moveCursorInto(frame);
  core_.cursor().sendCursorIfNeeded(0);
}

// MARK: Launching

LaunchCoordinator& AppsFeature::launchCoordinator() {
  if (launchCoordinator_) return *launchCoordinator_;
  const auto& env = core_.env();
  LaunchActions actions;
  auto weak = core_.weakFeature(this);
  actions.reveal = [weak](std::int32_t pid, std::uint32_t windowID, bool focus) -> asio::awaitable<LaunchState> {
    auto self = weak.lock();
    // With the feature gone, reveal reports broughtToFront without acting.
    if (!self) co_return LaunchState::broughtToFront;
    if (focus) {
      co_await self->windowFocus_.focusWindow(pid, windowID, self->windowFocus_.fitOnSwitch(),
                                              self->windowFocus_.moveCursorOnSwitch(), FocusOrigin::device,
                                              std::nullopt);
      co_return LaunchState::focused;
    }
    co_await self->activateApp(pid, windowID, self->windowFocus_.moveCursorOnSwitch());
    co_return LaunchState::broughtToFront;
  };
  actions.newWindow = [weak](std::int32_t pid) -> asio::awaitable<std::optional<std::string>> {
    auto self = weak.lock();
    if (!self) co_return std::string(notInFrontReason);
    co_return co_await self->requestNewWindow(pid);
  };
  auto send = [weak](const LaunchStatus& status) {
    if (auto self = weak.lock()) self->core_.send(msg::LaunchStatus{status});
  };
  launchCoordinator_ = LaunchCoordinator::make(core_.strand(), env.appLauncher, env.windowTracker,
                                               std::make_shared<SystemLaunchClock>(env.clock), std::move(actions),
                                               std::move(send), LaunchCoordinator::Settings{env.launchTimeout, 0.2});
  return *launchCoordinator_;
}

asio::awaitable<std::optional<std::string>> AppsFeature::requestNewWindow(std::int32_t pid) {
  // The shortcut goes to whichever app is in front: it is typed only once this one is.
  const auto& env = core_.env();
  if (!env.windowControl || !env.apps || !env.injector) co_return std::string(notInFrontReason);
  auto clock = env.clock;
  auto apps = env.apps;
  auto injector = env.injector;
  env.windowControl->activate(pid);
  // For example, an app that comes forward after 0.3 s gets its shortcut on about the seventh
  // check.
  for (double waited = 0;; waited += frontWaitStep) {
    if (apps->frontmostPID() == pid) break;
    if (waited >= frontWaitLimit) co_return std::string(notInFrontReason);
    co_await clock->sleep(Clock::seconds(frontWaitStep));
  }
  // The new-window shortcut of this desktop's apps: Ctrl+N.
  injector->key(KeyEvent{HIDUsage::n, true, ModifierFlags::control});
  injector->key(KeyEvent{HIDUsage::n, false, ModifierFlags::control});
  // An empty result means the shortcut was typed.
  co_return std::nullopt;
}

asio::awaitable<void> AppsFeature::onLaunchApp(const msg::LaunchApp& message) {
  const auto& env = core_.env();
  if (!env.appLauncher || !env.windowTracker) {
    // Without a launcher the app cannot be opened, and no time passes between the statuses.
    core_.send(msg::LaunchStatus{LaunchStatus{message.bundleID, LaunchState::launching, 0, ""}});
    core_.send(msg::LaunchStatus{LaunchStatus{message.bundleID, LaunchState::failed, 0, cannotOpenAppReason}});
    co_return;
  }
  // launch is not awaited; progress reaches the device as LaunchStatus messages through the send
  // callback.
  launchCoordinator().launch(message.bundleID, message.focus);
}

asio::awaitable<void> AppsFeature::onLaunchControl(const msg::LaunchControl& message) {
  // Unavailability is reported, but the action still goes to a coordinator that already exists;
  // without one, nothing else happens.
  if (!core_.env().appLauncher) core_.reportUnavailable<msg::LaunchControl>("launching apps");
  if (launchCoordinator_) launchCoordinator_->control(message.bundleID, message.action);
  co_return;
}

// MARK: Installed apps and quitting

asio::awaitable<void> AppsFeature::onRequestInstalledApps(const msg::RequestInstalledApps&) {
  // Without a provider the answer is an empty list rather than an error.
  if (!core_.env().installedApps) {
    core_.send(msg::InstalledApps{});
    co_return;
  }
  if (scanning_) {
    // The scan under way may have begun before what this request is to see.
    installedAppsAgain_ = true;
    co_return;
  }
  scanning_ = true;
  // The scan runs as its own task, so the handler returns and later messages are handled during
  // it.
  installedAppsTask_ = core_.spawnTask(sendInstalledApps(core_.weakFeature(this), core_.env().installedApps, offStrand()));
}

asio::awaitable<void> AppsFeature::onRequestAppIcons(const msg::RequestAppIcons& message) {
  if (!core_.env().installedApps) co_return;
  // A device that asks faster than icons are drawn waits here, and the connection behind it.
  while (iconQueue_.size() >= maxQueuedIcons) {
    // An ended iconRoom_ stream ends the request without queuing anything.
    if (!co_await iconRoom_.next()) co_return;
  }
  // Only the first maxCount IDs of a request are taken.
  const std::size_t count = std::min(message.bundleIDs.size(), msg::RequestAppIcons::maxCount);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& bundleID = message.bundleIDs[i];
    // One asked for again before it was sent is sent once.
    if (std::find(iconQueue_.begin(), iconQueue_.end(), bundleID) == iconQueue_.end()) iconQueue_.push_back(bundleID);
  }
  // At most one drawing task runs; a running one picks the new IDs off the shared queue.
  if (!iconQueue_.empty() && !drawing_) {
    drawing_ = true;
    iconTask_ = core_.spawnTask(sendAppIcons(core_.weakFeature(this), core_.env().installedApps, offStrand()));
  }
}

asio::awaitable<void> AppsFeature::onQuitApp(const msg::QuitApp& message) {
  // The host never quits itself; nothing is sent back either way.
  const auto& env = core_.env();
  if (!env.appQuitter) {
    core_.reportUnavailable<msg::QuitApp>("quitting apps");
    co_return;
  }
  // pid 0, negative pids and the host's own pid never reach the quitter.
  if (message.pid < 1 || message.pid == env.hostPID) co_return;
  env.appQuitter->quit(message.pid);
  co_return;
}

// Dropping the tasks and bumping the generation ends every follower. Clearing the flags lets a
// later request start a new task instead of waiting on one that no longer runs.
void AppsFeature::stop() {
  installedAppsTask_ = Task();
  installedAppsAgain_ = false;
  scanning_ = false;
  iconTask_ = Task();
  iconQueue_.clear();
  drawing_ = false;
  appTasks_.clear();
  ++appListGeneration_;
  windowThumbTask_ = Task();
  thumbCapturing_ = false;
  if (launchCoordinator_) launchCoordinator_->stop();
}

// Each call makes a new strand over the session strand's inner executor, so work on it runs beside
// the session.
Strand AppsFeature::offStrand() const { return makeStrand(core_.strand().get_inner_executor()); }

// Requests that arrive during a scan set installedAppsAgain_ and cost one more scan, however many
// there were.
asio::awaitable<void> AppsFeature::sendInstalledApps(std::weak_ptr<AppsFeature> weak,
                                                     std::shared_ptr<InstalledAppsProviding> provider, Strand scan) {
  for (;;) {
    // The scan reads many files: it runs beside the session, which goes on with other messages.
    std::vector<InstalledApp> apps;
    try {
      apps = co_await runOn(scan, provider->apps());
    } catch (...) {
      // A scan that failed leaves the next request its own (the session's end clears it anyway).
      if (auto self = weak.lock()) self->scanning_ = false;
      // The exception is rethrown, so the task ends with the scan's error.
      throw;
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->core_.send(msg::InstalledApps{std::move(apps)});
    if (!self->installedAppsAgain_) {
      self->scanning_ = false;
      co_return;
    }
    self->installedAppsAgain_ = false;
  }
}

// Icons are drawn one at a time from the queue's front. The ID stays queued while it is drawn, so
// a repeat request for it meanwhile is not queued again.
asio::awaitable<void> AppsFeature::sendAppIcons(std::weak_ptr<AppsFeature> weak,
                                                std::shared_ptr<InstalledAppsProviding> provider, Strand draw) {
  for (;;) {
    std::string bundleID;
    {
      // The strong reference is released before the drawing wait.
      auto self = weak.lock();
      if (!self) co_return;
      if (self->iconQueue_.empty()) {
        self->drawing_ = false;
        co_return;
      }
      bundleID = self->iconQueue_.front();
    }
    Bytes png;
    try {
      png = co_await runOn(draw, provider->icon(bundleID));
    } catch (...) {
      if (auto self = weak.lock()) {
        // This icon is given up; the next request draws the rest.
        if (!self->iconQueue_.empty()) self->iconQueue_.pop_front();
        self->drawing_ = false;
        // A waiting request is woken only when iconRoom_'s count is zero, so signals do not pile
        // up.
        if (self->iconRoom_.count() == 0) self->iconRoom_.yield(Change{});
      }
      throw;
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->iconQueue_.empty()) self->iconQueue_.pop_front();
    if (self->iconRoom_.count() == 0) self->iconRoom_.yield(Change{});
    // An empty picture is still taken off the queue, but nothing is sent for it.
    if (!png.empty()) self->core_.send(msg::AppIcon{std::move(bundleID), std::move(png)});
  }
}

// MARK: Window thumbnails

asio::awaitable<void> AppsFeature::onWindowThumbnails(const msg::WindowThumbnails& message) {
  const auto& env = core_.env();
  if (!message.enabled || !env.windowThumbnails) {
    if (!env.windowThumbnails) core_.reportUnavailable<msg::WindowThumbnails>("window thumbnails");
    thumbWindowIDs_.clear();
    // Pictures being taken are let finish (they cannot be called back) and then sent nowhere;
    // the loop ends by itself then.
    if (!thumbCapturing_) windowThumbTask_ = Task();
    co_return;
  }
  thumbWindowIDs_ = message.windowIDs;
  // Cached pictures of windows no longer asked for are dropped. Those still asked for are resent
  // at once, before the next capture.
  std::erase_if(windowThumbCache_, [&](const auto& entry) {
    return std::find(thumbWindowIDs_.begin(), thumbWindowIDs_.end(), entry.first) == thumbWindowIDs_.end();
  });
  for (std::uint32_t id : thumbWindowIDs_) {
    if (auto cached = windowThumbCache_.find(id); cached != windowThumbCache_.end()) {
      core_.send(msg::WindowThumbnail{id, cached->second});
    }
  }
  if (windowThumbTask_.isRunning() && thumbCapturing_) {
    // One round of pictures at a time: the one under way goes on at once with the new windows.
    thumbAgain_ = true;
    co_return;
  }
  // A loop that is only sleeping between rounds is replaced, so the new windows are captured at
  // once instead of after the interval.
  windowThumbTask_ = core_.spawnTask(
      windowThumbnailLoop(core_.weakFeature(this), env.windowThumbnails, env.clock, env.windowThumbnailInterval));
}

// Each round copies the ID list, takes the pictures off the session, sends the changed ones, then
// sleeps interval seconds unless thumbAgain_ asks for another round. An empty ID list ends the
// loop.
asio::awaitable<void> AppsFeature::windowThumbnailLoop(std::weak_ptr<AppsFeature> weak,
                                                       std::shared_ptr<WindowThumbnailProviding> provider,
                                                       std::shared_ptr<Clock> clock, double interval) {
  for (;;) {
    std::vector<std::uint32_t> ids;
    {
      auto self = weak.lock();
      if (!self || self->thumbWindowIDs_.empty()) co_return;
      ids = self->thumbWindowIDs_;
      // While this flag is set, onWindowThumbnails marks a new round instead of replacing the task
      // mid-capture.
      self->thumbCapturing_ = true;
      self->thumbAgain_ = false;
    }
    std::map<std::uint32_t, Bytes> pictures;
    try {
      pictures = co_await provider->thumbnails(ids, windowThumbnailWidth);
    } catch (...) {
      if (auto self = weak.lock()) self->thumbCapturing_ = false;
      throw;
    }
    {
      auto self = weak.lock();
      if (!self) co_return;
      self->thumbCapturing_ = false;
      self->sendChangedWindowThumbnails(pictures, ids);
      // New windows were asked for during the capture, so the next round starts without sleeping.
      if (self->thumbAgain_) continue;
    }
    co_await clock->sleep(Clock::seconds(interval));
  }
}

// Only pictures that differ from the cached ones are sent, so a window that has not changed costs
// nothing after its first send.
void AppsFeature::sendChangedWindowThumbnails(const std::map<std::uint32_t, Bytes>& pictures,
                                              const std::vector<std::uint32_t>& windowIDs) {
  for (std::uint32_t id : windowIDs) {
    auto picture = pictures.find(id);
    if (picture == pictures.end()) continue;
    // A window no longer asked for while its picture was taken.
    if (std::find(thumbWindowIDs_.begin(), thumbWindowIDs_.end(), id) == thumbWindowIDs_.end()) continue;
    // operator[] makes an empty entry for a first picture. That entry differs from any non-empty
    // picture, so the first picture is sent.
    auto& cached = windowThumbCache_[id];
    if (cached == picture->second) continue;
    cached = picture->second;
    core_.send(msg::WindowThumbnail{id, picture->second});
  }
}

}  // namespace brindlet::host
