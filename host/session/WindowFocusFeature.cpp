/*
 * Streams one app window instead of a whole display for the device's focus, unfocus and focus-back
 * requests, optionally resizing the window to the device's picture and following this computer's
 * own focus to other windows and popups. focusWindow is the main path: it looks the window up,
 * activates it, waits for it to come on screen, fits it, picks its display, sets
 * StreamingFeature's scope and display, sends a streamMode message and restarts the follow loop.
 * Each focus, unfocus and stop advances generation_, and every request that resumes after an await
 * compares against it and returns untouched when overtaken. The follow loop waits for focus
 * notices or a poll interval, then runs followMacFocus and refreshFocusCapture. Resized windows
 * are kept in fitted_ and in the restore registry until stopApps or a closed window lets them go.
 */
#include "host/session/WindowFocusFeature.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host/HostLog.h"
#include "host/capture/CaptureGeometry.h"
#include "host/capture/DisplayManager.h"
#include "host/control/FitRestoreRegistry.h"
#include "host/control/FocusObserving.h"
#include "host/control/InputInjector.h"
#include "host/control/WindowControlling.h"
#include "host/control/WindowTracking.h"
#include "host/session/SessionDispatch.h"
#include "host/session/StreamingFeature.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

// g++ 12 reports, for some of the coroutines below, a mismatched delete of the coroutine's frame
// that is not there: every frame is allocated and freed by Asio's own pair of operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brindlet::host {

using namespace asio::experimental::awaitable_operators;

namespace {

// Notices shown to the device in streamMode: the first from focusFailed, the second from
// fitWindow, the third from focusedWindowClosed, the last from onFocusBack.
constexpr const char* unavailableNotice = "That window is no longer available";
constexpr const char* cannotResizeNotice = "Can\u2019t resize this window";
constexpr const char* closedNotice = "The window was closed";
constexpr const char* nothingBackNotice = "Nothing to go back to";

// How long a window that is not on screen yet is waited for: 12 looks, 0.1 s apart.
constexpr int onScreenChecks = 12;
// Used only by focusWindow, which checks for a newer request after each sleep, so the whole wait
// lasts at most the twelve sleeps plus the lookups.
constexpr auto onScreenStep = std::chrono::milliseconds(100);

// Two empty optionals count as the same and an empty one differs from a set one; updatePopup uses
// it to tell a different popup window from the same one moved.
bool sameID(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) { return a == b; }

// Rounds halves away from zero, as the fit's sizes are.
double roundPoints(double value) { return std::round(value); }

// Waits for one notice of `changes` or `span` of `clock`, whichever comes first; false when the
// stream has ended.
asio::awaitable<bool> nextChangeWithin(AsyncStream<WindowEvent>& changes, Clock& clock, Clock::Duration span) {
  // Both operations are made before the race so the || operator can run them together; the one
  // that finishes first wins and the other is cancelled.
  auto change = changes.next();
  auto tick = clock.sleep(span);
  try {
    auto result = co_await (std::move(change) || std::move(tick));
    // Index 0 is the notice: an empty optional there means the stream finished, which returns
    // false so the caller stops waiting on notices; index 1, the timeout, keeps them on.
    if (result.index() == 0) co_return std::get<0>(result).has_value();
    co_return true;
  } catch (const asio::multiple_exceptions& both) {
    // When both arms fail, Asio bundles the errors; only the first is rethrown, so callers see an
    // ordinary exception.
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace

void WindowFocusFeature::registerHandlers(SessionDispatch& d) {
  d.on<&WindowFocusFeature::onFocus>();
  d.on<&WindowFocusFeature::onUnfocus>();
  d.on<&WindowFocusFeature::onFocusBack>();
}

asio::awaitable<void> WindowFocusFeature::onFocus(const msg::Focus& message) {
  // Kept for later switches: moveCursorOnSwitch_ is reused by focus-back, follow and closed-window
  // switches, and fitOnSwitch_ is read through fitOnSwitch().
  fitOnSwitch_ = message.fit;
  moveCursorOnSwitch_ = message.moveCursor;
  std::optional<std::string> noName;
  // No app name is passed, so focusWindow looks it up from the pid's windows; the device origin
  // also clears the back stack.
  co_await focusWindow(message.pid, message.windowID, message.fit, message.moveCursor, FocusOrigin::device,
                       std::move(noName));
}

asio::awaitable<void> WindowFocusFeature::onUnfocus(const msg::Unfocus&) {
  std::optional<std::string> noNotice;
  co_await unfocus(std::move(noNotice));
}

asio::awaitable<void> WindowFocusFeature::onFocusBack(const msg::FocusBack&) {
  // In desktop mode there is nothing to go back from, so the request is dropped without a notice.
  if (!focus_) co_return;
  // Pops entries until one still exists, belongs to the same pid and is on screen; stale entries
  // are discarded. Example: stack [A, B] with B closed pops B, then focuses A; an empty result
  // leaves focus mode with the nothing-back notice.
  while (!backStack_.empty()) {
    BackEntry entry = backStack_.entries.back();
    backStack_.entries.pop_back();
    auto record = core_.env().windowTracker ? core_.env().windowTracker->windowInfo(entry.windowID) : std::nullopt;
    if (record && record->pid == entry.pid && record->isOnScreen) {
      // The fit preference of the window being left carries over to the one returned to.
      const bool fit = focus_ ? focus_->wantsFit : false;
      co_await focusWindow(entry.pid, entry.windowID, fit, moveCursorOnSwitch_, FocusOrigin::back, entry.appName);
      co_return;
    }
  }
  std::optional<std::string> notice = nothingBackNotice;
  co_await unfocus(std::move(notice));
}

// MARK: Focusing a window

asio::awaitable<void> WindowFocusFeature::focusWindow(std::int32_t pid, std::uint32_t windowID, bool fit,
                                                      bool moveCursor, FocusOrigin origin,
                                                      std::optional<std::string> appNameArgument) {
  // An early return for no client or no displays reports ignored; every later exit overwrites the
  // outcome.
  lastOutcome_ = FocusOutcome::ignored;
  const HostEnvironment& env = core_.env();
  if (!core_.client() || core_.displays().empty()) co_return;
  // A fresh generation overtakes any focus or refresh still waiting; this request checks its own
  // after each await.
  const std::uint64_t generation = ++generation_;
  // A device request starts a fresh history; follow, back and closed switches keep the stack.
  if (origin == FocusOrigin::device) backStack_.clear();
  // Copied before any await, so focusFailed judges by the state at the request's start: with no
  // earlier focus it only sends a notice.
  const std::optional<FocusSession> previous = focus_;
  // The return display survives chained focuses: desktop on display 2, focus A (return 2), follow
  // to B on display 1 keeps return 2; from desktop mode it is the display streamed now.
  std::optional<std::uint32_t> returnDisplay;
  if (previous && previous->desktopDisplayID) {
    returnDisplay = previous->desktopDisplayID;
  } else if (streaming_.current()) {
    returnDisplay = streaming_.current()->id;
  }

  // Without a window tracker (no window manager to ask) no window is found.
  auto record = env.windowTracker ? env.windowTracker->windowInfo(windowID) : std::nullopt;
  // The lookup fails for an unknown ID, for an ID now reported under another pid, or when there is
  // no window control to act on it.
  if (!record || record->pid != pid || !env.windowControl) {
    const std::string reason = "window " + std::to_string(windowID) + " not found";
    co_await focusFailed(previous, reason);
    co_return;
  }
  // A follow switch tracks a focus change that already happened on this computer, so the window is
  // not activated again.
  if (origin != FocusOrigin::follow) {
    env.windowControl->activate(pid);
    env.windowControl->focusWindow(pid, AppWindowRef{record->id, record->title, record->frame});
  }
  // Polls the tracker up to onScreenChecks times; if the window never appears the request fails
  // with a log reason.
  if (!record->isOnScreen) {
    bool cameOnScreen = false;
    for (int check = 0; check < onScreenChecks && !cameOnScreen; ++check) {
      co_await env.clock->sleep(onScreenStep);
      if (superseded(generation)) co_return;
      if (auto again = env.windowTracker->windowInfo(windowID); again && again->isOnScreen) {
        record = again;
        cameOnScreen = true;
      }
    }
    if (!cameOnScreen) {
      const std::string reason = "window " + std::to_string(windowID) + " did not come on screen";
      co_await focusFailed(previous, reason);
      co_return;
    }
  }

  // Starts as the tracker's frame and becomes the fit's reported frame, so cursor placement and
  // display choice use the resized window.
  Rect frame = record->frame;
  bool fitApplied = false;
  std::optional<std::string> notice;
  if (fit) {
    const AppWindowRef reference{record->id, record->title, record->frame};
    FitResult result = co_await fitWindow(pid, reference, *record);
    if (superseded(generation)) co_return;
    if (result.frame) frame = *result.frame;
    fitApplied = result.applied;
    // A follow switch keeps the fit's notice to itself, so a refused resize while following stays
    // silent on the device.
    if (origin != FocusOrigin::follow) notice = result.notice;
  }
  // The cursor is moved only for a frame with area on both sides.
  if (moveCursor && frame.width > 0 && frame.height > 0) moveCursorInto(frame);

  auto display = displayForRect(frame, core_.displays());
  if (!display) {
    // followMacFocus reads this outcome to restore the back stack and mark the switch as failed.
    lastOutcome_ = FocusOutcome::noDisplay;
    // Focus mode goes on with the window it had; this request stopped its following.
    if (focus_) startFocusFollowing();
    co_return;
  }
  // base is the captured region local to the chosen display; the StreamModeInfo surface is later
  // derived from it.
  const Rect base = displayLocalRect(frame, *display, 8);
  // A name handed in (from the back stack, a follow target or a closed window's session) wins over
  // the lookup.
  const std::string name = appNameArgument ? *appNameArgument : appName(pid);
  focus_ = FocusSession{pid,  windowID,      record->title, fit,  *display,    frame,
                        base, returnDisplay, fitApplied,    name, std::nullopt};
  // Set before the display is selected, so that selection captures only this app inside base.
  streaming_.setScope(CaptureScope::app(pid, base));
  // The window now focused cannot also wait on the back stack.
  backStack_.remove(windowID);
  // A pending or failed follow decision from the old window must not carry over to the new one.
  debouncer_.reset();
  failedSwitch_.reset();
  // followMacFocus ignores observations until this time and followLoop wakes just after it, so the
  // activation made above is not taken as a new user switch.
  followIgnoreUntil_ = core_.uptime() + env.followGrace;
  std::optional<FocusFollowInfo> follow;
  // The device is told about following only for a follow switch or a closed window's fallback with
  // history left; the last field says whether going back is possible.
  if (origin == FocusOrigin::follow || (origin == FocusOrigin::closed && !backStack_.empty())) {
    follow = FocusFollowInfo{FocusFollowInfo::Kind::window, name, record->title, !backStack_.empty()};
  }
  // The output size is kept from the current viewport while the source becomes the whole captured
  // region.
  const auto size = outputSize();
  Viewport viewport{display->id, NormalizedRect::full, size.first, size.second};
  sessionLog().info("focus pid=%d window=%u fit=%d on display %u", pid, windowID, fitApplied ? 1 : 0, display->id);
  // Another request may take over during the selection; then the keyframe and message are left to
  // it.
  co_await selectDisplay(*display, viewport);
  if (superseded(generation)) co_return;
  streaming_.requestKeyframe();
  sendStreamMode(notice, follow);
  lastOutcome_ = FocusOutcome::focused;
  // Restarts the follow loop under this request's generation; a loop of an older generation stops
  // at its own check.
  startFocusFollowing();
}

bool WindowFocusFeature::superseded(std::uint64_t generation) {
  if (generation == generation_) return false;
  lastOutcome_ = FocusOutcome::superseded;
  return true;
}

asio::awaitable<void> WindowFocusFeature::focusFailed(const std::optional<FocusSession>& previous,
                                                      const std::string& reason) {
  // With no previous focus the stream stays in desktop mode and only the notice is sent; otherwise
  // focus mode ends with that notice and the return display is shown.
  lastOutcome_ = FocusOutcome::failed;
  sessionLog().error("focus: %s", reason.c_str());
  if (!previous) {
    sendStreamMode(unavailableNotice, std::nullopt);
    co_return;
  }
  std::optional<std::string> notice = unavailableNotice;
  co_await unfocus(std::move(notice));
}

// Built from focus_ at send time, so it reflects the session after the change: desktop mode gets
// the full surface, focus mode gets base normalised to its display; an explicit follow beats popup
// information, and a popup follow never offers going back.
void WindowFocusFeature::sendStreamMode(std::optional<std::string> notice, std::optional<FocusFollowInfo> follow) {
  StreamModeInfo info;
  info.notice = std::move(notice);
  if (!focus_) {
    info.mode = StreamMode::desktop();
    info.surface = NormalizedRect::full;
  } else {
    info.mode = StreamMode::focus(focus_->pid, focus_->windowID);
    info.fitApplied = focus_->fitApplied;
    info.surface = normalizedRect(focus_->base, focus_->display);
    if (follow) {
      info.follow = std::move(follow);
    } else if (focus_->popup) {
      info.follow = FocusFollowInfo{FocusFollowInfo::Kind::popup, focus_->popup->appName, focus_->popup->title, false};
    }
  }
  Message message = msg::StreamMode{std::move(info)};
  core_.send(message);
}

// The first non-empty owner name among the pid's windows, or empty when there is none or no
// tracker.
std::string WindowFocusFeature::appName(std::int32_t pid) const {
  if (!core_.env().windowTracker) return {};
  for (const auto& w : core_.env().windowTracker->windows(pid)) {
    if (!w.ownerName.empty()) return w.ownerName;
  }
  return {};
}

// Prefers the streamed viewport's output, then the client's screen pixels, then a fixed size when
// neither exists.
std::pair<std::uint32_t, std::uint32_t> WindowFocusFeature::outputSize() const {
  if (const auto& viewport = streaming_.viewport()) return {viewport->outputWidth, viewport->outputHeight};
  if (const auto& client = core_.client()) return {client->screenPixelWidth, client->screenPixelHeight};
  return {1878, 1222};
}

// The pointer position is read again first; when it is unknown or outside the frame the pointer is
// warped.
void WindowFocusFeature::moveCursorInto(const Rect& frame) {
  const auto& injector = core_.env().injector;
  if (!injector) return;
  auto position = injector->resyncCursor(core_.uptime());
  if (position && frame.contains(*position)) return;
  // Example: a frame at x 100, y 50, 400 by 300 puts the pointer at (300, 200).
  injector->warp(Point{frame.minX() + std::abs(frame.width) / 2, frame.minY() + std::abs(frame.height) / 2});
}

asio::awaitable<void> WindowFocusFeature::selectDisplay(DisplayInfo display, Viewport viewport) {
  co_await streaming_.show(std::move(display), viewport);
}

// MARK: Fitting and restoring

asio::awaitable<FitResult> WindowFocusFeature::fitWindow(std::int32_t pid, const AppWindowRef& window,
                                                         const WindowRecord& record) {
  const HostEnvironment& env = core_.env();
  auto display = displayForRect(record.frame, core_.displays());
  // No display under the window's current frame: nothing is resized and the device gets the
  // cannot-resize notice.
  if (!display) co_return FitResult{false, cannotResizeNotice, std::nullopt};
  auto visible = co_await env.windowTracker->visibleFrame(display->id);
  // The display's visible area when the tracker reports one, else its whole frame.
  const Rect area = visible ? *visible : display->frame.rect();
  const auto size = outputSize();
  const std::uint32_t ow = size.first, oh = size.second;
  // These minimums are also the size used when the output has a zero side.
  double w = 320, h = 240;
  if (ow != 0 && oh != 0) {
    // Pixels per point of the display, at least 0.5, with a point width of at least 1 so an empty
    // frame cannot divide by zero.
    const double scale = std::max(0.5, display->pixelWidth / std::max(1.0, static_cast<double>(display->frame.width)));
    // The output size in points is shrunk uniformly to fit the area but never enlarged. Example:
    // 1920 by 1200 at scale 2 gives 960 by 600 points; in a 1440 by 875 area k is 1.
    const double wPts = ow / scale, hPts = oh / scale;
    const double aspect = static_cast<double>(ow) / oh;
    const double k = std::min({1.0, area.width / wPts, area.height / hPts});
    w = wPts * k;
    h = hPts * k;
    // The minimums keep the aspect; the height check runs second and may widen again. Example:
    // aspect 4 shrunk to 200 by 50 becomes 320 by 80, then 960 by 240.
    if (w < 320) {
      w = 320;
      h = 320 / aspect;
    }
    if (h < 240) {
      h = 240;
      w = 240 * aspect;
    }
    w = roundPoints(w);
    h = roundPoints(h);
  }
  const Rect target = clampedFrame(record.frame, w, h, area);
  auto applied = co_await env.windowControl->setFrame(target, pid, window);
  // An empty result means the resize was refused; the window is not recorded as fitted.
  if (!applied) {
    sessionLog().error("fit: Accessibility refused to resize window %u", window.id);
    co_return FitResult{false, cannotResizeNotice, std::nullopt};
  }
  // A window fitted again keeps its frame from before the first fit, and its old registry entry is
  // replaced, so restoring always returns to the unfitted size.
  AppWindowRef original = window;
  if (auto existing = fitted_.find(window.id); existing != fitted_.end()) {
    original = existing->second.original;
    if (env.fitRestore) env.fitRestore->remove(existing->second.registryID);
  }
  const UUID id = UUID::random();
  if (env.fitRestore) {
    // The registry's callback puts the original frame back through requestFrame, naming the window
    // by its fitted frame.
    env.fitRestore->add(
        id, [control = env.windowControl, pid, fittedRef = AppWindowRef{window.id, window.title, *applied}, original] {
          control->requestFrame(original.frame, pid, fittedRef);
        });
  }
  fitted_[window.id] = FittedWindow{pid, original, id};
  // The frame the resize reported is what focusWindow streams.
  co_return FitResult{true, std::nullopt, *applied};
}

asio::awaitable<void> WindowFocusFeature::restoreFittedWindow(std::uint32_t windowID) {
  // Only windows in fitted_ are restored; others are left alone.
  auto found = fitted_.find(windowID);
  if (found == fitted_.end()) co_return;
  const FittedWindow entry = found->second;
  // Forgotten and unregistered before the await, so a second call for the same window finds
  // nothing.
  fitted_.erase(found);
  const HostEnvironment& env = core_.env();
  if (env.fitRestore) env.fitRestore->remove(entry.registryID);
  auto now = env.windowTracker->windowInfo(windowID);
  if (!now) co_return;
  // The window is named by its current title and frame, since the fit changed the frame it had
  // when recorded.
  AppWindowRef reference{entry.original.id, now->title, now->frame};
  auto result = co_await env.windowControl->setFrame(entry.original.frame, entry.pid, std::move(reference));
  if (!result) sessionLog().error("fit: could not restore window %u", windowID);
}

// Forgets a fit without resizing back, for a window that has closed.
void WindowFocusFeature::removeFitted(std::uint32_t windowID) {
  auto found = fitted_.find(windowID);
  if (found == fitted_.end()) return;
  if (core_.env().fitRestore) core_.env().fitRestore->remove(found->second.registryID);
  fitted_.erase(found);
}

// MARK: Leaving focus mode

asio::awaitable<void> WindowFocusFeature::unfocus(std::optional<std::string> notice) {
  // A focus still on its way is superseded even when focus mode has not begun yet.
  ++generation_;
  // In desktop mode only the generation moves on.
  if (!focus_) co_return;
  // The follow loop's task is replaced by an empty one.
  focusTask_ = Task();
  const FocusSession old = *focus_;
  focus_.reset();
  backStack_.clear();
  debouncer_.reset();
  failedSwitch_.reset();
  // The scope goes back to the whole display before the selection, so that selection captures it
  // whole.
  streaming_.setScope(CaptureScope::display());
  const auto& client = core_.client();
  // Without a client only the state is reset: no display is selected and no message sent.
  if (!client) co_return;
  const auto& displays = core_.displays();
  // The saved desktop display if still present, else the display streamed now, else the main or
  // first one; none at all ends here.
  const DisplayInfo* display = old.desktopDisplayID ? findDisplay(displays, *old.desktopDisplayID) : nullptr;
  if (!display && streaming_.current()) display = findDisplay(displays, streaming_.current()->id);
  if (!display) display = mainOrFirstDisplay(displays);
  if (!display) co_return;
  const DisplayInfo target = *display;
  Viewport viewport = defaultViewport(target, *client);
  const auto size = outputSize();
  // Each side of the default viewport is capped by the current output size and passed through
  // evenCaptureSize.
  viewport.outputWidth = evenCaptureSize(std::min<double>(viewport.outputWidth, size.first));
  viewport.outputHeight = evenCaptureSize(std::min<double>(viewport.outputHeight, size.second));
  sessionLog().info("unfocus -> display %u", target.id);
  co_await selectDisplay(target, viewport);
  streaming_.requestKeyframe();
  sendStreamMode(std::move(notice), std::nullopt);
}

// Unlike unfocus, sends no streamMode and selects no display.
asio::awaitable<void> WindowFocusFeature::stopApps() {
  ++generation_;
  focusTask_ = Task();
  focus_.reset();
  std::vector<std::uint32_t> windows;
  // The IDs are copied first because restoreFittedWindow erases entries from fitted_ while the
  // loop goes on.
  for (const auto& [id, entry] : fitted_) windows.push_back(id);
  for (std::uint32_t id : windows) co_await restoreFittedWindow(id);
  // Set last, after every restore has been awaited.
  streaming_.setScope(CaptureScope::display());
}

std::optional<DisplayInfo> WindowFocusFeature::focusDisplay() const {
  if (!focus_) return std::nullopt;
  return focus_->display;
}

asio::awaitable<void> WindowFocusFeature::leaveFocus() {
  std::optional<std::string> noNotice;
  co_await unfocus(std::move(noNotice));
}

std::optional<DisplayInfo> WindowFocusFeature::pointerRegion() const {
  if (!focus_) return std::nullopt;
  DisplayInfo region = focus_->display;
  const Rect& base = focus_->base;
  // Display origin plus base: a display at (1440, 0) with base (100, 50, 800, 600) gives the
  // region (1540, 50, 800, 600).
  region.frame = DisplayFrame{static_cast<float>(region.frame.x + base.x), static_cast<float>(region.frame.y + base.y),
                              static_cast<float>(base.width), static_cast<float>(base.height)};
  return region;
}

// A forced refresh that keeps the device's current zoom.
asio::awaitable<bool> WindowFocusFeature::refreshAfterDisplayChange() {
  if (!focus_) co_return false;
  co_await refreshFocusCapture(true, false);
  co_return true;
}

// MARK: Following the user's focus

void WindowFocusFeature::startFocusFollowing() {
  // The old loop's task is dropped before the new one is spawned; the loop holds only a weak
  // pointer and the generation of the request that started it.
  focusTask_ = Task();
  focusTask_ = core_.spawnTask(followLoop(core_.weakFeature(this), generation_));
}

asio::awaitable<void> WindowFocusFeature::followLoop(std::weak_ptr<WindowFocusFeature> weak, std::uint64_t generation) {
  std::shared_ptr<Clock> clock;
  AsyncStream<WindowEvent> changes;
  double interval = 0.25;
  {
    // The feature is locked only inside short blocks, never across an await, so it can go away
    // while the loop waits.
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->core_.env().clock;
    interval = self->core_.env().focusPollInterval;
    if (self->core_.env().focusObserver) {
      changes = self->core_.env().focusObserver->changes();
    } else {
      // Without an observer the stream is finished at once, and the loop only sleeps between
      // polls.
      changes.finish();
    }
  }
  // The subscription goes with the loop, however it ends.
  struct Finish {
    AsyncStream<WindowEvent>& stream;
    ~Finish() { stream.finish(); }
  } finish{changes};
  // Once false it stays false: after the stream ends the loop just sleeps.
  bool notices = !changes.isFinished();
  for (;;) {
    double wait = interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Wake when a pending window is due and when the grace after a focus ends, so that a
      // change is taken as soon as it counts rather than at the next poll.
      const double now = self->core_.uptime();
      // A millisecond late, so that the deadline has surely passed on the session's clock.
      if (auto due = self->debouncer_.pendingDeadline(); due && *due > now) wait = std::min(wait, *due - now + 0.001);
      // Example: at 10.0 with interval 0.25 and a pending window due at 10.1, the wait becomes
      // 0.101.
      if (self->followIgnoreUntil_ > now) wait = std::min(wait, self->followIgnoreUntil_ - now + 0.001);
    }
    // At least a millisecond: a deadline a rounding error away is not waited for again and again.
    const Clock::Duration span = std::max<Clock::Duration>(Clock::seconds(wait), std::chrono::milliseconds(1));
    // An ended notice stream switches the loop to plain sleeping from the next pass.
    if (notices) {
      notices = co_await nextChangeWithin(changes, *clock, span);
    } else {
      co_await clock->sleep(span);
    }
    auto self = weak.lock();
    // A newer focus or unfocus has moved the generation, and that request owns any loop now.
    if (!self || self->generation_ != generation) co_return;
    co_await self->followMacFocus();
    // followMacFocus may have focused another window and started a new loop; this one stops before
    // refreshing.
    if (self->generation_ != generation) co_return;
    co_await self->refreshFocusCapture(false, false);
  }
}

asio::awaitable<void> WindowFocusFeature::followMacFocus() {
  const HostEnvironment& env = core_.env();
  if (!focus_ || !env.focusObserver) co_return;
  const double now = core_.uptime();
  // Observations are ignored during the grace set by focusWindow.
  if (now < followIgnoreUntil_) co_return;
  const FocusObserving::Followed following{focus_->pid, focus_->windowID, focus_->windowFrame};
  const FocusObservation observation = env.focusObserver->observe(following, core_.displays());
  // The target is chosen from the observation, the window followed, this process's pid and the
  // current displays.
  const FollowTarget target = FollowTarget::choose(observation, following, env.hostPID, core_.displays());
  // The delay is read from the environment on each pass.
  debouncer_.delay = env.focusDebounce;
  const auto key = target.key();
  // A failed switch is forgotten once the observed key differs from it, since the user's focus
  // moved elsewhere.
  if (failedSwitch_ && !(key && *key == *failedSwitch_)) failedSwitch_.reset();
  // With no committed key, an open popup is closed: updatePopup with nothing forces a refresh of
  // the window alone.
  const auto committed = debouncer_.observe(key, now);
  if (!committed) {
    if (focus_->popup) {
      std::optional<ObservedWindow> closed;
      co_await updatePopup(std::move(closed));
    }
    co_return;
  }
  if (committed->kind == FollowTarget::Kind::window) {
    // Only the window that won the wait: while a switch that found no display keeps its key
    // committed, another window seen once has not waited its turn.
    if (target.kind != FollowTarget::Kind::window || !target.window.windowID || key != committed) co_return;
    // The same switch already found no display, so it is not tried again.
    if (failedSwitch_ && *failedSwitch_ == *committed) co_return;
    const FocusSession followed = *focus_;
    // The stack is copied so a switch that finds no display can restore it after the followed
    // window was pushed.
    const FocusBackStack before = backStack_;
    backStack_.push(BackEntry{followed.pid, followed.windowID, followed.title, followed.appName});
    sessionLog().info("following this computer's focus to window %u", *target.window.windowID);
    co_await focusWindow(target.window.pid, *target.window.windowID, followed.wantsFit, moveCursorOnSwitch_,
                         FocusOrigin::follow, target.window.appName);
    if (lastOutcome_ == FocusOutcome::noDisplay) {
      // The window lies on no display: stay with the followed one until the focus moves on.
      backStack_ = before;
      failedSwitch_ = committed;
    }
    co_return;
  }
  // A popup is passed on only when none is shown or it differs from the one shown.
  if (target.kind != FollowTarget::Kind::popup) co_return;
  if (!focus_->popup || !(*focus_->popup == target.window)) {
    std::optional<ObservedWindow> shown = target.window;
    co_await updatePopup(std::move(shown));
  }
}

asio::awaitable<void> WindowFocusFeature::updatePopup(std::optional<ObservedWindow> popup) {
  if (!focus_) co_return;
  const auto& old = focus_->popup;
  // Changed means appearing, disappearing or a different window ID; the same popup moved is not a
  // change.
  const bool changed =
      old.has_value() != popup.has_value() || (old && popup && !sameID(old->windowID, popup->windowID));
  focus_->popup = popup;
  const std::string what = popup ? "shown: " + popup->title : std::string("closed");
  sessionLog().info("popup %s", what.c_str());
  // Only a changed popup resets the viewport and requests a key frame; a moved one keeps the
  // device's zoom.
  const bool resetViewport = changed;
  co_await refreshFocusCapture(true, resetViewport);
}

asio::awaitable<void> WindowFocusFeature::refreshFocusCapture(bool force, bool resetViewport) {
  if (!focus_) co_return;
  const HostEnvironment& env = core_.env();
  auto window = env.windowTracker->windowInfo(focus_->windowID);
  if (!window) {
    co_await focusedWindowClosed(*focus_);
    co_return;
  }
  const CapturePlan plan = focusCapturePlan(window->frame, *focus_);
  // Nothing is reselected when window, display, region and scope are all unchanged and no force or
  // reset was asked.
  if (!force && !resetViewport && window->frame == focus_->windowFrame && plan.display.id == focus_->display.id &&
      plan.base == focus_->base && plan.scope == streaming_.scope()) {
    co_return;
  }
  focus_->title = window->title;
  focus_->display = plan.display;
  focus_->windowFrame = window->frame;
  focus_->base = plan.base;
  streaming_.setScope(plan.scope);
  const auto& current = streaming_.viewport();
  const auto size = outputSize();
  // Keeps the device's zoom into the source unless a reset was asked or there is no viewport yet.
  Viewport viewport{plan.display.id, (resetViewport || !current) ? NormalizedRect::full : current->sourceRect,
                    size.first, size.second};
  // Snapshot taken before the selection so a request arriving meanwhile stops the keyframe and
  // message.
  const std::uint64_t generation = generation_;
  co_await selectDisplay(plan.display, viewport);
  if (generation != generation_) co_return;
  if (resetViewport) streaming_.requestKeyframe();
  sendStreamMode(std::nullopt, std::nullopt);
}

WindowFocusFeature::CapturePlan WindowFocusFeature::focusCapturePlan(const Rect& frame,
                                                                     const FocusSession& session) const {
  const auto& displays = core_.displays();
  // With a popup, the region covers both when focusCaptureRegion finds one; otherwise the window
  // alone is planned.
  if (session.popup) {
    if (auto region = focusCaptureRegion(frame, session.popup->frame, displays)) {
      const auto& [display, base] = *region;
      // A popup of the same app keeps app capture; another app's popup needs plain region capture
      // to be seen.
      CaptureScope scope =
          session.popup->pid == session.pid ? CaptureScope::app(session.pid, base) : CaptureScope::region(base);
      return CapturePlan{display, base, scope};
    }
  }
  DisplayInfo display = displayForRect(frame, displays).value_or(session.display);
  // The display record is taken from the current list, so changed geometry of the same display is
  // used.
  if (const DisplayInfo* fresh = findDisplay(displays, display.id)) display = *fresh;
  const Rect base = displayLocalRect(frame, display, 8);
  return CapturePlan{display, base, CaptureScope::app(session.pid, base)};
}

asio::awaitable<void> WindowFocusFeature::focusedWindowClosed(FocusSession session) {
  std::optional<WindowRecord> fallback;
  // Falls back to the first other on-screen window of the same app.
  for (const auto& w : core_.env().windowTracker->windows(session.pid)) {
    if (w.id != session.windowID && w.isOnScreen) {
      fallback = w;
      break;
    }
  }
  // The closed window's fit is forgotten without resizing, since there is nothing to put back.
  removeFitted(session.windowID);
  if (fallback) {
    sessionLog().info("focused window closed; falling back to %u", fallback->id);
    co_await focusWindow(session.pid, fallback->id, session.wantsFit, moveCursorOnSwitch_, FocusOrigin::closed,
                         session.appName);
    co_return;
  }
  sessionLog().info("focused window closed; leaving focus mode");
  std::optional<std::string> notice = closedNotice;
  co_await unfocus(std::move(notice));
}

}  // namespace brindlet::host
