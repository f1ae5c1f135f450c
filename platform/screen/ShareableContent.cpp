/*
 * Builds a snapshot of what can be captured. listClientWindows climbs from each manager client to
 * its top-level ancestor, reads its map state, title and frame, and sorts the results by stacking
 * position. current() moves the frames into global space by the main display's root position, then
 * groups the client windows and the viewable override-redirect root children by process into
 * applications named from WM_CLASS. Each X read is a synchronous round trip, and windows whose
 * replies fail are skipped.
 */
#include "platform/screen/ShareableContent.h"

#include <algorithm>
#include <map>

#include "platform/screen/WindowProcess.h"
#include "platform/screen/XCB.h"

namespace brindlet::platform {
namespace {

// Reads up to 4096 32-bit items; a missing property or one of another format gives an empty list.
std::vector<uint32_t> cardinalList(XConnection& c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  XReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32) return {};
  auto* v = static_cast<uint32_t*>(xcb_get_property_value(reply.value));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply.value) / 4);
}

// The length is in four-byte units, so at most 4096 bytes are read and a longer value is cut; only
// 8-bit properties are accepted.
std::string stringProperty(XConnection& c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  XReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, property, type, 0, 1024), nullptr));
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<char*>(xcb_get_property_value(reply.value)),
                     xcb_get_property_value_length(reply.value));
}

}  // namespace

std::vector<ShareableWindow> listClientWindows(XConnection& c, bool onScreenWindowsOnly) {
  xcb_connection_t* x = c.get();
  // A zero atom is treated below as an absent property.
  const xcb_atom_t clientList = c.atom("_NET_CLIENT_LIST", true);
  const xcb_atom_t wmName = c.atom("_NET_WM_NAME", true);
  const xcb_atom_t utf8 = c.atom("UTF8_STRING", true);

  // Top-level windows in stacking order, bottom first.
  XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
  if (!tree) return {};
  xcb_window_t* children = xcb_query_tree_children(tree.value);
  int childCount = xcb_query_tree_children_length(tree.value);
  // Position among the root's children, used both to sort and to drop clients whose top-level
  // window is not a root child.
  std::map<xcb_window_t, int> stackIndex;
  for (int i = 0; i < childCount; ++i) stackIndex[children[i]] = i;

  std::vector<std::pair<int, ShareableWindow>> found;
  for (uint32_t client :
       clientList ? cardinalList(c, c.root(), clientList, XCB_ATOM_WINDOW) : std::vector<uint32_t>{}) {
    // The client's top-level ancestor: the window manager's frame around it, or itself.
    xcb_window_t top = client;
    // The climb stops after 16 levels; a window reached there that is not a root child is then
    // skipped below.
    for (int depth = 0; depth < 16; ++depth) {
      XReply<xcb_query_tree_reply_t> up(xcb_query_tree_reply(x, xcb_query_tree(x, top), nullptr));
      if (!up || up->parent == c.root() || up->parent == XCB_NONE) break;
      top = up->parent;
    }
    auto at = stackIndex.find(top);
    if (at == stackIndex.end()) continue;
    XReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, top), nullptr));
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x, xcb_get_geometry(x, top), nullptr));
    if (!attrs || !geometry) continue;
    ShareableWindow w;
    w.windowID = client;
    w.frameID = top;
    w.isOnScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    // Filtered before the titles are read, which saves their round trips.
    if (onScreenWindowsOnly && !w.isOnScreen) continue;
    w.title = wmName ? stringProperty(c, client, wmName, utf8) : std::string();
    // Falls back to the older WM_NAME in STRING encoding.
    if (w.title.empty()) w.title = stringProperty(c, client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    // The frame includes the border on both sides: 800×600 with border 2 gives 804×604.
    const double border = geometry->border_width;
    w.frame = {static_cast<double>(geometry->x), static_cast<double>(geometry->y), geometry->width + 2 * border,
               geometry->height + 2 * border};
    found.emplace_back(at->second, std::move(w));
  }
  std::vector<uint32_t> clients;
  for (const auto& f : found) clients.push_back(f.second.windowID);
  // Process IDs are read in one batch; pids[i] belongs to found[i].
  const std::vector<int32_t> pids = windowProcessIDs(c, clients);
  for (size_t i = 0; i < found.size(); ++i) found[i].second.pid = pids[i];
  // stable_sort puts the bottom window first and keeps client-list order between clients that
  // share a top-level window.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ShareableWindow> windows;
  for (auto& f : found) windows.push_back(std::move(f.second));
  return windows;
}

ShareableContent ShareableContent::current(bool onScreenWindowsOnly, const std::string& displayName) {
  ShareableContent content;
  content.displays = DisplayConfiguration::open(displayName)->activeDisplays();
  auto connection = XConnection::open(displayName);
  content.windows = listClientWindows(*connection, onScreenWindowsOnly);
  // Without a main display the frames stay root-relative; with several, the last one wins.
  double ox = 0, oy = 0;
  for (const auto& d : content.displays) {
    if (d.isMain) {
      ox = d.rootX;
      oy = d.rootY;
    }
  }
  for (auto& w : content.windows) {
    w.frame.x -= ox;
    w.frame.y -= oy;
  }
  // Every process that shows a window: the clients first, then the windows no manager handles.
  std::vector<std::pair<int32_t, xcb_window_t>> owners;
  for (const auto& w : content.windows) owners.emplace_back(w.pid, w.windowID);
  xcb_connection_t* x = connection->get();
  if (XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, connection->root()), nullptr));
      tree) {
    xcb_window_t* children = xcb_query_tree_children(tree.value);
    std::vector<uint32_t> unmanaged;
    for (int i = 0, n = xcb_query_tree_children_length(tree.value); i < n; ++i) {
      XReply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr));
      if (attrs && attrs->override_redirect && attrs->map_state == XCB_MAP_STATE_VIEWABLE) unmanaged.push_back(children[i]);
    }
    const std::vector<int32_t> pids = windowProcessIDs(*connection, unmanaged);
    for (size_t i = 0; i < unmanaged.size(); ++i) owners.emplace_back(pids[i], unmanaged[i]);
  }
  const xcb_atom_t windowType = connection->atom("_NET_WM_WINDOW_TYPE", true);
  const xcb_atom_t notification = connection->atom("_NET_WM_WINDOW_TYPE_NOTIFICATION", true);
  for (const auto& [pid, window] : owners) {
    // Windows whose process is unknown add no application.
    if (pid <= 0) continue;
    auto app = std::find_if(content.applications.begin(), content.applications.end(),
                            [&](const ShareableApplication& a) { return a.processID == pid; });
    if (app == content.applications.end()) {
      ShareableApplication made;
      made.processID = pid;
      // WM_CLASS holds the instance name and then the class name, each NUL-terminated:
      // "term\0Term\0" gives "term" and "Term". Names come from the first window met for each
      // process.
      std::string cls = stringProperty(*connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
      size_t nul = cls.find('\0');
      made.bundleIdentifier = cls.substr(0, nul);
      if (nul != std::string::npos) {
        std::string rest = cls.substr(nul + 1);
        made.applicationName = rest.substr(0, rest.find('\0'));
      }
      content.applications.push_back(std::move(made));
      app = std::prev(content.applications.end());
    }
    // Once true it stays true, and further window types of that process are not read.
    if (windowType && notification && !app->showsNotifications) {
      auto types = cardinalList(*connection, window, windowType, XCB_ATOM_ATOM);
      app->showsNotifications = std::find(types.begin(), types.end(), notification) != types.end();
    }
  }
  return content;
}

}  // namespace brindlet::platform
