/*
 * Answers questions about the window manager's active window over XCB: which app owns it, where
 * its decorated frame lies, and when it changes. current() and frame() share one connection
 * guarded by lock_. Each reads _NET_ACTIVE_WINDOW from the root, then reads properties of that
 * window through the helpers in the anonymous namespace. watch() opens a second connection,
 * subscribes to property changes on the root, and lets Asio wait on that connection's descriptor.
 * topLevelWindowOrigin walks _NET_CLIENT_LIST instead, matching windows by process and title.
 */
#include "platform/desktop/ActiveWindow.h"

#include <cstring>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/screen/WindowProcess.h"
#include "platform/screen/XCB.h"

namespace brindlet::platform {

namespace {

// The bytes of a window property, empty when it is absent.
std::string property(XConnection& connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  // A name that resolved to XCB_ATOM_NONE names no property, so no request is sent.
  if (name == XCB_ATOM_NONE) return {};
  xcb_connection_t* c = connection.get();
  // The length argument counts 32-bit units, so at most 4096 × 4 = 16384 bytes are read, and a
  // longer value comes back cut to that size.
  XReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 4096), nullptr));
  // Only 8-bit-format values are read as text; a missing property or a failed request also gives
  // an empty string.
  if (!reply || reply->format != 8) return {};
  auto* data = static_cast<const char*>(xcb_get_property_value(reply.value));
  return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
}

// Reads just the first 32-bit item (a length of one unit), as used for window IDs such as
// _NET_ACTIVE_WINDOW.
std::optional<std::uint32_t> cardinal(XConnection& connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  xcb_connection_t* c = connection.get();
  XReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1), nullptr));
  // Fewer than 4 bytes means the property is empty, so there is no first item to read.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.value) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
}

// Gives the managed windows the window manager lists on the root, up to 4096 IDs; the list is
// empty when there is none.
std::vector<xcb_window_t> clientList(XConnection& connection) {
  xcb_atom_t name = connection.atom("_NET_CLIENT_LIST", true);
  if (name == XCB_ATOM_NONE) return {};
  xcb_connection_t* c = connection.get();
  XReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, connection.root(), name, XCB_ATOM_WINDOW, 0, 4096), nullptr));
  if (!reply || reply->format != 32) return {};
  auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.value));
  // The value length counts bytes, so dividing by 4 gives IDs: 40 bytes give 10 windows.
  return {data, data + xcb_get_property_value_length(reply.value) / 4};
}

// Lets go of a descriptor that another library owns before the Asio object is destroyed.
struct DescriptorLoan {
  asio::posix::stream_descriptor& descriptor;
  // release() detaches the descriptor without closing it, so the XCB connection's socket outlives
  // the stream_descriptor. This destructor also runs when the coroutine is cancelled.
  ~DescriptorLoan() { descriptor.release(); }
};

}  // namespace

std::unique_ptr<ActiveWindow> ActiveWindow::open(const std::string& displayName) {
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<ActiveWindow>(new ActiveWindow(XConnection::open(displayName)));
}

ActiveWindow::~ActiveWindow() = default;

std::optional<ActiveApp> ActiveWindow::current() {
  std::lock_guard guard(lock_);
  XConnection& x = *connection_;
  auto window = cardinal(x, x.root(), x.atom("_NET_ACTIVE_WINDOW", true), XCB_ATOM_WINDOW);
  // A window whose process cannot be found yields nothing, rather than an app with pid 0.
  if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
  const std::int32_t pid = windowProcessID(x, *window);
  if (pid <= 0) return std::nullopt;
  ActiveApp app;
  app.pid = pid;
  // WM_CLASS holds two texts, each ended by a NUL: the instance name, then the class name.
  std::string wmClass = property(x, *window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  // Example: "xterm\0XTerm\0" gives the instance "xterm" and the name "XTerm". A value with no NUL
  // becomes the whole instance and leaves the name empty.
  std::string instance = wmClass.substr(0, wmClass.find('\0'));
  if (instance.size() < wmClass.size()) {
    // The +1 skips the NUL after the instance; the class text ends at the next NUL or at the end
    // of the value.
    std::string rest = wmClass.substr(instance.size() + 1);
    app.name = rest.substr(0, rest.find('\0'));
  }
  app.appID = property(x, *window, x.atom("_GTK_APPLICATION_ID", true), x.atom("UTF8_STRING"));
  if (app.appID.empty()) app.appID = instance;
  return app;
}

std::optional<ScreenRect> ActiveWindow::frame() {
  std::lock_guard guard(lock_);
  XConnection& x = *connection_;
  xcb_connection_t* c = x.get();
  auto window = cardinal(x, x.root(), x.atom("_NET_ACTIVE_WINDOW", true), XCB_ATOM_WINDOW);
  if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
  // Geometry gives the client size. translate_coordinates gives its top-left corner in root
  // coordinates, since geometry's own x and y are relative to the parent window.
  XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr));
  XReply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, *window, x.root(), 0, 0), nullptr));
  if (!geometry || !at) return std::nullopt;
  // _NET_FRAME_EXTENTS: left, right, top, bottom.
  double extents[4] = {0, 0, 0, 0};
  // Without the property the extents stay zero, and the rectangle is the client area alone.
  if (xcb_atom_t name = x.atom("_NET_FRAME_EXTENTS", true); name != XCB_ATOM_NONE) {
    XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, *window, name, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    // Exactly four 32-bit values (16 bytes) are required; a partial value is ignored.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.value) == 16) {
      auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
      for (int i = 0; i < 4; ++i) extents[i] = v[i];
    }
  }
  double originX = 0, originY = 0;
  // The main display's root position becomes the origin. If no display is marked main the origin
  // stays (0,0), and if several are, the last one wins.
  for (const ScreenDisplay& d : readActiveDisplays(x)) {
    if (d.isMain) {
      originX = d.rootX;
      originY = d.rootY;
    }
  }
  // Example: a client at root (110, 60) with extents left 10, right 10, top 30 and bottom 5, on a
  // main display at (0,0), gives x 100, y 30, width w+20 and height h+35.
  return ScreenRect{at->dst_x - extents[0] - originX, at->dst_y - extents[2] - originY,
                    geometry->width + extents[0] + extents[1], geometry->height + extents[2] + extents[3]};
}

asio::awaitable<void> ActiveWindow::watch(std::string displayName, std::function<void()> changed) {
  auto watcher = XConnection::open(displayName);
  xcb_connection_t* c = watcher->get();
  const xcb_atom_t active = watcher->atom("_NET_ACTIVE_WINDOW");
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // PropertyChange on the root brings a notice for every root property, not only
  // _NET_ACTIVE_WINDOW, so the loop below filters them. The flush sends the request before the
  // first wait.
  xcb_change_window_attributes(c, watcher->root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  // The descriptor stays the connection's: it is only waited on here, never closed.
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, watcher->fd());
  DescriptorLoan loan{descriptor};
  for (;;) {
    // Readability only means bytes arrived. xcb_poll_for_event parses them into events, and the
    // inner loop drains all queued events before waiting again.
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    bool moved = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      // The top bit of response_type marks events sent by SendEvent; masking it treats those
      // events like any other.
      if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == active) {
        // Several changes in one batch lead to a single call to changed.
        moved = true;
      }
      free(e);
    }
    // The connection is checked after each drain, so a lost server ends the watch without a last
    // call to changed.
    if (watcher->failed()) co_return;
    if (moved) changed();
  }
}

std::optional<std::pair<int, int>> topLevelWindowOrigin(XConnection& connection, std::int32_t pid,
                                                        const std::string& title) {
  xcb_connection_t* c = connection.get();
  const xcb_atom_t netName = connection.atom("_NET_WM_NAME", true);
  const xcb_atom_t utf8 = connection.atom("UTF8_STRING");
  const std::vector<xcb_window_t> windows = clientList(connection);
  // pids[i] is the process of windows[i].
  const std::vector<std::int32_t> pids = windowProcessIDs(connection, windows);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const xcb_window_t window = windows[i];
    if (pids[i] != pid) continue;
    std::string name = property(connection, window, netName, utf8);
    // The UTF-8 _NET_WM_NAME is preferred; the older WM_NAME is read only when the first is empty
    // or absent.
    if (name.empty()) name = property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (name != title) continue;
    XReply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, connection.root(), 0, 0), nullptr));
    // The first matching window whose coordinates translate wins; a window whose request fails is
    // passed over.
    if (at) return std::make_pair(int(at->dst_x), int(at->dst_y));
  }
  return std::nullopt;
}

}  // namespace brindlet::platform
