#pragma once

// The device's keyboard and pointer, injected on this computer.

#include "host/session/SessionCore.h"
#include "kit/protocol/Message.h"

#include <asio/awaitable.hpp>

namespace brindlet::host {

class SessionDispatch;
class WindowFocusFeature;

class InputFeature {
 public:
  // `focus`: in focus mode an absolute position is one of the focused window's region.
  InputFeature(SessionCore& core, const WindowFocusFeature& focus) : core_(core), focus_(focus) {}

  static void registerHandlers(SessionDispatch& d);
  asio::awaitable<void> onKey(const msg::Key& key);
  asio::awaitable<void> onText(const msg::Text& text);
  asio::awaitable<void> onPointer(const msg::Pointer& pointer);

  // At the session's end: nothing the device left pressed stays down (or repeats).
  void releaseAll();

 private:
  SessionCore& core_;
  const WindowFocusFeature& focus_;
};

}  // namespace brindlet::host
