/*
 * Turns a device's request to open an app into one wait that ends in a shown window or a status.
 * launch and control start or restart that wait; each start spawns waitForWindow on the strand,
 * which may start the app or ask it for a new window, then polls the tracked windows until one
 * qualifies or the timeout passes. Every start takes a fresh id from counter_, and a coroutine
 * that resumes after its id is no longer wait_'s stops without touching state. recentLaunches_
 * keeps one app from being started twice while its first process comes up, and sendStatus reports
 * each step with the milliseconds since the request.
 */
#include "host/control/LaunchCoordinator.h"

#include <algorithm>
#include <cmath>

#include "host/control/AppLaunching.h"
#include "host/control/LaunchClock.h"
#include "host/control/WindowTracking.h"

namespace brindlet::host {

namespace {

// The least time, in seconds, between two starts of one app by one coordinator.
constexpr double minimumRelaunchInterval = 1.0;

}  // namespace

std::shared_ptr<LaunchCoordinator> LaunchCoordinator::make(Strand strand, std::shared_ptr<AppLaunching> launcher,
                                                           std::shared_ptr<WindowTracking> windows,
                                                           std::shared_ptr<LaunchClock> clock, LaunchActions actions,
                                                           std::function<void(const LaunchStatus&)> send,
                                                           Settings settings) {
  std::shared_ptr<LaunchCoordinator> coordinator(new LaunchCoordinator(std::move(strand)));
  coordinator->launcher_ = std::move(launcher);
  coordinator->windows_ = std::move(windows);
  coordinator->clock_ = std::move(clock);
  coordinator->actions_ = std::move(actions);
  coordinator->send_ = std::move(send);
  coordinator->settings_ = settings;
  return coordinator;
}

void LaunchCoordinator::launch(const std::string& bundleID, bool focus) {
  // The cancelled status goes out before wait_ is replaced, so it names the request being dropped.
  if (wait_) {
    wait_->task.cancel();
    sendStatus(LaunchState::cancelled);
  }
  wait_ = Wait{++counter_, bundleID, focus, clock_->now(), Task()};
  beginWaiting(Start::launch);
}

void LaunchCoordinator::control(const std::string& bundleID, LaunchAction action) {
  // Actions for any app but the one waited for are ignored, as is everything once no wait is
  // pending.
  if (!wait_ || wait_->bundleID != bundleID) return;
  switch (action) {
    case LaunchAction::cancel:
      wait_->task.cancel();
      sendStatus(LaunchState::cancelled);
      wait_.reset();
      break;
    case LaunchAction::newWindow: {
      const auto pid = launcher_->runningPID(bundleID);
      // An app with no running process cannot take the new-window shortcut, so the request falls
      // back to plain polling.
      beginWaiting(pid ? Start::newWindow : Start::wait, pid.value_or(0));
      break;
    }
    case LaunchAction::keepWaiting:
      beginWaiting(Start::wait);
      break;
  }
}

void LaunchCoordinator::stop() {
  if (wait_) wait_->task.cancel();
  wait_.reset();
  // Bumping the counter makes any coroutine still suspended see current(id) false. With wait_
  // already cleared, sendStatus sends nothing here.
  ++counter_;
}

std::optional<WindowRecord> LaunchCoordinator::window(std::int32_t pid) const {
  // The first window that is on screen, at layer 0 and at least the minimum app size wins; smaller
  // or other-layer windows are skipped.
  for (auto& w : windows_->windows(pid)) {
    if (w.isOnScreen && w.layer == 0 && w.frame.width >= minimumAppWindowWidth &&
        w.frame.height >= minimumAppWindowHeight) {
      return w;
    }
  }
  return std::nullopt;
}

void LaunchCoordinator::beginWaiting(Start start, std::int32_t newWindowPID) {
  if (!wait_) return;
  wait_->task.cancel();
  // A fresh id makes the cancelled coroutine, should it still resume, stop at its next current
  // check.
  wait_->id = ++counter_;
  wait_->task = Task::spawn(strand_, waitForWindow(weak_from_this(), wait_->id, start, newWindowPID));
}

bool LaunchCoordinator::current(std::uint64_t id) const { return wait_ && wait_->id == id; }

bool LaunchCoordinator::launchedRecently(const std::string& bundleID) const {
  // Starting a desktop entry again starts another process of it, not the one coming up; one
  // whose process has already gone (a launcher that handed over) is not started again within
  // the second either.
  auto found = recentLaunches_.find(bundleID);
  if (found == recentLaunches_.end()) return false;
  const double since = clock_->now() - found->second;
  // Example with a timeout of 10: started 0.5 s ago gives true always; 5 s ago gives true only
  // while a process is running; 12 s ago gives false.
  return since < minimumRelaunchInterval || (since < settings_.timeout && launcher_->runningPID(bundleID).has_value());
}

void LaunchCoordinator::noteLaunched(const std::string& bundleID) {
  const double now = clock_->now();
  // Entries older than the timeout can no longer answer true, so they are dropped to keep the map
  // small.
  std::erase_if(recentLaunches_, [&](const auto& entry) { return now - entry.second >= settings_.timeout; });
  recentLaunches_[bundleID] = now;
}

asio::awaitable<void> LaunchCoordinator::waitForWindow(std::weak_ptr<LaunchCoordinator> weak, std::uint64_t id,
                                                       Start start, std::int32_t newWindowPID) {
  // The coroutine holds a strong reference from here on, keeping the coordinator alive until it
  // returns.
  auto self = weak.lock();
  if (!self || !self->current(id)) co_return;
  const std::string bundleID = self->wait_->bundleID;
  if (start == Start::launch) {
    if (auto pid = self->launcher_->runningPID(bundleID)) {
      // An app already showing a usable window is revealed without being started again.
      if (auto found = self->window(*pid)) {
        co_await self->reveal(*found, *pid, id);
        co_return;
      }
    }
    self->sendStatus(LaunchState::launching);
    std::optional<std::string> failure;
    try {
      if (!self->launchedRecently(bundleID)) {
        co_await self->launcher_->launch(bundleID);
        self->noteLaunched(bundleID);
      }
    } catch (const LaunchFailure& error) {
      failure = error.reason();
    } catch (const std::exception&) {
      failure = cannotOpenAppReason;
    }
    if (failure) {
      // A failure that arrives after the wait was replaced or stopped is dropped, not reported
      // against the newer request.
      if (!self->current(id)) co_return;
      self->sendStatus(LaunchState::failed, *failure);
      self->wait_.reset();
      co_return;
    }
  } else if (start == Start::newWindow) {
    auto refused = co_await self->actions_.newWindow(newWindowPID);
    if (!self->current(id)) co_return;
    if (refused) {
      // The shortcut was not sent: it would have reached whichever app is in front.
      self->sendStatus(LaunchState::failed, *refused);
      self->wait_.reset();
      co_return;
    }
  }
  // The timeout counts from this start, not from the request, so keepWaiting grants a full new
  // period.
  const double startedWaiting = self->clock_->now();
  for (;;) {
    if (!self->current(id)) co_return;
    if (auto pid = self->launcher_->runningPID(bundleID)) {
      if (auto found = self->window(*pid)) {
        co_await self->reveal(*found, *pid, id);
        co_return;
      }
    }
    if (startedWaiting + self->settings_.timeout <= self->clock_->now()) {
      // The wait stays: the device may still cancel, ask for a new window or keep waiting.
      self->sendStatus(LaunchState::noWindow);
      co_return;
    }
    co_await self->clock_->sleep(self->settings_.pollInterval);
  }
}

asio::awaitable<void> LaunchCoordinator::reveal(WindowRecord window, std::int32_t pid, std::uint64_t id) {
  if (!current(id)) co_return;
  // The device's focus choice travels with the reveal; the returned state is what gets reported.
  const LaunchState state = co_await actions_.reveal(pid, window.id, wait_->focus);
  // Another request may have come while the window was being shown.
  if (!current(id)) co_return;
  sendStatus(state);
  // The app is up: asked for again, it is started again (its own windows may be gone by then).
  recentLaunches_.erase(wait_->bundleID);
  wait_.reset();
}

void LaunchCoordinator::sendStatus(LaunchState state, std::string detail) {
  if (!wait_ || !send_) return;
  const double elapsed = (clock_->now() - wait_->startedAt) * 1000;
  // Seconds become whole milliseconds, clamped to the uint32 range: 1.2345 s gives 1234, and a
  // clock that went back gives 0.
  const auto elapsedMs = elapsed > 0 ? static_cast<std::uint32_t>(std::min(std::floor(elapsed), 4294967295.0)) : 0u;
  send_(LaunchStatus{wait_->bundleID, state, elapsedMs, std::move(detail)});
}

}  // namespace brindlet::host
