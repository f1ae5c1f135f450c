#include "platform/screen/WindowProcess.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <xcb/xcbext.h>

#include "platform/screen/XCB.h"

namespace brindlet::platform {
namespace {

// X-Resource's QueryClientIds, sent through xcb's own request path (Debian ships no xcb binding
// of the extension): one client ID spec per client, each asking for the client's local process
// ID. The answer lists, per client the server knows the process of, the client's resource base,
// the mask answered, the length of the value in bytes and the value (the process ID).
xcb_extension_t resourceExtension = {"X-Resource", 0};
constexpr uint8_t queryClientIDs = 4;
constexpr uint32_t localClientPIDMask = 1u << 1;

struct ClientIDSpec {
  uint32_t client;
  uint32_t mask;
};

struct QueryClientIDsRequest {
  uint8_t majorOpcode;
  uint8_t minorOpcode;
  uint16_t length;
  uint32_t specCount;
};

struct QueryClientIDsReply {
  uint8_t responseType;
  uint8_t pad0;
  uint16_t sequence;
  uint32_t length;  // four-byte units after these 32 bytes
  uint32_t idCount;
  uint8_t pad1[20];
};
static_assert(sizeof(QueryClientIDsReply) == 32);

uint32_t word(const uint8_t* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The process of each client, by the client's resource base; clients the server cannot tell
// (remote ones) are missing.
std::map<uint32_t, int32_t> clientProcesses(xcb_connection_t* c, const std::vector<uint32_t>& clients) {
  std::map<uint32_t, int32_t> found;
  if (clients.empty()) return found;
  // xcb ends the connection when a request names an extension the server lacks: ask first.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &resourceExtension);
  if (!extension || !extension->present) return found;
  std::vector<ClientIDSpec> specs;
  specs.reserve(clients.size());
  for (uint32_t client : clients) specs.push_back({client, localClientPIDMask});
  QueryClientIDsRequest request{0, 0, 0, static_cast<uint32_t>(specs.size())};
  // Two slots in front belong to xcb.
  iovec parts[4];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = specs.data();
  parts[3].iov_len = specs.size() * sizeof(ClientIDSpec);
  const xcb_protocol_request_t protocol{2, &resourceExtension, queryClientIDs, 0};
  const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
  if (sequence == 0) return found;
  xcb_generic_error_t* error = nullptr;
  XReply<QueryClientIDsReply> reply(static_cast<QueryClientIDsReply*>(xcb_wait_for_reply(c, sequence, &error)));
  free(error);
  if (!reply) return found;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(reply.value) + sizeof(QueryClientIDsReply);
  const uint8_t* end = at + static_cast<size_t>(reply->length) * 4;
  for (uint32_t i = 0; i < reply->idCount && end - at >= 12; ++i) {
    const uint32_t client = word(at), mask = word(at + 4), length = word(at + 8);
    at += 12;
    if (static_cast<size_t>(end - at) < length) break;
    if (mask == localClientPIDMask && length >= 4) {
      const auto pid = static_cast<int32_t>(word(at));
      if (pid > 0) found[client] = pid;
    }
    at += (static_cast<size_t>(length) + 3) & ~size_t(3);
  }
  return found;
}

}  // namespace

std::vector<int32_t> windowProcessIDs(XConnection& connection, const std::vector<uint32_t>& windows) {
  xcb_connection_t* c = connection.get();
  std::vector<int32_t> pids(windows.size(), 0);
  const xcb_atom_t wmPid = connection.atom("_NET_WM_PID", true);
  if (wmPid != XCB_ATOM_NONE) {
    std::vector<xcb_get_property_cookie_t> asks;
    asks.reserve(windows.size());
    for (uint32_t window : windows) asks.push_back(xcb_get_property(c, 0, window, wmPid, XCB_ATOM_CARDINAL, 0, 1));
    for (size_t i = 0; i < windows.size(); ++i) {
      XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, asks[i], nullptr));
      if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.value) < 4) continue;
      const auto pid = *static_cast<const int32_t*>(xcb_get_property_value(reply.value));
      if (pid > 0) pids[i] = pid;
    }
  }
  // The rest by the client that made each window: a window's ID lies in its client's range
  // of resource IDs, whose base is what the server answers for.
  const uint32_t idMask = xcb_get_setup(c)->resource_id_mask;
  std::vector<uint32_t> clients;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (pids[i] > 0) continue;
    const uint32_t base = windows[i] & ~idMask;
    // Base 0 is the server's own (the root window); asked for, it would mean every client.
    if (base == 0) continue;
    if (std::find(clients.begin(), clients.end(), base) == clients.end()) clients.push_back(base);
  }
  const std::map<uint32_t, int32_t> byClient = clientProcesses(c, clients);
  for (size_t i = 0; i < windows.size(); ++i) {
    if (pids[i] > 0) continue;
    if (auto found = byClient.find(windows[i] & ~idMask); found != byClient.end()) pids[i] = found->second;
  }
  return pids;
}

int32_t windowProcessID(XConnection& connection, uint32_t window) {
  return windowProcessIDs(connection, {window}).front();
}

}  // namespace brindlet::platform
