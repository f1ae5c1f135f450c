#pragma once
// The process a window belongs to, the one answer for every layer that asks (the window list,
// the capturable content, the capture's mask, the active window): the _NET_WM_PID its client
// sets, else the process of the X client that made the window, as the server knows it through
// the X-Resource extension. The server knows the process of local clients only, and many
// clients set no _NET_WM_PID (Xt and Motif programs such as xmessage or xlogo, older toolkits).
//
//   auto pids = windowProcessIDs(connection, {w1, w2});   // one exchange for all of them
#include <cstdint>
#include <vector>

#include "platform/screen/XConnection.h"

namespace brindlet::platform {

// The process of each window, in the order given; 0 where neither the client nor the server
// says (a remote client, a window that no longer exists).
std::vector<int32_t> windowProcessIDs(XConnection& connection, const std::vector<uint32_t>& windows);

// The process of one window; 0 when unknown.
int32_t windowProcessID(XConnection& connection, uint32_t window);

}  // namespace brindlet::platform
