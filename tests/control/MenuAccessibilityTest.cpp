// Reading and pressing the menus of a real GTK app over the accessibility bus (needs the X
// server and the session bus of the test services).

#include <signal.h>

#include <gtest/gtest.h>

#include <future>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "control/AccessibilityTestApps.h"
#include "host/control/MenuReading.h"
#include "host/control/SystemMenuSource.h"
#include "kit/support/SystemClock.h"

namespace brindlet {

// Menu trees print as their titles with key, modifiers, state and mark, one node per line.
void PrintTo(const MenuNode& node, std::ostream* os) {
  *os << "\n"
      << (node.separatorBefore ? "--- " : "") << node.title << " [" << node.key << " " << int(node.modifiers)
      << (node.enabled ? "" : " disabled") << " mark " << int(node.mark) << "]";
  if (node.children.empty()) return;
  *os << " {";
  for (const auto& child : node.children) PrintTo(child, os);
  *os << " }";
}

}  // namespace brindlet

namespace brindlet::host {
namespace {

using brindlet::testing::onAccessibility;
using brindlet::testing::TestApp;

class MenuAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.start(accessibility)) << app.process().output(); }

  std::optional<MenuTree> read(std::int32_t pid) {
    std::function<std::optional<MenuTree>()> job = [a = accessibility, pid] {
      return SystemMenuSource::readMenusNow(*a, *SystemClock::shared(), pid);
    };
    return onAccessibility(accessibility, job);
  }
  MenuPressResult press(std::vector<std::string> path) {
    std::function<MenuPressResult()> job = [a = accessibility, pid = app.pid(), path] {
      return SystemMenuSource::pressNow(*a, pid, path);
    };
    return onAccessibility(accessibility, job);
  }

  std::shared_ptr<platform::Accessibility> accessibility = platform::Accessibility::shared();
  TestApp app{MENU_TEST_APP, {"--title", "Menu Test"}};
};

MenuNode node(std::string title, std::string key = {}, std::uint8_t modifiers = 0, bool enabled = true,
              MenuMark mark = MenuMark::none, bool separatorBefore = false, std::vector<MenuNode> children = {}) {
  return MenuNode{std::move(title), std::move(key), modifiers, enabled, mark, separatorBefore, std::move(children)};
}

TEST_F(MenuAccessibilityTest, ReadsTheMenuBarWithTitlesShortcutsAndStates) {
  auto tree = read(app.pid());
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->cut);
  const std::uint8_t control = MenuNode::controlKey, shift = MenuNode::shiftKey, option = MenuNode::optionKey;
  std::vector<MenuNode> expected = {
      node("File", {}, 0, true, MenuMark::none, false,
           {node("New", "N", control), node("Open", "O", control),
            node("Recent", {}, 0, true, MenuMark::none, true, {node("Alpha"), node("Beta")}),
            node("Save As", "S", control | shift, true, MenuMark::none, true)}),
      node("Edit", {}, 0, true, MenuMark::none, false,
           {node("Copy", "C", control), node("Paste", {}, 0, false), node("Find Next", "\uF706"),
            node("Select Line", "\uF700", option)}),
      // GTK 3 gives a disabled item no key binding. The fourth level keeps its items but
      // not theirs.
      node("View", {}, 0, true, MenuMark::none, false,
           {node("Ruler", {}, 0, true, MenuMark::check), node("Grid"),
            node("Zoom", {}, 0, true, MenuMark::none, false,
                 {node("Levels", {}, 0, true, MenuMark::none, false, {node("Deeper")})})}),
  };
  EXPECT_EQ(tree->menus, expected);
}

TEST_F(MenuAccessibilityTest, PressingRunsTheItemAtThePath) {
  EXPECT_EQ(press({"File", "New"}), MenuPressResult::pressed);
  EXPECT_TRUE(app.process().waitForOutput("activated File/New", std::chrono::seconds(5))) << app.process().output();
  EXPECT_EQ(press({"File", "Recent", "Beta"}), MenuPressResult::pressed);
  EXPECT_TRUE(app.process().waitForOutput("activated File/Recent/Beta", std::chrono::seconds(5)));
  EXPECT_EQ(press({"View", "Grid"}), MenuPressResult::pressed);
  EXPECT_TRUE(app.process().waitForOutput("activated View/Grid", std::chrono::seconds(5)));
}

TEST_F(MenuAccessibilityTest, PathsThatNameNoItemAreNotFound) {
  EXPECT_EQ(press({"File", "Gone"}), MenuPressResult::notFound);
  EXPECT_EQ(press({"Nothing", "New"}), MenuPressResult::notFound);
  EXPECT_EQ(press({"File", "New", "Deeper"}), MenuPressResult::notFound);
  // A menu title alone is no item.
  EXPECT_EQ(press({"File"}), MenuPressResult::notFound);
  EXPECT_EQ(app.process().count("activated"), 0u);
}

TEST_F(MenuAccessibilityTest, AProcessWithoutATreeHasNoMenus) {
  EXPECT_EQ(read(std::int32_t(getpid())), std::nullopt);
  std::function<MenuPressResult()> job = [a = accessibility] {
    return SystemMenuSource::pressNow(*a, std::int32_t(getpid()), {"File", "New"});
  };
  EXPECT_EQ(onAccessibility(accessibility, job), MenuPressResult::failed);
}

// A title of 60 kB goes to the device cut to its length, and pressing the item by the title
// the device was given finds it.
TEST(MenuAccessibilityLimits, LongTitlesAreCutAndTheItemIsPressedByTheCutTitle) {
  auto accessibility = platform::Accessibility::shared();
  TestApp app{MENU_TEST_APP, {"--title", "Long Menu Test", "--long-title", "60000"}};
  ASSERT_TRUE(app.start(accessibility)) << app.process().output();
  std::function<std::optional<MenuTree>()> read = [a = accessibility, pid = app.pid()] {
    return SystemMenuSource::readMenusNow(*a, *SystemClock::shared(), pid);
  };
  auto tree = onAccessibility(accessibility, read);
  ASSERT_TRUE(tree);
  const MenuNode* menu = findMenuNode({"Long"}, tree->menus);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->children.size(), 1u);
  const std::string title = menu->children[0].title;
  EXPECT_LE(title.size(), menuTitleMaxBytes);
  EXPECT_TRUE(title.starts_with("Report \u00E9t\u00E9 "));
  EXPECT_TRUE(title.ends_with("\u2026"));
  std::function<MenuPressResult()> press = [a = accessibility, pid = app.pid(), title] {
    return SystemMenuSource::pressNow(*a, pid, {"Long", title});
  };
  EXPECT_EQ(onAccessibility(accessibility, press), MenuPressResult::pressed);
  EXPECT_TRUE(app.process().waitForOutput("activated Long/long item", std::chrono::seconds(5)));
}

// An app that answers every call slowly, each in time (a read of it whole would take minutes):
// the read still ends at its deadline, with what it had read by then.
TEST(MenuAccessibilityLimits, AReadOfAnAppThatAnswersSlowlyEndsAtItsDeadline) {
  auto accessibility = platform::Accessibility::shared();
  TestApp app{MENU_TEST_APP, {"--title", "Slow Menu Test", "--big", "200"}};
  ASSERT_TRUE(app.start(accessibility)) << app.process().output();
  ASSERT_EQ(::kill(app.pid(), SIGUSR1), 0);
  ASSERT_TRUE(app.process().waitForOutput("slow", std::chrono::seconds(5)));
  std::function<std::optional<MenuTree>()> read = [a = accessibility, pid = app.pid()] {
    return SystemMenuSource::readMenusNow(*a, *SystemClock::shared(), pid);
  };
  const auto started = std::chrono::steady_clock::now();
  auto tree = onAccessibility(accessibility, read);
  const auto took = std::chrono::steady_clock::now() - started;
  // Without the deadline holding for every call, about 2.8 s; with it, 1.5 s and a little.
  EXPECT_LT(took, menuReadDeadline + std::chrono::milliseconds(500));
  // (No tree at all when the app was too slow even to show its menu bar in time.)
  if (tree) {
    EXPECT_TRUE(tree->cut);
  }
}

// A job may hold the last reference to the layer (its other owners gone while it ran): the
// layer still ends on the caller's side, never on its own thread under the running job.
TEST(AccessibilityLifetime, AJobHoldingTheLastReferenceEndsTheLayerOffItsThread) {
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    std::weak_ptr<platform::Accessibility> weak;
    std::optional<int> result;
    {
      auto owner = platform::Accessibility::shared();
      weak = owner;
      platform::Accessibility* layer = owner.get();
      std::function<int()> job = [owner = std::move(owner)] { return owner ? 7 : 0; };
      asio::co_spawn(
          io,
          [](platform::Accessibility* a, std::function<int()> j, std::optional<int>* out) -> asio::awaitable<void> {
            out->emplace(co_await a->run(std::move(j)));
          }(layer, std::move(job), &result),
          asio::detached);
    }
    io.run();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(weak.expired());
  }
}

// A caller cancelled while its job waits for a slow app ends at once, on its own executor:
// what its task holds goes with it there, not later on the layer's thread (where it could
// outlive the executor it would have resumed on).
TEST(AccessibilityLifetime, ACancelledCallerEndsAtOnceWhileItsJobStillRuns) {
  asio::io_context io;
  auto layer = platform::Accessibility::shared();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::future<void> jobStarted = started.get_future();
  std::function<int()> job = [released, &started] {
    started.set_value();
    released.wait();
    return 1;
  };
  std::optional<std::string> ended;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io,
      [](platform::Accessibility* a, std::function<int()> j, std::optional<std::string>* out) -> asio::awaitable<void> {
        try {
          co_await a->run(std::move(j));
          out->emplace("finished");
        } catch (const asio::system_error& error) {
          out->emplace(error.code() == asio::error::operation_aborted ? "cancelled" : error.what());
        }
      }(layer.get(), std::move(job), &ended),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_EQ(jobStarted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(ended, "cancelled");
  release.set_value();
  // The layer goes on taking jobs.
  std::optional<int> next;
  asio::co_spawn(
      io,
      [](platform::Accessibility* a, std::optional<int>* out) -> asio::awaitable<void> {
        out->emplace(co_await a->run(std::function<int()>([] { return 2; })));
      }(layer.get(), &next),
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(next, 2);
}

}  // namespace
}  // namespace brindlet::host
