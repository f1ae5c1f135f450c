/*
 * Tests drive ListenerSupervisor through FakeListenerFactory on a TestLoop, whose strand and clock
 * move only when the test calls settle() or advance(). The fixture records every port the
 * supervisor asks for, every accepted connection, every port and state notification, and the
 * "transport" log messages. A typical test starts supervision, makes the latest fake listener
 * become ready, fail or end, and then checks the state, the retry delays and the next port asked
 * for. Later tests cover restarts that supersede an attempt, network-path changes, and the backoff
 * policy's capped doubling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "app/FakeListener.h"
#include "host/app/ListenerSupervisor.h"
#include "host/app/NetworkPathWatch.h"
#include "kit/transport/InMemoryConnection.h"
#include "platform/log/Log.h"
#include "support/TestLoop.h"

namespace brindlet::host {
namespace {

using namespace std::chrono_literals;
using brindlet::testing::FakeListenerFactory;
using brindlet::testing::TestLoop;
using Ports = std::vector<std::optional<std::uint16_t>>;

class ListenerSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer is swapped in for each test and the previous one is restored in TearDown; only
    // the "transport" category is kept, so indexes like logs.at(1) count only those messages.
    previousObserver_ = platform::setLogObserver([this](const platform::LogRecord& r) {
      if (r.category == "transport") logs.push_back(r.message);
    });
    // The factory lambda hands each requested port to FakeListenerFactory::make, which records it
    // first, so factory.requests mirrors exactly what the supervisor asked for, including attempts
    // that throw.
    supervisor = ListenerSupervisor::make(
        loop.strand(), [this](std::optional<std::uint16_t> port) { return factory.make(port); },
        [this](std::shared_ptr<Connection> c) { accepted.push_back(std::move(c)); }, BackoffPolicy{}, loop.clock);
    supervisor->onPortChange = [this](std::optional<std::uint16_t> p) { portChanges.push_back(p); };
    supervisor->onStateChange = [this](const ListenerState& s) { states.push_back(s); };
  }
  void TearDown() override {
    // Stopping and then settling lets outstanding runs end while the fixture's callbacks, factory
    // and log observer are still in place.
    supervisor->stop();
    loop.settle();
    platform::setLogObserver(previousObserver_);
  }

  // Starts supervision and lets the first listener become ready on `port`.
  void advertise(std::uint16_t port) {
    // The settle after start lets the first attempt reach the factory, so factory.last() is
    // non-null before becomeReady is called on it.
    supervisor->start();
    loop.settle();
    factory.last()->becomeReady(port);
    loop.settle();
  }

  // Declared first, so the loop is destroyed after every other member.
  TestLoop loop;
  FakeListenerFactory factory;
  std::shared_ptr<ListenerSupervisor> supervisor;
  std::vector<std::shared_ptr<Connection>> accepted;
  Ports portChanges;
  std::vector<ListenerState> states;
  std::vector<std::string> logs;
  platform::LogObserver previousObserver_;
};

TEST_F(ListenerSupervisorTest, FirstRunAsksForAnyPortThenAdvertisesAndHandsOnConnections) {
  supervisor->start();
  loop.settle();
  ASSERT_TRUE(factory.last() && factory.last()->started);
  // The supervisor stays in starting() until the fake reports readiness.
  EXPECT_EQ(supervisor->state(), ListenerState::starting());
  factory.last()->becomeReady(50123);
  loop.settle();

  EXPECT_EQ(supervisor->requestedPorts(), Ports{std::nullopt});
  EXPECT_EQ(supervisor->state(), ListenerState::advertising(50123));
  // The port callback reports "no port" when the run starts and the real port once it is ready.
  EXPECT_EQ(portChanges, (Ports{std::nullopt, 50123}));
  EXPECT_EQ(logs, std::vector<std::string>{"listener listening on UDP 50123"});

  // Both connections come in through the current listener and must reach the accept callback in
  // delivery order.
  auto [a, b] = InMemoryConnection::pair();
  factory.last()->deliver(a);
  factory.last()->deliver(b);
  loop.settle();
  EXPECT_EQ(accepted, (std::vector<std::shared_ptr<Connection>>{a, b}));
}

TEST_F(ListenerSupervisorTest, WhyThePortIsNotAdvertisedIsTheCurrentListenersOnly) {
  int told = 0;
  supervisor->onAdvertisementChange = [&] { ++told; };
  advertise(50123);
  std::shared_ptr<testing::FakeListener> first = factory.last();
  ASSERT_TRUE(first->advertisement);
  const std::optional<std::string> none;
  struct Step {
    std::optional<std::string> said;
    std::optional<std::string> problem;
    int told;
  };
  // Only a change is passed on.
  const Step steps[] = {{"avahi-daemon is not running", "avahi-daemon is not running", 1},
                        {"avahi-daemon is not running", "avahi-daemon is not running", 1},
                        {none, none, 2},
                        {"Bad state", "Bad state", 3}};
  // Step 2 repeats step 1, so told stays at 1; a nullopt report means published, clears the
  // problem and counts as a change.
  for (const Step& step : steps) {
    first->advertisement(step.said);
    loop.settle();
    EXPECT_EQ(supervisor->advertisementProblem(), step.problem) << step.said.value_or("(published)");
    EXPECT_EQ(told, step.told) << step.said.value_or("(published)");
  }

  // A restart: what the listener before says no longer counts, and its problem went with it.
  supervisor->start();
  // After the restart the first listener's observer is still callable, but its reports no longer
  // affect advertisementProblem().
  loop.settle();
  EXPECT_EQ(supervisor->advertisementProblem(), none);
  first->advertisement("avahi-daemon is not running");
  loop.settle();
  EXPECT_EQ(supervisor->advertisementProblem(), none);
  factory.last()->advertisement("avahi-daemon is not running");
  loop.settle();
  EXPECT_EQ(supervisor->advertisementProblem(), "avahi-daemon is not running");

  // Becoming ready does not clear a problem reported before readiness.
  factory.last()->becomeReady(50123);
  loop.settle();
  EXPECT_EQ(supervisor->advertisementProblem(), "avahi-daemon is not running");

  // A listener that stops takes its advertisement with it.
  factory.last()->endConnections();
  loop.settle();
  // retrying(1, 1) is the first failure with a 1 second delay; the problem is cleared along with
  // the listener.
  EXPECT_EQ(supervisor->state(), ListenerState::retrying(1, 1));
  EXPECT_EQ(supervisor->advertisementProblem(), none);
}

TEST_F(ListenerSupervisorTest, ARunThatNeverSucceedsBacksOffToThirtySecondsAskingForAnyPort) {
  factory.failing = true;
  supervisor->start();
  loop.settle();
  // The delay starts at 1 and doubles per failure up to 16; the next doubling, 32, is capped at
  // 30.
  const std::vector<double> delays{1, 2, 4, 8, 16, 30, 30, 30};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_EQ(supervisor->state(), ListenerState::retrying(static_cast<std::int64_t>(i + 1), delays[i])) << i;
    std::size_t before = factory.requests.size();
    // Stopping 1ms short of the delay shows that no retry happened early; the extra 1ms must then
    // trigger exactly one request.
    loop.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delays[i])) - 1ms);
    EXPECT_EQ(factory.requests.size(), before) << "retried before its delay, failure " << i + 1;
    loop.advance(1ms);
    EXPECT_EQ(factory.requests.size(), before + 1) << "no retry after the delay, failure " << i + 1;
  }
  // No attempt ever succeeded, so no port was remembered and every request is for any port.
  for (const auto& port : factory.requests) EXPECT_FALSE(port);
  // With no success there is no "listening" line, so index 5 is the sixth failure.
  EXPECT_EQ(logs.front(), "listener failed (no socket); retry 1 in 1s");
  EXPECT_EQ(logs.at(5), "listener failed (no socket); retry 6 in 30s");
}

TEST_F(ListenerSupervisorTest, APortIsAskedForAgainUntilItFailsTwiceThenAnyPort) {
  advertise(50123);

  factory.last()->endConnections();  // the listener stopped by itself
  loop.settle();
  EXPECT_EQ(supervisor->state(), ListenerState::retrying(1, 1));
  EXPECT_TRUE(factory.listeners[0]->stopped);
  loop.advance(1s);
  EXPECT_EQ(factory.requests, (Ports{std::nullopt, 50123}));

  factory.last()->failReadiness();
  loop.settle();
  // The readiness failure is the second failure on 50123: the count is 2 and the delay is 2s, and
  // the next request is for any port.
  EXPECT_EQ(supervisor->state(), ListenerState::retrying(2, 2));
  loop.advance(2s);
  EXPECT_EQ(factory.requests, (Ports{std::nullopt, 50123, std::nullopt}));
  EXPECT_EQ(supervisor->requestedPorts(), factory.requests);

  // A success on another port becomes the port to ask for.
  factory.last()->becomeReady(50999);
  loop.settle();
  // A success resets the failure count and replaces the remembered port.
  EXPECT_EQ(supervisor->lastPort(), 50999);
  EXPECT_EQ(supervisor->failuresOnPort(), 0);
  EXPECT_EQ(portChanges.back(), 50999);
}

TEST_F(ListenerSupervisorTest, ARestartWhileWaitingToRetryEndsTheOldRunAndKeepsThePort) {
  advertise(50123);
  factory.last()->endConnections();
  loop.settle();
  loop.advance(1s);
  factory.last()->failReadiness();  // second attempt on 50123 fails: the port counts 1 failure more
  loop.settle();
  ASSERT_EQ(supervisor->state(), ListenerState::retrying(2, 2));
  std::size_t requestsBefore = factory.requests.size();

  supervisor->start();  // a wake from sleep
  loop.settle();
  EXPECT_EQ(factory.requests.size(), requestsBefore + 1);
  EXPECT_EQ(factory.requests.back(), std::nullopt);  // 50123 had failed twice
  loop.advance(60s);                                 // the old run's sleep would have ended
  // 60s is past any backoff delay, so the old run's timer would have fired; no extra request shows
  // it was cancelled.
  EXPECT_EQ(factory.requests.size(), requestsBefore + 1);

  factory.failing = true;
  factory.last()->failReadiness();
  loop.settle();
  EXPECT_EQ(supervisor->state(), ListenerState::retrying(1, 1));  // the new run counts from 0
}

TEST_F(ListenerSupervisorTest, ASupersededAttemptThatBecomesReadyLateChangesNothing) {
  supervisor->start();
  loop.settle();
  auto old = factory.last();
  supervisor->start();  // a network-path change while the first attempt waits
  loop.settle();
  EXPECT_TRUE(old->stopped);
  ASSERT_EQ(factory.listeners.size(), 2u);
  std::size_t logsBefore = logs.size(), changesBefore = portChanges.size();

  old->becomeReady(40000);  // too late: the old run ends quietly
  loop.settle();
  EXPECT_EQ(supervisor->state(), ListenerState::starting());
  EXPECT_EQ(logs.size(), logsBefore);
  EXPECT_EQ(portChanges.size(), changesBefore);
  // The stale readiness is discarded, so no port is remembered.
  EXPECT_FALSE(supervisor->lastPort());

  factory.last()->becomeReady(50123);
  loop.settle();
  EXPECT_EQ(supervisor->state(), ListenerState::advertising(50123));
}

TEST_F(ListenerSupervisorTest, ASupersededFailureIsNeitherLoggedNorRetried) {
  supervisor->start();
  loop.settle();
  auto old = factory.last();
  supervisor->start();
  loop.settle();
  old->failReadiness();
  loop.settle();
  loop.advance(120s);
  // One request per start; the superseded failure adds none, even after 120s.
  EXPECT_EQ(factory.requests.size(), 2u);
  EXPECT_EQ(supervisor->state(), ListenerState::starting());
  EXPECT_TRUE(logs.empty());
}

TEST_F(ListenerSupervisorTest, TheSameStateTwiceNotifiesObserversOnceButThePortCallbackEachTime) {
  supervisor->start();
  supervisor->start();
  loop.settle();
  // Repeated identical states are reported once, while portChanges gets an entry per start and the
  // generation counts both starts.
  EXPECT_EQ(states, std::vector<ListenerState>{ListenerState::starting()});
  EXPECT_EQ(portChanges, (Ports{std::nullopt, std::nullopt}));
  EXPECT_EQ(supervisor->generation(), 2u);
}

TEST_F(ListenerSupervisorTest, FailuresOfEveryKindAreLoggedWithTheirReason) {
  advertise(50123);
  factory.last()->endConnections();
  loop.settle();
  factory.failing = true;
  loop.advance(1s);
  EXPECT_EQ(supervisor->state(), ListenerState::retrying(2, 2));
  EXPECT_EQ(logs.back(), "listener failed (no socket); retry 2 in 2s");
  // Index 0 is the "listening" message, so index 1 is the first failure, caused by the connections
  // ending.
  EXPECT_EQ(logs.at(1), "listener failed (the listener stopped unexpectedly); retry 1 in 1s");
}

TEST_F(ListenerSupervisorTest, ANetworkPathChangeRestartsTheAdvertisingListenerOnItsPort) {
  advertise(50123);

  AsyncStream<NetworkPathSignature> paths;
  // The watch runs on the same strand; the first signature it sees is only a baseline.
  Task watch = Task::spawn(loop.strand(), NetworkPathWatch::watch(paths, supervisor));
  paths.yield({true, {"eth0"}});
  loop.settle();
  EXPECT_EQ(factory.listeners.size(), 1u);  // the first path reported changes nothing
  paths.yield({true, {"eth0", "wlan0"}});
  loop.settle();

  EXPECT_TRUE(factory.listeners[0]->stopped);
  // The advertising port is asked for again, not any port.
  EXPECT_EQ(factory.requests, (Ports{std::nullopt, 50123}));
  EXPECT_EQ(supervisor->state(), ListenerState::starting());
  factory.last()->becomeReady(50123);
  loop.settle();
  EXPECT_EQ(supervisor->state(), ListenerState::advertising(50123));
  EXPECT_EQ(logs.at(1), "network path changed; restarting listener");
  // Finishing the stream lets the watch task end before the test returns.
  paths.finish();
}

TEST(BackoffPolicy, DelaysDoubleUpToTheCapAndNeverOverflow) {
  BackoffPolicy policy;
  const std::vector<std::pair<std::int64_t, double>> table{
      {0, 1},  {1, 2},  {2, 4},   {3, 8},     {4, 16},
      {5, 30}, {6, 30}, {64, 30}, {1100, 30}, {std::numeric_limits<std::int64_t>::max(), 30},
      {-3, 1}};
  // k = 0 gives 1, and each step doubles the delay until the cap of 30. Very large k stays at 30,
  // and negative k gives the first delay, 1.
  for (auto [k, expected] : table) EXPECT_EQ(policy.delay(k), expected) << "k = " << k;
  // Odd policies stay finite and within the cap.
  EXPECT_EQ((BackoffPolicy{0, 2, 30}.delay(5000)), 0);
  EXPECT_EQ((BackoffPolicy{1e300, 1e300, 30}.delay(3)), 30);
  EXPECT_EQ((BackoffPolicy{1, 1, 30}.delay(std::numeric_limits<std::int64_t>::max())), 1);
}

}  // namespace
}  // namespace brindlet::host
