#pragma once
// The X server's notices that the pointer moved or pressed a button (XInput 2 raw events of
// every device, the XTest device's among them) and that the cursor's image changed (XFixes),
// over a connection of its own: a pointer that keeps still costs nothing to watch.
//
// A move made by XWarpPointer is no device event and is not reported.
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/screen/XConnection.h"

namespace brindlet::platform {

// What one batch of the server's notices held.
struct PointerNotice {
  bool moved = false;          // a move or a button of a pointer device
  bool cursorChanged = false;  // the cursor shown has another image
};

class PointerWatch {
 public:
  // Opens its connection and asks for the notices. Throws ScreenError when the server cannot
  // be reached or lacks XFIXES or XInput 2.
  static std::unique_ptr<PointerWatch> open(const std::string& displayName = {});
  ~PointerWatch();

  // Calls `notice`, on the strand it runs on, for each batch of notices the server sends,
  // until it is cancelled or the server is lost. One run at a time.
  asio::awaitable<void> run(std::function<void(PointerNotice)> notice);

 private:
  explicit PointerWatch(std::unique_ptr<XConnection> connection) : connection_(std::move(connection)) {}
  PointerNotice take();

  std::unique_ptr<XConnection> connection_;
  uint8_t cursorEvent_ = 0;   // XFixes cursor notify
  uint8_t inputOpcode_ = 0;   // XInput's major opcode, which its generic events carry
};

}  // namespace brindlet::platform
