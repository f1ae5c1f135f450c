/*
 * Turns the device's key, text and pointer messages into calls on the environment's injector,
 * through three dispatch handlers. Pointer events get more handling: an absolute move is aimed at
 * the display it names, or at the focused window's region in focus mode, a relative move wakes a
 * sleeping display, and a button press records a click. After each event the cursor feature is
 * told which sequence number was applied.
 */
#include "host/session/InputFeature.h"

#include "host/capture/DisplayManager.h"
#include "host/capture/PowerManaging.h"
#include "host/control/ClickRecord.h"
#include "host/control/InputInjector.h"
#include "host/session/CursorFeature.h"
#include "host/session/SessionDispatch.h"
#include "host/session/WindowFocusFeature.h"

namespace brindlet::host {

void InputFeature::registerHandlers(SessionDispatch& d) {
  d.on<&InputFeature::onKey>();
  d.on<&InputFeature::onText>();
  d.on<&InputFeature::onPointer>();
}

asio::awaitable<void> InputFeature::onKey(const msg::Key& key) {
  core_.env().injector->key(key.event);
  co_return;
}

asio::awaitable<void> InputFeature::onText(const msg::Text& text) {
  core_.env().injector->typeText(text.text);
  co_return;
}

asio::awaitable<void> InputFeature::onPointer(const msg::Pointer& pointer) {
  const HostEnvironment& env = core_.env();
  const PointerEvent& event = pointer.event;
  std::optional<DisplayInfo> target;
  if (const auto* move = std::get_if<PointerEvent::MoveAbsolute>(&event.value)) {
    // An unknown display ID leaves target empty.
    if (const DisplayInfo* found = findDisplay(core_.displays(), move->displayID)) target = *found;
  }
  // Only relative moves wake the display, and the wake is awaited before the move is injected.
  if (std::holds_alternative<PointerEvent::MoveRelative>(event.value) && env.isDisplayAsleep()) {
    env.power->wakeDisplay();
    co_await env.onWakeRequested(true);
  }
  // In focus mode the device sees the captured region only: its fractions are of that region.
  if (std::holds_alternative<PointerEvent::MoveAbsolute>(event.value)) {
    if (auto region = focus_.pointerRegion()) target = region;
  }
  if (const auto* button = std::get_if<PointerEvent::Button>(&event.value); button && button->isDown) {
    // Text focus tells a focus change made by this click from others.
    double now = core_.uptime();
    // The click is recorded only when the injector reports a cursor position.
    if (auto position = env.injector->resyncCursor(now)) env.clicks->record({*position, now});
  }
  env.injector->pointer(event, target);
  core_.cursor().pointerApplied(pointer.seq);
  core_.cursor().sendCursorIfNeeded(env.cursorInputInterval);
}

void InputFeature::releaseAll() {
  // Does nothing without an injector.
  if (core_.env().injector) core_.env().injector->releaseAll();
}

}  // namespace brindlet::host
