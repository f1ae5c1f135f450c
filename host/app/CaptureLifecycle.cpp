/*
 * Turns host power events into capture holds, resumes and published host states on the current
 * session's CaptureControlling. handle() updates the flags asleep_, displaysAsleep_ and locked_,
 * plus captureSuspended_, which records that this object held capture. It then always publishes
 * the state derived from those flags, and the publish is sent only when that state changed.
 * wakeDisplay() marks a wake as pending and spawns a retry that waits once, asks the power manager
 * to wake the display again, waits again, then gives up and republishes. A generation counter lets
 * a stale retry recognise itself each time it resumes.
 */
#include "host/app/CaptureLifecycle.h"

#include "host/HostLog.h"

namespace brindlet::host {

namespace {

constexpr const char* asleepNote = "This computer is asleep";
constexpr const char* displayAsleepNote = "This computer's display is asleep";
constexpr const char* lockedNote = "This computer is locked";

}  // namespace

std::shared_ptr<CaptureLifecycle> CaptureLifecycle::make(Strand main, std::shared_ptr<PowerManaging> power,
                                                         std::function<bool()> isDisplayAsleep,
                                                         std::shared_ptr<Clock> clock, Clock::Duration wakeRetryDelay) {
  return std::make_shared<CaptureLifecycle>(std::move(main), std::move(power), std::move(isDisplayAsleep),
                                            std::move(clock), wakeRetryDelay);
}

CaptureLifecycle::CaptureLifecycle(Strand main, std::shared_ptr<PowerManaging> power,
                                   std::function<bool()> isDisplayAsleep, std::shared_ptr<Clock> clock,
                                   Clock::Duration wakeRetryDelay)
    : main_(std::move(main)),
      power_(std::move(power)),
      isDisplayAsleep_(std::move(isDisplayAsleep)),
      clock_(std::move(clock)),
      wakeRetryDelay_(wakeRetryDelay) {}

// The order sets precedence: system sleep outranks display sleep, which outranks lock. A locked
// host whose display sleeps reports displayAsleep, or waking while a wake is pending.
HostState CaptureLifecycle::state() const {
  if (asleep_) return HostState::asleep;
  if (displaysAsleep_) return wakePending_ ? HostState::waking : HostState::displayAsleep;
  if (locked_) return HostState::locked;
  return HostState::ok;
}

// waking and ok carry no note, so publishing either one clears the device's note.
std::optional<std::string> CaptureLifecycle::noteFor(HostState state) {
  switch (state) {
    case HostState::displayAsleep:
      return displayAsleepNote;
    case HostState::asleep:
      return asleepNote;
    case HostState::locked:
      return lockedNote;
    default:
      return std::nullopt;
  }
}

asio::awaitable<void> CaptureLifecycle::handle(HostPowerEvent event) {
  // Holding a strong reference keeps the object alive across the awaits below, even if its last
  // owner lets go meanwhile.
  auto self = shared_from_this();
  sessionLog().info("lifecycle event %s", hostPowerEventName(event));
  switch (event) {
    case HostPowerEvent::willSleep:
      asleep_ = true;
      co_await suspend(asleepNote);
      break;
    case HostPowerEvent::didWake:
      asleep_ = false;
      // A wake always restarts listening: the network may have changed under a sleep.
      if (auto listener = listener_.lock()) listener->start();
      // resumeIfSuspended does nothing while displays still sleep, so a system wake with dark
      // displays keeps capture held.
      co_await resumeIfSuspended();
      break;
    case HostPowerEvent::screensDidSleep:
      displaysAsleep_ = true;
      // If the system already sleeps, its note wins, which matches the precedence in state().
      co_await suspend(asleep_ ? asleepNote : displayAsleepNote);
      break;
    case HostPowerEvent::screensDidWake:
      displaysAsleep_ = false;
      // A display that woke by itself ends any pending wake. cancelRetry bumps the generation, so
      // a retry still sleeping finds itself stale.
      wakePending_ = false;
      cancelRetry();
      co_await resumeIfSuspended();
      break;
    case HostPowerEvent::screenLocked:
      locked_ = true;
      // Capture goes on: the device sees the lock screen.
      if (auto capture = capture_.lock()) {
        std::optional<std::string> note = lockedNote;
        co_await capture->hostNote(std::move(note));
      }
      break;
    case HostPowerEvent::screenUnlocked:
      locked_ = false;
      // An unlock during sleep leaves capture held; the later wake event resumes it.
      if (!asleep_ && !displaysAsleep_) {
        // Restarted whether or not it was held: the picture starts afresh after the lock.
        captureSuspended_ = false;
        co_await resumeCapture();
      }
      break;
  }
  // Every event ends in a publish; publishState drops any state equal to the last one sent.
  co_await publishState();
}

asio::awaitable<void> CaptureLifecycle::suspend(std::string note) {
  // The flag is set even with no current session, so the next resumeIfSuspended still calls
  // resumeCapture.
  captureSuspended_ = true;
  if (auto capture = capture_.lock()) co_await capture->suspendCapture(std::move(note));
}

asio::awaitable<void> CaptureLifecycle::resumeIfSuspended() {
  if (asleep_ || displaysAsleep_ || !captureSuspended_) co_return;
  captureSuspended_ = false;
  co_await resumeCapture();
}

asio::awaitable<void> CaptureLifecycle::resumeCapture() {
  if (auto capture = capture_.lock()) co_await capture->resumeCapture();
}

asio::awaitable<void> CaptureLifecycle::publishState() {
  auto self = shared_from_this();
  HostState current = state();
  // Repeated events that give the same state send nothing to the device.
  if (lastPublished_ == current) co_return;
  lastPublished_ = current;
  std::optional<std::string> note = noteFor(current);
  if (auto capture = capture_.lock()) co_await capture->publish(current, std::move(note));
}

void CaptureLifecycle::cancelRetry() {
  // The generation check inside retryWake covers a retry that cancel() does not stop in time.
  ++retryGeneration_;
  retryTask_.cancel();
}

asio::awaitable<void> CaptureLifecycle::wakeDisplay(bool displayWasAsleep) {
  auto self = shared_from_this();
  // Display sleep is recorded only when the caller saw the display asleep and it still reports
  // asleep. If capture is already held, it is not suspended a second time.
  if (!asleep_ && displayWasAsleep && isDisplayAsleep_ && isDisplayAsleep_()) {
    displaysAsleep_ = true;
    if (!captureSuspended_) co_await suspend(displayAsleepNote);
  }
  if (displaysAsleep_ && !asleep_) {
    wakePending_ = true;
    cancelRetry();
    // The spawned retry receives the generation read after cancelRetry, so only the newest retry
    // counts as current.
    retryTask_ = Task::spawn(main_, retryWake(weak_from_this(), clock_, wakeRetryDelay_, retryGeneration_));
  }
  co_await publishState();
}

asio::awaitable<void> CaptureLifecycle::retryWake(std::weak_ptr<CaptureLifecycle> weak, std::shared_ptr<Clock> clock,
                                                  Clock::Duration delay, std::uint64_t generation) {
  // A cancelled sleep throws, which ends the retry quietly.
  co_await clock->sleep(delay);
  {
    // A weak reference, so a pending retry does not keep the lifecycle alive.
    auto self = weak.lock();
    if (!self || self->retryGeneration_ != generation) co_return;
    // The display woke, or another event ended the wake, while this retry slept.
    if (!self->wakePending_ || !self->displaysAsleep_) co_return;
    sessionLog().error("display did not wake within the timeout; retrying once");
    if (self->power_) self->power_->wakeDisplay();
  }
  co_await clock->sleep(delay);
  auto self = weak.lock();
  if (!self || self->retryGeneration_ != generation || !self->wakePending_) co_return;
  sessionLog().error("display still asleep after retry");
  // Clearing wakePending_ turns the derived state from waking back to displayAsleep, which the
  // publish then sends.
  self->wakePending_ = false;
  co_await self->publishState();
}

}  // namespace brindlet::host
