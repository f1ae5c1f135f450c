#include "host/session/CursorFeature.h"

#include <algorithm>

#include "host/capture/CursorSource.h"
#include "host/control/InputInjector.h"
#include "host/session/PeriodicTask.h"
#include "host/session/SessionDispatch.h"
#include "kit/protocol/CursorSpace.h"

namespace brindlet::host {

namespace {

float fraction(double offset, double extent) {
  return static_cast<float>(std::clamp(offset / std::max(extent, 1.0), 0.0, 1.0));
}

// Hands the source's notices on; the stream ends with the watch.
asio::awaitable<void> watchCursor(std::shared_ptr<CursorSource> source, AsyncStream<CursorChange> changes) {
  struct Finish {
    AsyncStream<CursorChange> changes;
    ~Finish() { changes.finish(); }
  } finish{changes};
  // Built in a statement of its own (see base/Executor.h): a closure made inside the co_await
  // expression would be destroyed twice.
  std::function<void(CursorChange)> handOn = [changes](CursorChange change) { changes.yield(change); };
  co_await source->watch(std::move(handOn));
}

}  // namespace

void CursorFeature::registerHandlers(SessionDispatch& d) { d.on<&CursorFeature::onRequestCursorShape>(); }

asio::awaitable<void> CursorFeature::onRequestCursorShape(const msg::RequestCursorShape& message) {
  sendCursorShape(message.shapeID, true);
  co_return;
}

void CursorFeature::start() {
  const HostEnvironment& env = core_.env();
  if (!env.injector) return;
  if (env.cursorSource && env.cursorSource->watches()) {
    changes_ = AsyncStream<CursorChange>();
    watchTask_ = core_.spawnTask(watchCursor(env.cursorSource, *changes_));
    positionTask_ = core_.spawnTask(
        follow(core_.weakFeature(this), env.clock, Clock::seconds(env.cursorPollInterval), *changes_));
    return;
  }
  positionTask_ = core_.spawnTask(repeatEvery(
      core_.weakFeature(this), env.clock, Clock::seconds(env.cursorPollInterval), false, &CursorFeature::pollPosition));
  if (env.cursorSource) {
    shapeTask_ =
        core_.spawnTask(repeatEvery(core_.weakFeature(this), env.clock, Clock::seconds(env.cursorShapePollInterval),
                                    true, &CursorFeature::pollShape));
  }
}

void CursorFeature::stop() {
  positionTask_ = Task();
  shapeTask_ = Task();
  watchTask_ = Task();
  if (changes_) changes_->finish();
  changes_.reset();
}

asio::awaitable<void> CursorFeature::follow(std::weak_ptr<CursorFeature> weak, std::shared_ptr<Clock> clock,
                                            Clock::Duration interval, AsyncStream<CursorChange> changes) {
  // The first report at once, as the shape poll's.
  if (auto self = weak.lock()) {
    co_await self->pollShape();
  } else {
    co_return;
  }
  while (auto change = co_await changes.next()) {
    bool imageChanged = change->imageChanged;
    // After a report of the pointer handler's own, the next waits for the interval's end.
    Clock::Duration wait{0};
    if (auto self = weak.lock()) {
      const double since = self->core_.uptime() - self->lastCursorSendAt_;
      if (since >= 0 && Clock::seconds(since) < interval) wait = interval - Clock::seconds(since);
    } else {
      co_return;
    }
    if (wait.count() > 0) co_await clock->sleep(wait);
    // Notices that came in meanwhile make one report.
    while (changes.count() > 0) {
      auto more = co_await changes.next();
      if (!more) break;
      imageChanged = imageChanged || more->imageChanged;
    }
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (imageChanged) {
        co_await self->pollShape();
      } else {
        self->sendCursorIfNeeded(0);
      }
    }
    // At most one report an interval, as the position poll makes.
    co_await clock->sleep(interval);
  }
  // The source can no longer tell: from here on the position is polled every interval and
  // the shape every other one.
  for (unsigned pass = 1;; ++pass) {
    co_await clock->sleep(interval);
    auto self = weak.lock();
    if (!self) co_return;
    if (pass % 2 == 0) {
      co_await self->pollShape();
    } else {
      self->sendCursorIfNeeded(0);
    }
  }
}

asio::awaitable<void> CursorFeature::pollPosition() {
  sendCursorIfNeeded(0);
  co_return;
}

void CursorFeature::sendCursorIfNeeded(double minInterval) {
  const auto& displays = core_.displays();
  const auto& injector = core_.env().injector;
  if (displays.empty() || !injector) return;
  auto position = injector->resyncCursor(core_.uptime());
  if (!position) return;
  auto display = CursorSpace::display(*position, displays);
  if (!display) return;
  const DisplayFrame& frame = display->frame;
  msg::CursorState key{lastAppliedSeq_,
                       display->id,
                       fraction(position->x - frame.x, frame.width),
                       fraction(position->y - frame.y, frame.height),
                       cursorVisible_,
                       currentShapeID_};
  if (cursorSent_ == key) return;
  const double now = core_.uptime();
  if (minInterval > 0 && now - lastCursorSendAt_ < minInterval) {
    // A later report sends the change: the next poll, or else the watching task, asked here.
    if (changes_) changes_->yield(CursorChange{true, false});
    return;
  }
  if (currentShapeID_ != 0) sendCursorShape(currentShapeID_, false);
  cursorSent_ = key;
  lastCursorSendAt_ = now;
  core_.send(key);
}

void CursorFeature::sendCursorShape(std::uint32_t shapeID, bool force) {
  if (!force && sentShapeIDs_.contains(shapeID)) return;
  const CursorShapeData* shape = shapes_.find(shapeID);
  if (!shape) return;
  sentShapeIDs_.insert(shapeID);
  core_.send(msg::CursorShape{shapeID, shape->png, shape->hotspotX, shape->hotspotY, shape->pointSize});
}

asio::awaitable<void> CursorFeature::pollShape() {
  std::shared_ptr<CursorSource> source = core_.env().cursorSource;
  if (!source) co_return;
  auto poll = co_await source->poll(shapeToken_);
  if (!poll) co_return;
  shapeToken_ = poll->token;
  if (poll->shape) {
    auto registration = shapes_.registerShape(*poll->shape);
    // A forgotten shape is sent again should it come back.
    for (std::uint32_t id : registration.forgotten) sentShapeIDs_.erase(id);
    currentShapeID_ = registration.id;
  }
  cursorVisible_ = poll->visible;
  sendCursorIfNeeded(0);
}

}  // namespace brindlet::host
