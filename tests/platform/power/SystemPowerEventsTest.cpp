/*
 * Checks that `SystemPowerEvents` turns logind and screen-saver signals from a D-Bus mock into
 * `PowerEvent` callbacks in arrival order, and that unreachable buses produce warnings rather than
 * errors. `EventLog` collects callbacks under a mutex and lets the test block until enough have
 * arrived. The first test sets up two sessions and marks one as its own through `XDG_SESSION_ID`,
 * so only that session's lock changes should be reported.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/log/Log.h"
#include "platform/power/DBusMock.h"
#include "platform/power/SystemPowerEvents.h"

namespace brindlet::platform {
namespace {

using testing::DBusMock;

// Lets `add` run on whatever thread delivers callbacks while the test thread waits in `waitFor`.
class EventLog {
 public:
  void add(PowerEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // The events once `count` have arrived (bounded wait for the bus's delivery).
  std::vector<PowerEvent> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After 10 s it returns whatever arrived, so a shortfall shows up as a mismatch in the
    // comparison rather than a hang.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PowerEvent> events_;
};

TEST(SystemPowerEvents, SleepWakeDisplaySleepAndLockOfThisSessionArriveInOrder) {
  DBusMock mock;
  mock.startLogind();
  mock.startScreenSaver();
  mock.call(DBusMock::logind, DBusMock::logind.path, "org.freedesktop.DBus.Mock", "AddSession",
            g_variant_new("(ssusb)", "c1", "seat0", 1000u, "user", TRUE));
  mock.call(DBusMock::logind, DBusMock::logind.path, "org.freedesktop.DBus.Mock", "AddSession",
            g_variant_new("(ssusb)", "c2", "seat0", 1001u, "other", TRUE));
  // Makes c1 this process's session; c2 belongs to another uid.
  setenv("XDG_SESSION_ID", "c1", 1);

  EventLog log;
  // The mock serves both the system and the session bus at one address.
  SystemPowerEvents events([&](PowerEvent e) { log.add(e); }, mock.address(), mock.address());
  events.start();

  // The mock's signal call takes its arguments as an array of variants, here a single wrapped
  // Boolean.
  auto flag = [](bool value) {
    GVariant* v = g_variant_new_variant(g_variant_new_boolean(value));
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, &v, 1);
  };
  mock.emitSignal(DBusMock::logind, DBusMock::logind.path, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                  flag(true));
  mock.emitSignal(DBusMock::logind, DBusMock::logind.path, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                  flag(false));
  mock.emitSignal(DBusMock::screenSaver, DBusMock::screenSaver.path, "org.freedesktop.ScreenSaver", "ActiveChanged",
                  "b", flag(true));
  mock.emitSignal(DBusMock::screenSaver, DBusMock::screenSaver.path, "org.freedesktop.ScreenSaver", "ActiveChanged",
                  "b", flag(false));
  // Another user's session locking is not this host's lock.
  mock.call(DBusMock::logind, "/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session", "Lock", nullptr);
  mock.call(DBusMock::logind, "/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "Lock", nullptr);
  mock.call(DBusMock::logind, "/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "Unlock",
            nullptr);

  // The c2 lock is expected to yield nothing, so exactly six events are expected in the order
  // emitted.
  std::vector<PowerEvent> expected{PowerEvent::willSleep,      PowerEvent::didWake,      PowerEvent::screensDidSleep,
                                   PowerEvent::screensDidWake, PowerEvent::screenLocked, PowerEvent::screenUnlocked};
  EXPECT_EQ(log.waitFor(expected.size()), expected);
  events.stop();
  unsetenv("XDG_SESSION_ID");
}

TEST(SystemPowerEvents, MissingBusesAreReportedAndStoppingStillWorks) {
  std::vector<LogRecord> records;
  // Captures log records and keeps the prior observer so it can be restored after the block.
  auto previous = setLogObserver([&](const LogRecord& r) { records.push_back(r); });
  {
    // Neither socket path exists, so connecting to both buses fails.
    SystemPowerEvents events([](PowerEvent) {}, "unix:path=/nonexistent/system", "unix:path=/nonexistent/session");
    events.start();
    events.stop();
  }
  // Restored before the checks so a failed expectation cannot leave the capture installed.
  setLogObserver(previous);
  // Each missing bus is a warning that says what it costs, not an error.
  int errors = 0, warnings = 0;
  for (const auto& r : records) {
    errors += r.level == LogLevel::error;
    // A warning counts only if its message contains "): ", so other warnings cannot make up the
    // expected two.
    warnings += r.level == LogLevel::warning && r.message.find("): ") != std::string::npos;
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace brindlet::platform
