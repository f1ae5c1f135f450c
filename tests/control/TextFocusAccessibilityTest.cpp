// The keyboard focus of a real GTK 4 app, and of a terminal, followed over the accessibility
// bus (needs the X server and the session bus of the test services, and xterm).

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "control/AccessibilityTestApps.h"
#include "host/control/FrontmostApps.h"
#include "host/control/SystemTextFocusSource.h"
#include "kit/support/SystemClock.h"
#include "platform/power/DBusBus.h"
#include "platform/windows/WindowManager.h"

namespace brindlet::host {
namespace {

using brindlet::testing::TestApp;
using namespace std::chrono_literals;

class TextFocusAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(input);
    ASSERT_TRUE(app.start(accessibility)) << app.process().output();
    auto origin = brindlet::testing::windowOrigin(app.pid(), "Text Test");
    ASSERT_TRUE(origin);
    for (auto [name, frame] : app.fields()) {
      frame.x += origin->x;
      frame.y += origin->y;
      fields[name] = frame;
    }
    ASSERT_EQ(fields.size(), 5u) << app.process().output();
    stop = source.start([this](const TextFocus& focus) {
      std::lock_guard lock(mutex);
      seen.push_back(focus);
      changed.notify_all();
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(mutex);
      for (const TextFocus& f : seen) {
        std::cerr << "seen " << f.isText << " " << f.bundleID << " kind " << int(f.kind);
        if (f.frame)
          std::cerr << " at " << f.frame->x << "," << f.frame->y << " " << f.frame->width << "x" << f.frame->height;
        std::cerr << "\n";
      }
    }
    if (stop) stop();
    work.reset();
    io.stop();
    runner.join();
  }

  // Clicks the middle of a field; the click point.
  Point clickInto(const std::string& name) {
    const Rect& f = fields.at(name);
    Point at{f.x + f.width / 2, f.y + f.height / 2};
    input.click(int(at.x), int(at.y));
    return at;
  }
  // Waits for an observation after the first `from` that satisfies `match`.
  std::optional<TextFocus> waitFor(std::size_t from, const std::function<bool(const TextFocus&)>& match) {
    std::unique_lock lock(mutex);
    std::optional<TextFocus> found;
    changed.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (match(seen[i])) {
          found = seen[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<platform::Accessibility> accessibility = platform::Accessibility::shared();
  std::shared_ptr<FrontmostApps> apps = FrontmostApps::make(io.get_executor(), SystemClock::shared());
  // Wide enough that two key presses fall inside it however loaded the machine is.
  static constexpr std::chrono::milliseconds debounce{1000};
  SystemTextFocusSource source{io.get_executor(), accessibility, apps, SystemClock::shared(), debounce};
  TextFocusSource::Stop stop;
  brindlet::testing::XTestInput input;
  TestApp app{TEXT_FIELD_TEST_APP, {"--title", "Text Test"}};
  std::map<std::string, Rect> fields;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TextFocus> seen;
};

bool contains(const std::optional<Rect>& frame, Point p) {
  return frame && p.x >= frame->x && p.x <= frame->x + frame->width && p.y >= frame->y &&
         p.y <= frame->y + frame->height;
}

TEST_F(TextFocusAccessibilityTest, EachKindOfFieldIsReportedWithItsFrame) {
  struct Case {
    const char* field;
    TextFocusKind kind;
  };
  for (Case c : {Case{"text", TextFocusKind::field}, Case{"password", TextFocusKind::secure},
                 Case{"search", TextFocusKind::search}, Case{"area", TextFocusKind::area}}) {
    SCOPED_TRACE(c.field);
    std::size_t before = count();
    Point at = clickInto(c.field);
    auto focus = waitFor(before, [&](const TextFocus& f) { return f.kind == c.kind; });
    ASSERT_TRUE(focus);
    EXPECT_TRUE(focus->isText);
    EXPECT_FALSE(focus->bundleID.empty());
    EXPECT_TRUE(contains(focus->frame, at)) << "click " << at.x << "," << at.y;
  }
  std::size_t before = count();
  clickInto("button");
  auto button = waitFor(before, [](const TextFocus& f) { return !f.isText; });
  ASSERT_TRUE(button);
  EXPECT_EQ(button->kind, TextFocusKind::none);
  EXPECT_FALSE(button->frame);
}

TEST_F(TextFocusAccessibilityTest, ABurstOfFocusChangesIsReadOnce) {
  clickInto("text");
  ASSERT_TRUE(waitFor(0, [](const TextFocus& f) { return f.kind == TextFocusKind::field; }));
  std::this_thread::sleep_for(debounce + 300ms);
  std::size_t before = count();
  // Two moves well inside the debounce: the password field in between is never read.
  input.tab();
  input.tab();
  auto search = waitFor(before, [](const TextFocus& f) { return f.kind == TextFocusKind::search; });
  ASSERT_TRUE(search);
  std::this_thread::sleep_for(debounce + 300ms);
  std::lock_guard lock(mutex);
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_NE(seen[i].kind, TextFocusKind::secure);
  EXPECT_EQ(seen.size() - before, 1u);
}

// xterm publishes no accessibility tree: the focus in it is a terminal's, placed by its
// window, as the window manager frames it.
TEST(TextFocusTerminalTest, AnXtermInFrontIsATerminalPlacedByItsWindow) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner{[&] { io.run(); }};
  auto apps = FrontmostApps::make(io.get_executor(), SystemClock::shared());
  auto manager = platform::WindowManager::open();
  brindlet::testing::ChildProcess xterm("/usr/bin/xterm", {"-geometry", "80x24+150+120", "-title", "Terminal Test"}, {});
  bool inFront = false;
  for (int attempt = 0; attempt < 100 && !inFront; ++attempt) {
    auto app = apps->current();
    inFront = app && app->pid == std::int32_t(xterm.pid());
    if (!inFront) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(inFront) << xterm.output();
  EXPECT_EQ(apps->current()->bundleID, "xterm");
  auto window = manager->window(manager->activeWindow());
  ASSERT_TRUE(window);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TextFocus> seen;
  SystemTextFocusSource source{io.get_executor(), platform::Accessibility::shared(), apps, SystemClock::shared(),
                               100ms};
  auto stop = source.start([&](const TextFocus& focus) {
    std::lock_guard lock(mutex);
    seen.push_back(focus);
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !seen.empty(); }));
    const TextFocus& focus = seen.front();
    EXPECT_TRUE(focus.isText);
    EXPECT_EQ(focus.kind, TextFocusKind::terminal);
    EXPECT_EQ(focus.bundleID, "xterm");
    EXPECT_EQ(focus.frame, (Rect{window->frame.x, window->frame.y, window->frame.width, window->frame.height}));
  }
  stop();
  work.reset();
  io.stop();
  runner.join();
}

// The session bus's accessibility switch, as the accessibility bus's launcher keeps it.
class AccessibilityStatusTest : public ::testing::Test {
 protected:
  std::optional<bool> enabled() {
    GVariant* reply = bus.call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> on;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) on = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return on;
  }
  void setEnabled(bool on) {
    g_variant_unref(bus.call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)),
                             nullptr));
  }
  bool becomes(bool on) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (enabled() == on) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits until the layer has done everything asked of it so far.
  void settle() {
    std::this_thread::sleep_for(300ms);
    brindlet::testing::onAccessibility<bool>(accessibility, [] { return true; });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    runner.join();
    setEnabled(false);
  }

  platform::DBusBus bus{platform::DBusBus::Kind::session};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<platform::Accessibility> accessibility = platform::Accessibility::shared();
  std::shared_ptr<FrontmostApps> apps = FrontmostApps::make(io.get_executor(), SystemClock::shared());
  SystemTextFocusSource source{io.get_executor(), accessibility, apps, SystemClock::shared(), 100ms};
};

// While the focus is followed the switch is on, as an assistive tool keeps it, so that apps
// which publish their trees only then (Chromium, Electron) do; afterwards it is as it was.
TEST_F(AccessibilityStatusTest, FollowingTheFocusKeepsItOnAndThenLeavesItAsItWas) {
  setEnabled(false);
  auto first = source.start([](const TextFocus&) {});
  auto second = source.start([](const TextFocus&) {});  // a session that takes over
  ASSERT_TRUE(becomes(true));
  first();
  settle();
  EXPECT_EQ(enabled(), true) << "still followed by the second";
  second();
  EXPECT_TRUE(becomes(false));

  // Switched on by someone else already: left on.
  setEnabled(true);
  auto third = source.start([](const TextFocus&) {});
  settle();
  third();
  settle();
  EXPECT_EQ(enabled(), true);
}

}  // namespace
}  // namespace brindlet::host
