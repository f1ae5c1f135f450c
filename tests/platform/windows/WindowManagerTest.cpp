// The window manager's windows on the test X server (Xvfb with openbox, two monitors side by
// side): the list with each window's kind and state, activating, un-minimising, moving and
// resizing read back from the server, the work area of each display, and the root window's
// notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/desktop/ActiveWindow.h"
#include "platform/screen/DisplayConfiguration.h"
#include "platform/screen/ShareableContent.h"
#include "platform/windows/ManagedTestWindow.h"
#include "platform/windows/WindowManager.h"
#include "support/ChildProcess.h"

namespace brindlet::platform {
namespace {

using brindlet::testing::ManagedTestWindow;

// Each test opens its own WindowManager. The helpers only read through it, so windows that
// ManagedTestWindow makes on its own connection are seen as the server and the manager report
// them.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager = WindowManager::open(); }

  // Searches the front-to-back list rather than asking window(id), so a test checks what the list
  // itself reports. It returns a copy of the first entry whose id matches, or nothing.
  std::optional<ManagedWindow> listed(uint32_t id) {
    for (auto& w : manager->windowsFrontToBack()) {
      if (w.id == id) return w;
    }
    return std::nullopt;
  }
  // Where `id` stands in the list, the front being 0.
  long position(uint32_t id) {
    // Reads one fresh snapshot per call and gives the distance from the front, or -1 when the
    // window is not listed.
    auto list = manager->windowsFrontToBack();
    auto at = std::find_if(list.begin(), list.end(), [&](const ManagedWindow& w) { return w.id == id; });
    return at == list.end() ? -1 : at - list.begin();
  }
  // Polls window(id) for up to five seconds until the frame equals the rectangle exactly; a window
  // that is not found keeps it polling rather than failing at once.
  bool frameBecomes(uint32_t id, const ScreenRect& frame) {
    return ManagedTestWindow::eventually([&] {
      auto w = manager->window(id);
      return w && w->frame == frame;
    });
  }

  std::unique_ptr<WindowManager> manager;
};

// Each constructor here returns only once the manager has framed its window, so the list can be
// read at once; anonymous sets pid 0, so it carries no _NET_WM_PID property at all.
TEST_F(WindowManagerTest, ListsEachKindOfWindowWithItsFacts) {
  ManagedTestWindow normal({.title = "Notes — draft", .appClass = "Notes"});
  ManagedTestWindow dialog({.title = "Save?", .type = "_NET_WM_WINDOW_TYPE_DIALOG", .x = 150, .y = 150});
  ManagedTestWindow utility({.title = "Palette", .type = "_NET_WM_WINDOW_TYPE_UTILITY", .width = 200, .height = 150});
  ManagedTestWindow transient({.title = "Sheet", .transientFor = normal.id(), .width = 300, .height = 200});
  ManagedTestWindow fixed({.title = "Fixed", .fixedSize = true, .width = 320, .height = 240});
  ManagedTestWindow anonymous({.title = "No pid", .pid = 0});

  // anonymous is left out of this table because its process is checked on its own below.
  struct Expect {
    const ManagedTestWindow* window;
    ManagedWindowType type;
    uint32_t transientFor;
    bool resizable;
  };
  for (const Expect& e :
       {Expect{&normal, ManagedWindowType::normal, 0, true}, Expect{&dialog, ManagedWindowType::dialog, 0, true},
        Expect{&utility, ManagedWindowType::utility, 0, true},
        Expect{&transient, ManagedWindowType::normal, normal.id(), true},
        Expect{&fixed, ManagedWindowType::normal, 0, false}}) {
    SCOPED_TRACE(e.window->options().title);
    auto w = listed(e.window->id());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->type, e.type);
    EXPECT_EQ(w->transientFor, e.transientFor);
    EXPECT_EQ(w->resizable, e.resizable);
    EXPECT_EQ(w->title, e.window->options().title);
    // Every window in the table keeps the default pid, which is this test's own process.
    EXPECT_EQ(w->pid, getpid());
    EXPECT_TRUE(w->viewable);
    EXPECT_FALSE(w->hidden);
    // The outer frame holds the client and the manager's decorations.
    EXPECT_GE(w->frame.width, e.window->options().width);
    EXPECT_GE(w->frame.height, e.window->options().height);
  }
  // WM_CLASS holds "brindlet-test" then the app class, each ending in a zero byte; appName is
  // expected to be the second string.
  EXPECT_EQ(listed(normal.id())->appName, "Notes");
  // A client that does not say its process is known by the server's X-Resource answer.
  EXPECT_EQ(listed(anonymous.id())->pid, getpid());
  // window(id) answers empty for an id the manager does not know.
  EXPECT_FALSE(manager->window(0x7ffffff0));
}

// xmessage, an X toolkit program, sets no _NET_WM_PID: the window list, what can be captured
// and the active window all name its process, as the X server knows it.
TEST_F(WindowManagerTest, EveryLayerNamesTheProcessOfAWindowThatDoesNotSayIt) {
  // The empty id is filled by polling the list until a viewable window with the child's title
  // shows up; when several match, the last one wins.
  brindlet::testing::ChildProcess xmessage("/usr/bin/xmessage", {"-title", "Says no process", "Hello"}, {});
  uint32_t id = 0;
  ASSERT_TRUE(ManagedTestWindow::eventually([&] {
    for (const auto& w : manager->windowsFrontToBack()) {
      if (w.title == "Says no process" && w.viewable) id = w.id;
    }
    return id != 0;
  })) << xmessage.output();
  EXPECT_EQ(listed(id)->pid, xmessage.pid());
  EXPECT_EQ(manager->window(id)->pid, xmessage.pid());

  // The same process must appear in the capture listing twice: on the window entry and as an
  // application whose identifier is the program name.
  const ShareableContent content = ShareableContent::current();
  auto window = std::find_if(content.windows.begin(), content.windows.end(),
                             [&](const ShareableWindow& w) { return w.windowID == id; });
  ASSERT_NE(window, content.windows.end());
  EXPECT_EQ(window->pid, xmessage.pid());
  auto app = std::find_if(content.applications.begin(), content.applications.end(),
                          [&](const ShareableApplication& a) { return a.processID == xmessage.pid(); });
  ASSERT_NE(app, content.applications.end());
  EXPECT_EQ(app->bundleIdentifier, "xmessage");

  // ActiveWindow is opened after the request, and the loop waits until it reports both the pid and
  // the app id of the child.
  manager->activate(id);
  auto active = ActiveWindow::open();
  EXPECT_TRUE(ManagedTestWindow::eventually([&] {
    auto front = active->current();
    return front && front->pid == xmessage.pid() && front->appID == "xmessage";
  }));
}

// The ASSERT first waits until the later window stands in front, so the check after activate shows
// a real change of order and focus.
TEST_F(WindowManagerTest, ActivatingRaisesAndFocusesAWindow) {
  ManagedTestWindow first({.title = "First"});
  ManagedTestWindow second({.title = "Second", .x = 200, .y = 200});
  ASSERT_TRUE(ManagedTestWindow::eventually([&] { return position(second.id()) < position(first.id()); }));
  manager->activate(first.id());
  EXPECT_TRUE(ManagedTestWindow::eventually(
      [&] { return manager->activeWindow() == first.id() && position(first.id()) < position(second.id()); }));
}

// minimise() has already waited until the server no longer shows the window; the manager must then
// also report it hidden and not viewable.
TEST_F(WindowManagerTest, ActivatingAMinimisedWindowShowsItAgain) {
  ManagedTestWindow window({.title = "Minimised"});
  window.minimise();
  ASSERT_TRUE(ManagedTestWindow::eventually([&] { return manager->window(window.id())->hidden; }));
  EXPECT_FALSE(manager->window(window.id())->viewable);
  manager->activate(window.id());
  EXPECT_TRUE(ManagedTestWindow::eventually([&] {
    auto w = manager->window(window.id());
    return w->viewable && !w->hidden && manager->activeWindow() == window.id();
  }));
}

// before is read back from the manager's frame, not taken from the options, so the second move
// must land on the exact outer rectangle, decorations included.
TEST_F(WindowManagerTest, MovesAndResizesTheOuterFrameAndPutsItBackExactly) {
  ManagedTestWindow window({.title = "Resizable", .x = 300, .y = 200, .width = 500, .height = 400});
  const ScreenRect before = manager->window(window.id())->frame;
  const ScreenRect fitted{40, 60, 939, 611};
  manager->moveResize(window.id(), fitted);
  EXPECT_TRUE(frameBecomes(window.id(), fitted));
  manager->moveResize(window.id(), before);
  EXPECT_TRUE(frameBecomes(window.id(), before));
}

// The right-hand display is the one with the larger x, whichever order activeDisplays gives.
TEST_F(WindowManagerTest, WindowsAndWorkAreasOnTheSecondMonitor) {
  auto displays = DisplayConfiguration::open()->activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  const ScreenDisplay& right = displays[0].x > displays[1].x ? displays[0] : displays[1];
  ManagedTestWindow window({.title = "Right", .x = 2200, .y = 300});
  // The window is only required to end up at or past the right display's left edge; the manager
  // may adjust the exact spot.
  ASSERT_TRUE(ManagedTestWindow::eventually([&] { return manager->window(window.id())->frame.x >= right.x; }));
  // Moved within the second monitor and back, in global points.
  const ScreenRect there{right.x + 100, 120, 640, 480};
  manager->moveResize(window.id(), there);
  EXPECT_TRUE(frameBecomes(window.id(), there));

  // Each display's work area is expected to be its whole rectangle, with nothing reserved at any
  // edge.
  for (const ScreenDisplay& d : displays) {
    auto area = manager->workArea(d.id);
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, (ScreenRect{d.x, d.y, d.width, d.height}));
  }
  // An id that names no display gives no work area.
  EXPECT_FALSE(manager->workArea(12345));
}

TEST_F(WindowManagerTest, TheWatchTellsEachChangeOfTheActiveWindow) {
  ManagedTestWindow first({.title = "One"});
  ManagedTestWindow second({.title = "Two", .x = 220, .y = 220});
  asio::io_context io;
  std::vector<WindowManagerChange> changes;
  // Changes are only recorded when io runs, so every wait below is a run_for loop rather than a
  // sleep.
  asio::co_spawn(io, WindowManager::watch({}, [&](WindowManagerChange c) { changes.push_back(c); }), asio::detached);
  // The first run lets the watch deliver whatever it reports at start, and the clear throws that
  // away so only changes caused by this test are counted.
  io.run_for(std::chrono::milliseconds(100));
  changes.clear();
  manager->activate(first.id());
  auto sawActive = [&] { return std::count(changes.begin(), changes.end(), WindowManagerChange::activeWindow) > 0; };
  // Up to 50 passes of 100 ms, so five seconds at most, stopping as soon as an activeWindow change
  // arrives.
  for (int i = 0; i < 50 && !sawActive(); ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sawActive());
  changes.clear();
  {
    // The loop ends at the first change of any kind, and the window is destroyed when the scope
    // ends; a clientList change is expected among what was gathered by then.
    ManagedTestWindow third({.title = "Three"});
    for (int i = 0; i < 50 && changes.empty(); ++i) io.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(std::count(changes.begin(), changes.end(), WindowManagerChange::clientList), 0);
  io.stop();
}

// A window's own icon property: the picture nearest above the size asked for, else the largest;
// whatever the property claims, nothing is read past its end.
TEST(NetWMIconPicture, PicksTheBestWholePictureAndDrawsItCentred) {
  // Builds one _NET_WM_ICON picture: width, then height, then width times height pixels of a
  // single colour, as setIcon writes it.
  auto picture = [](uint32_t w, uint32_t h, uint32_t argb) {
    std::vector<uint32_t> data{w, h};
    data.resize(2 + std::size_t(w) * h, argb);
    return data;
  };
  auto join = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Reads the four RGBA bytes of the middle pixel; for 128 by 128 that is pixel (64 * 128 + 64),
  // starting at byte 33,024.
  auto centre = [](const RGBAImage& image) {
    const uint8_t* p = &image.rgba[(std::size_t(image.height / 2) * image.width + image.width / 2) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // blue is half transparent, and its expected centre is 0,0,255,128: the colour bytes stay at
  // full strength while alpha is carried through.
  const uint32_t red = 0xFFFF0000, green = 0xFF00FF00, blue = 0x800000FF;
  struct Case {
    const char* name;
    std::vector<uint32_t> data;
    std::optional<std::vector<int>> expected;  // the centre pixel, R G B A
  };
  // With 128 asked for, the second case holds 64, 256 and 32, and only 256 reaches 128, so blue
  // wins. In the third, 16, 48 and 32 all fall short, so the largest, green, is used. The cut
  // picture claims 300 by 300 but holds two pixels, so only the 8 by 8 green picture counts.
  // 0x10000 times 0x10000 is 2^32, which is 0 in 32-bit arithmetic.
  const std::vector<Case> cases = {
      {"one picture", picture(4, 4, red), std::vector<int>{255, 0, 0, 255}},
      {"smallest at least the size", join({picture(64, 64, red), picture(256, 256, blue), picture(32, 32, green)}),
       std::vector<int>{0, 0, 255, 128}},
      {"else the largest", join({picture(16, 16, red), picture(48, 48, green), picture(32, 32, blue)}),
       std::vector<int>{0, 255, 0, 255}},
      {"a cut second picture is left out", join({picture(8, 8, green), {300, 300, red, red}}),
       std::vector<int>{0, 255, 0, 255}},
      {"empty", {}, std::nullopt},
      {"a size without pixels", {1000000, 1000000, red}, std::nullopt},
      {"zero width", {0, 5}, std::nullopt},
      {"a size whose product wraps", {0x10000, 0x10000, red}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every picture that is accepted comes back at exactly the size asked for, here 128 by 128.
    auto image = netWMIconPicture(c.data, 128);
    ASSERT_EQ(image.has_value(), c.expected.has_value()) << c.name;
    if (!image) continue;
    EXPECT_EQ(image->width, 128) << c.name;
    EXPECT_EQ(image->height, 128) << c.name;
    EXPECT_EQ(centre(*image), *c.expected) << c.name;
  }
  // A wide picture fills the width, centred between transparent bands.
  auto wide = netWMIconPicture(picture(32, 8, red), 128);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->rgba[3], 0);
  EXPECT_EQ(wide->rgba[(std::size_t(64) * 128 + 0) * 4 + 3], 255);
}

}  // namespace
}  // namespace brindlet::platform
