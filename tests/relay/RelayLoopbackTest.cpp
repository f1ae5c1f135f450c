// Remote access against the test coordinator (HTTPS) and the test relay, all on loopback:
// enrolment, admissions, registration, a device joining with its grant and reaching a QUIC
// listener through the relay, keepalive, rebind, a relay restart, denial and failures.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "kit/pairing/AuthCrypto.h"
#include "kit/relay/LoopbackUDP.h"
#include "kit/relay/RelayClientLink.h"
#include "kit/relay/RelayJoinGrant.h"
#include "kit/transport/QUICHostListener.h"
#include "platform/net/DatagramBatch.h"
#include "relay/RelayFixture.h"
#include "support/LoopbackNamespace.h"

namespace brindlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::quickService;
using testing::quickTunnel;

// Records a service's statuses and relay reports.
struct ServiceWatch {
  // Guards `relays` and `fatal`, which the service's handlers append to from its own threads while
  // the test reads them.
  std::mutex mutex;
  std::vector<RelayHostService::Status> statuses;
  std::vector<std::vector<RelayEndpoint>> relays;
  std::vector<CoordinatorError> fatal;

  // Installs handlers that append each relay list and each fatal error under the mutex. The tests
  // attach before calling `start`, so the first report is recorded too.
  void attach(const std::shared_ptr<RelayHostService>& service) {
    service->setRelaysHandler([this](std::vector<RelayEndpoint> list) {
      std::lock_guard lock(mutex);
      relays.push_back(std::move(list));
    });
    service->setFatalHandler([this](CoordinatorError error) {
      std::lock_guard lock(mutex);
      fatal.push_back(error);
    });
  }
  std::size_t relayReports() {
    std::lock_guard lock(mutex);
    return relays.size();
  }
};

class RelayLoopbackTest : public testing::RelayFixture {
 protected:
  // Each call makes a fresh coordinator client, enrols it through the fixture, then builds and
  // starts a service that uses the host signer, the given listener port and the given denied
  // device keys. The watch is attached before `start`.
  std::shared_ptr<RelayHostService> startService(std::optional<std::uint16_t> listenerPort,
                                                 std::vector<Bytes> denied = {},
                                                 RelayHostService::Options options = quickService()) {
    auto client = makeClient();
    enrol(client);
    auto service = RelayHostService::make(io.get_executor(), clock, client, hostSigner, listenerPort, std::move(denied),
                                          std::move(options));
    watch.attach(service);
    service->start();
    return service;
  }

  // Ready means the latest status is `registered`; earlier statuses such as connecting or errors
  // do not count.
  static bool isReady(const std::shared_ptr<RelayHostService>& service) {
    return service->current().kind == RelayHostService::Status::Kind::registered;
  }

  // The grant is for the device's key, signed by the host signer, and valid for relayGrantValidity
  // from the system clock's current time, not the fixture clock's.
  Bytes grantFor(const RelaySigner& device) {
    return issueRelayJoinGrant(device.publicKey(), *hostSigner, std::chrono::system_clock::now(), relayGrantValidity);
  }

  // The single loopback relay of the fixture: the list a device is given, and the list the service
  // is expected to report.
  std::vector<RelayEndpoint> relays() const { return {RelayEndpoint{"127.0.0.1", relay->port()}}; }

  // Opens a device link with the quick tunnel timings, over the same executor and clock as the
  // service.
  asio::awaitable<std::shared_ptr<RelayClientLink>> openLink(std::vector<RelayEndpoint> list, Bytes grant,
                                                             std::shared_ptr<RelaySigner> device) {
    RelayClientLink::Options options;
    options.tunnel = quickTunnel();
    co_return co_await RelayClientLink::open(io.get_executor(), clock, std::move(list), std::move(grant),
                                             std::move(device), 3s, options);
  }

  // What opening a link threw, as text ("" when it opened).
  std::string openFailure(std::vector<RelayEndpoint> list, Bytes grant, std::shared_ptr<RelaySigner> device) {
    // Only RelayLinkError becomes text; any other exception still reaches the test.
    try {
      await(openLink(std::move(list), std::move(grant), std::move(device)));
    } catch (const RelayLinkError& error) {
      return error.what();
    }
    return "";
  }

  // One device key for each test, and the device every grant from `grantFor(*device)` names.
  ServiceWatch watch;
  std::shared_ptr<RelaySigner> device = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
};

TEST_F(RelayLoopbackTest, EnrolsOverHTTPSAndCachesTheAdmission) {
  startCoordinator();
  auto client = makeClient();
  enrol(client);
  // The fixture's `enrol` has already spent this invite, so using it a second time is refused.
  try {
    await(client->enroll("ABCDE-FGHJK"));  // an invite works once
    FAIL();
  } catch (const CoordinatorError& error) {
    EXPECT_STREQ(error.what(), "That invite is invalid, used or expired");
  }

  RelayAdmission first = await(client->admission(false));
  ASSERT_EQ(first.relays.size(), 1u);
  EXPECT_EQ(first.relays[0], (RelayCandidate{"sin", "127.0.0.1", relay->port()}));
  EXPECT_EQ(await(client->admission(false)), first);
  // tokenRequests counts the token requests that reached the coordinator. The second, unforced
  // call was answered from the cache.
  EXPECT_EQ(tokenRequests(), 1);  // the second came from the cache
  RelayAdmission fresh = await(client->admission(true));
  EXPECT_EQ(fresh.relays, first.relays);
  EXPECT_EQ(tokenRequests(), 2);

  // Failures keep their texts; the cache outlives them.
  admin("/admin/fail", R"({"status":429,"count":1})");
  try {
    await(client->admission(true));
    FAIL();
  } catch (const CoordinatorError& error) {
    EXPECT_STREQ(error.what(), "Too many tries. Wait a minute and try again");
  }
  // The rate-limited fetch leaves the cached admission and its expiry in place.
  EXPECT_TRUE(await(client->cachedExpiry()));
  admin("/admin/revoke", R"({"host_key":")" + AuthCrypto::base64URLEncode(hostSigner->publicKey()) + R"("})");
  try {
    // fetchAdmission goes to the coordinator directly, so after revocation it fails with revoked
    // rather than returning the cache.
    await(client->fetchAdmission(std::nullopt));
    FAIL();
  } catch (const CoordinatorError& error) {
    EXPECT_EQ(error.kind(), CoordinatorError::Case::revoked);
  }
}

TEST_F(RelayLoopbackTest, CertificateNotTrustedIsUnreachable) {
  startCoordinator();
  // A session built with an empty trust list does not accept the test coordinator's certificate.
  // The client reports that TLS failure as unreachable.
  auto untrusting = platform::makeHTTPSession(io.get_executor(), {});
  try {
    await(makeClient(untrusting)->enroll("ABCDEFGHJK"));
    FAIL();
  } catch (const CoordinatorError& error) {
    EXPECT_EQ(error.kind(), CoordinatorError::Case::unreachable);
  }
}

// The whole path: a QUIC listener on loopback, a service registered with the listener's port, and
// a device connecting through the relay while pinning the listener's certificate fingerprint. A
// ping and a pong then cross in both directions.
TEST_F(RelayLoopbackTest, DeviceReachesTheQUICListenerThroughTheRelay) {
  startCoordinator();
  auto listener = QUICHostListener::create(io, "Test Mac", UUID::random(), makeIdentity("Test Mac"), std::nullopt,
                                           false, QUICConfiguration(), clock);
  listener->start();
  std::uint16_t port = await(listener->waitUntilReady());
  auto service = startService(port);
  ASSERT_TRUE(eventually([&] { return isReady(service); })) << service->current().text();
  // The status shows the region of the relay in use, "sin", by its name.
  EXPECT_EQ(service->current().text(), "Ready \u00B7 Singapore");
  ASSERT_EQ(watch.relayReports(), 1u);
  EXPECT_EQ(watch.relays[0], relays());

  auto connection = await(connectThroughRelay(io, clock, relays(), grantFor(*device), device,
                                              ServerTrust::pinned(listener->certificateFingerprint())));
  auto accepted = listener->connections();
  auto host = await(accepted.next());
  ASSERT_TRUE(host && *host);
  Message ping = msg::Ping{42};
  connection->send(ping);
  auto received = await((*host)->messages().next());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, ping);
  Message pong = msg::Pong{42};
  (*host)->send(pong);
  auto answer = await(connection->messages().next());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, pong);

  // Keepalives flow while registered; the relay forgetting everything makes the host register again.
  ASSERT_TRUE(eventually([&] { return relay->framesOfType(RelayPacketType::keepalive) >= 2; }));
  std::size_t registrations = relay->framesOfType(RelayPacketType::registerRequest);
  // A restart drops every session on the relay. The service notices, sends a new registerRequest,
  // and ends with exactly one session again.
  relay->restart();
  ASSERT_TRUE(eventually([&] {
    return relay->framesOfType(RelayPacketType::registerRequest) > registrations && relay->sessionCount() == 1;
  }));
  EXPECT_TRUE(isReady(service));
  // A second device joins the new session.
  auto second = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  // A grant for a new key joins the host's new session, which shows the service is registered
  // again and not only reporting ready.
  auto link = await(openLink(relays(), grantFor(*second), second));
  EXPECT_NE(link->localPort(), 0);
  connection->close();
  service->stop();
  listener->stop();
}

TEST_F(RelayLoopbackTest, DeniedDeviceIsRefusedAndDenialReachesTheRunningService) {
  startCoordinator();
  // The device is denied from the start, and the relay must learn that key before the device's
  // join is refused with relay error 10.
  auto service = startService(std::uint16_t(9), {device->publicKey()});
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  ASSERT_TRUE(eventually([&] { return relay->deniedKeys().size() == 1; }));
  EXPECT_EQ(openFailure(relays(), grantFor(*device), device),
            "Couldn't reach the computer through the relay (relay error 10).");

  auto other = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  // This key joins while it is still allowed.
  auto link = await(openLink(relays(), grantFor(*other), other));
  // setDenied on the running service sends the new list to the relay. After that, a fresh join
  // with the other key is refused the same way.
  service->setDenied({device->publicKey(), other->publicKey()});
  ASSERT_TRUE(eventually([&] { return relay->deniedKeys().size() >= 2; }));
  EXPECT_EQ(openFailure(relays(), grantFor(*other), other),
            "Couldn't reach the computer through the relay (relay error 10).");
  service->stop();
}

TEST_F(RelayLoopbackTest, AnUnreachableFirstRelayGivesWayToTheNext) {
  std::uint16_t dead;
  {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    dead = probe.local_endpoint().port();
  }
  // The coordinator lists the dead "fra" relay first and the working "sin" relay second. The
  // service gives up on the first, registers on the second, and reports only the relay it used.
  startCoordinator(
      {"127.0.0.1:" + std::to_string(dead) + ":fra", "127.0.0.1:" + std::to_string(relay->port()) + ":sin"});
  auto service = startService(std::uint16_t(9));
  ASSERT_TRUE(eventually([&] { return isReady(service); })) << service->current().text();
  EXPECT_EQ(service->current().text(), "Ready \u00B7 Singapore");
  ASSERT_EQ(watch.relayReports(), 1u);
  EXPECT_EQ(watch.relays[0], relays());  // devices are told the relay in use
  service->stop();
}

TEST_F(RelayLoopbackTest, CoordinatorFailuresShowAndRevocationIsFatal) {
  startCoordinator();
  auto client = makeClient();
  enrol(client);
  // The coordinator answers its next two requests with 500 and body "oops". The service retries
  // until a fetch succeeds and it registers.
  admin("/admin/fail", R"({"status":500,"body":"oops","count":2})");
  auto service = RelayHostService::make(io.get_executor(), clock, client, hostSigner, std::nullopt, {}, quickService());
  watch.attach(service);
  // The status stream is taken before `start`, so it holds every status from the first onwards.
  auto statuses = service->statuses();
  service->start();
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  std::vector<std::string> texts;
  while (statuses.count() > 0) texts.push_back(await(statuses.next())->text());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "The relay answered 500."), texts.end());
  EXPECT_EQ(texts.front(), "Connecting\u2026");

  admin("/admin/revoke", R"({"host_key":")" + AuthCrypto::base64URLEncode(hostSigner->publicKey()) + R"("})");
  // The relay forgets the session and refuses the cached token: the session ends, and the
  // fresh admission it asks for is refused.
  relay->failNext(RelayPacketType::registerRequest, RelayErrorCode::badToken);
  relay->restart();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(watch.mutex);
        return !watch.fatal.empty();
      },
      20s));
  EXPECT_EQ(watch.fatal[0].kind(), CoordinatorError::Case::revoked);
  EXPECT_EQ(service->current().text(), "Remote access for this computer was removed");
  service->stop();
  // Stopping replaces the fatal text with the off status.
  EXPECT_EQ(service->current().text(), "Remote access off");
}

TEST_F(RelayLoopbackTest, SilentRelayIsAbandonedAfterEightRequests) {
  // The relay receives frames but never answers, so each challengeRequest times out.
  relay->setSilent(true);
  auto tunnel = RelayTunnel::make(io.get_executor(), clock, RelayRole::client, relays().front(), device, quickTunnel(),
                                  [grant = grantFor(*device)](bool) -> asio::awaitable<Bytes> { co_return grant; });
  auto events = tunnel->events();
  tunnel->start();
  auto event = await(events.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, RelayTunnelEvent::unavailable("no reply from relay"));
  // Exactly eight challenge requests go out before the tunnel reports the relay unavailable with
  // "no reply from relay".
  EXPECT_EQ(relay->framesOfType(RelayPacketType::challengeRequest), 8u);
  tunnel->stop();
}

TEST_F(RelayLoopbackTest, BadCookiesAreRetriedThreeTimes) {
  startCoordinator();
  auto service = startService(std::uint16_t(9));
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  // Three joins are refused with badCookie. The link opens anyway, and the relay counts four joins
  // in all.
  relay->failNext(RelayPacketType::join, RelayErrorCode::badCookie, 3);
  auto link = await(openLink(relays(), grantFor(*device), device));  // the fourth join gets in
  EXPECT_EQ(relay->framesOfType(RelayPacketType::join), 4u);
  // Four refusals in a row are more than the link retries: the error reaches the caller as relay
  // error 8.
  relay->failNext(RelayPacketType::join, RelayErrorCode::badCookie, 4);
  auto other = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  EXPECT_EQ(openFailure(relays(), grantFor(*other), other),
            "Couldn't reach the computer through the relay (relay error 8).");
  service->stop();
}

// Path changes come from the test: a satisfied path after the first makes a client rebind and
// a host register again.
struct FakePaths {
  std::mutex mutex;
  std::vector<std::pair<Strand, std::function<void(const platform::NetworkPath&)>>> watchers;

  // Records each registration with its strand and handler. It also posts an empty, unsatisfied
  // path to that handler on its own strand, so each tunnel first sees a baseline. The cancel
  // function it returns does nothing, so the handlers stay recorded for `change`.
  RelayTunnel::PathWatcher watcher() {
    return [this](const Strand& strand, std::function<void(const platform::NetworkPath&)> handler) {
      std::lock_guard lock(mutex);
      watchers.emplace_back(strand, handler);
      asio::post(strand, [handler] { handler(platform::NetworkPath{}); });
      return std::function<void()>([] {});
    };
  }
  void change() {
    platform::NetworkPath path;
    path.satisfied = true;
    path.availableInterfaces.push_back({"eth1", platform::NetworkInterfaceType::wiredEthernet, 3});
    std::lock_guard lock(mutex);
    // A satisfied path with one wired interface, "eth1", is posted to every recorded watcher on
    // its own strand, each closure holding its own copy of the path.
    for (auto& [strand, handler] : watchers) asio::post(strand, [handler, path] { handler(path); });
  }
};

// The host service's tunnel and the device link's tunnel both watch the same FakePaths. One change
// must make the device rebind and the host send a new registerRequest, while the device link stays
// established.
TEST_F(RelayLoopbackTest, PathChangeRebindsTheDeviceAndReregistersTheHost) {
  startCoordinator();
  FakePaths paths;
  auto options = quickService();
  options.tunnel.pathWatcher = paths.watcher();
  auto client = makeClient();
  enrol(client);
  auto service = RelayHostService::make(io.get_executor(), clock, client, hostSigner, std::uint16_t(9), {}, options);
  service->start();
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  RelayClientLink::Options linkOptions;
  linkOptions.tunnel = quickTunnel();
  linkOptions.tunnel.pathWatcher = paths.watcher();
  auto link =
      await(RelayClientLink::open(io.get_executor(), clock, relays(), grantFor(*device), device, 3s, linkOptions));
  std::size_t registrations = relay->framesOfType(RelayPacketType::registerRequest);
  paths.change();
  ASSERT_TRUE(eventually([&] { return relay->framesOfType(RelayPacketType::rebind) >= 1; }));
  ASSERT_TRUE(eventually([&] { return relay->framesOfType(RelayPacketType::registerRequest) > registrations; }));
  EXPECT_TRUE(link->tunnel()->established());
  service->stop();
}

// Datagrams cross the relay both ways in order and unchanged, and follow a change of the
// listener's port at once: nothing more reaches the old port, and the new one's answers get back.
TEST_F(RelayLoopbackTest, DatagramsFollowTheListenersPortThroughTheRelay) {
  startCoordinator();
  // Two sockets take the place of the host's listener, one before and one after the port change.
  // `app` takes the place of the application on the device side.
  asio::ip::udp::socket oldListener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket newListener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket app(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Non-blocking, so `take` can drain each socket until it would block and then poll again.
  for (auto* socket : {&oldListener, &newListener, &app}) socket->non_blocking(true);
  auto service = startService(oldListener.local_endpoint().port());
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  auto link = await(openLink(relays(), grantFor(*device), device));
  // The device link's local port: whatever `app` sends there crosses the relay towards the host's
  // listener port.
  const asio::ip::udp::endpoint linkEnd(asio::ip::address_v4::loopback(), link->localPort());

  // Everything waiting on `socket` within a moment, with where the last one came from.
  asio::ip::udp::endpoint lastSender;
  // Polls the socket until `expected` datagrams have arrived or `limit` has passed, and returns
  // whatever arrived. An empty result therefore means nothing came within the limit. `lastSender`
  // ends as the address the last datagram came from, which is the host-side flow talking to that
  // listener.
  auto take = [&](asio::ip::udp::socket& socket, std::size_t expected, std::chrono::milliseconds limit = 5s) {
    std::vector<Bytes> got;
    eventually(
        [&] {
          std::array<std::uint8_t, 2048> buffer{};
          asio::error_code error;
          for (;;) {
            std::size_t size = socket.receive_from(asio::buffer(buffer), lastSender, 0, error);
            if (error) break;
            got.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(size));
          }
          return got.size() >= expected;
        },
        limit);
    return got;
  };
  // A fixed pattern, byte i = tag + 7i modulo 256, so a datagram that is altered, cut or swapped
  // with another no longer compares equal.
  auto datagram = [](std::uint8_t tag, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i * 7);
    return bytes;
  };

  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 20; ++i) {
    // For i = 1 the size is 60 + 150 = 210; for i = 19 it is 60×19 + 150 = 1290.
    sent.push_back(datagram(i, i == 0 ? 0 : 60 * i + 150));  // up to 1,290 bytes, and an empty one
    app.send_to(asio::buffer(sent.back()), linkEnd);
  }
  EXPECT_EQ(take(oldListener, sent.size()), sent);
  // Answers sent to this address travel back through the relay to `app`, until the port change
  // closes this flow.
  const auto flowToOld = lastSender;
  oldListener.send_to(asio::buffer(datagram(99, 1350)), flowToOld);
  EXPECT_EQ(take(app, 1), std::vector<Bytes>{datagram(99, 1350)});

  // The running service is told the new port. The next datagram from `app` must go to the new
  // listener, and the old one must get nothing within 300 ms.
  service->setListenerPort(newListener.local_endpoint().port());
  app.send_to(asio::buffer(datagram(7, 500)), linkEnd);
  EXPECT_EQ(take(newListener, 1), std::vector<Bytes>{datagram(7, 500)});
  EXPECT_TRUE(take(oldListener, 1, 300ms).empty()) << "the old port still gets datagrams";
  newListener.send_to(asio::buffer(datagram(8, 700)), lastSender);
  EXPECT_EQ(take(app, 1), std::vector<Bytes>{datagram(8, 700)});
  // The flow towards the old port is closed: its answers go nowhere.
  oldListener.send_to(asio::buffer(datagram(9, 10)), flowToOld);
  EXPECT_TRUE(take(app, 1, 300ms).empty());
  link->close();
  service->stop();
}

// With maxFlows at 1, the first link's traffic opens the only flow and the second link's datagrams
// are dropped. Tag 3 is sent after the three tag-2 datagrams, so once tag 3 has arrived the tag-2
// datagrams have had their chance to arrive too.
TEST_F(RelayLoopbackTest, PeersBeyondTheFlowLimitAreDropped) {
  startCoordinator();
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.non_blocking(true);
  auto options = quickService();
  options.maxFlows = 1;
  auto service = startService(listener.local_endpoint().port(), {}, options);
  ASSERT_TRUE(eventually([&] { return isReady(service); }));
  auto second = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  auto first = await(openLink(relays(), grantFor(*device), device));
  auto other = await(openLink(relays(), grantFor(*second), second));

  asio::ip::udp::socket app(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto sendThrough = [&](const std::shared_ptr<RelayClientLink>& link, std::uint8_t tag) {
    app.send_to(asio::buffer(Bytes(32, tag)),
                asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), link->localPort()));
  };
  std::set<std::uint8_t> tags;
  // Drains the listener without blocking and records the first byte of each non-empty datagram,
  // which is its tag.
  auto received = [&] {
    std::array<std::uint8_t, 64> buffer{};
    asio::error_code error;
    asio::ip::udp::endpoint from;
    for (;;) {
      std::size_t size = listener.receive_from(asio::buffer(buffer), from, 0, error);
      if (error) break;
      if (size > 0) tags.insert(buffer[0]);
    }
  };
  sendThrough(first, 1);
  ASSERT_TRUE(eventually([&] {
    received();
    return tags.count(1) == 1;
  }));
  for (int i = 0; i < 3; ++i) sendThrough(other, 2);
  sendThrough(first, 3);
  ASSERT_TRUE(eventually([&] {
    received();
    return tags.count(3) == 1;
  }));
  received();
  EXPECT_EQ(tags.count(2), 0u) << "a peer beyond the limit got a flow";
  first->close();
  other->close();
  service->stop();
}

// A flow given a listener port passes on datagrams only from that port's socket. Its receive
// buffer holds 2048 bytes: the 3000-byte datagram is dropped whole and counted, while the empty
// one and the 2048-byte one pass. The second handler runs at the end of each read batch.
TEST(LoopbackUDPTest, HostFlowPassesOnlyTheListenersWholeDatagrams) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto flow = LoopbackUDP::make(io.get_executor(), listener.local_endpoint().port());
  std::mutex mutex;
  std::vector<Bytes> received;
  std::size_t receivedAtBatchEnd = 0;
  flow->start(
      [&](ByteView datagram) {
        std::lock_guard lock(mutex);
        received.emplace_back(datagram.begin(), datagram.end());
      },
      [&] {
        std::lock_guard lock(mutex);
        receivedAtBatchEnd = received.size();
      });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), flow->port());
  stranger.send_to(asio::buffer(Bytes{6, 6, 6}), to);  // not the listener: never passed on
  listener.send_to(asio::buffer(Bytes(3000, 1)), to);  // larger than the buffer: dropped whole
  listener.send_to(asio::buffer(Bytes{}), to);         // empty: passed on as empty
  listener.send_to(asio::buffer(Bytes(2048, 2)), to);  // exactly the buffer
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // The pause gives any datagram that should have been dropped time to show up before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].empty());
    EXPECT_EQ(received[1], Bytes(2048, 2));
  }
  EXPECT_EQ(flow->oversizedDropped(), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(receivedAtBatchEnd, 2u) << "the last read's batch end did not follow its datagrams";
  }

  // Sends go to the listener before anything was received from it; none after close.
  flow->send(Bytes{7});
  std::array<std::uint8_t, 16> buffer{};
  // A blocking receive: the listener gets the one byte even though nothing has come from it yet.
  EXPECT_EQ(listener.receive(asio::buffer(buffer)), 1u);
  flow->close();
  // A second close is allowed. Sending after close puts nothing on the wire, which the would_block
  // below confirms.
  flow->close();
  flow->send(Bytes{8});
  listener.non_blocking(true);
  std::this_thread::sleep_for(50ms);
  asio::error_code error;
  listener.receive(asio::buffer(buffer), 0, error);
  EXPECT_EQ(error, asio::error::would_block);
  // The work guard is dropped and the context stopped before the thread is joined, so `run`
  // returns. The sockets are destroyed after the join.
  work.reset();
  io.stop();
  thread.join();
}

// A flow without a listener port has no fixed remote. A send before any datagram has arrived is
// dropped, and afterwards replies go only to the most recent sender, `second`, and not to `first`.
TEST(LoopbackUDPTest, DeviceFlowAnswersTheLatestSender) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  auto flow = LoopbackUDP::make(io.get_executor(), std::nullopt);
  std::atomic<int> received{0};
  flow->start([&](ByteView) { ++received; });
  flow->send(Bytes{1});  // no remote yet: dropped
  asio::ip::udp::socket first(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket second(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), flow->port());
  first.send_to(asio::buffer(Bytes{1}), to);
  second.send_to(asio::buffer(Bytes{2}), to);
  ASSERT_TRUE(eventually([&] { return received == 2; }));
  flow->send(Bytes{3});
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(second.receive(asio::buffer(buffer)), 1u);
  EXPECT_EQ(buffer[0], 3);
  first.non_blocking(true);
  asio::error_code error;
  first.receive(asio::buffer(buffer), 0, error);
  EXPECT_EQ(error, asio::error::would_block);
  flow->close();
  work.reset();
  io.stop();
  thread.join();
}

// On the flow's strand gathered datagrams wait for the flush, then go out in order; gathered
// from elsewhere, each goes out as a send would.
TEST(LoopbackUDPTest, GatheredDatagramsWaitForTheFlush) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.non_blocking(true);
  // The flow runs on this strand. Gathering from code already on the strand waits for `flush`,
  // which the zero bytes waiting before the flush show.
  Strand strand = makeStrand(io.get_executor());
  auto flow = LoopbackUDP::make(strand, listener.local_endpoint().port());
  flow->start([](ByteView) {});
  auto waiting = [&] {
    asio::error_code error;
    return listener.available(error);
  };
  std::promise<std::size_t> beforeFlush;
  asio::post(strand, [&] {
    flow->gather(Bytes{1});
    flow->gather(Bytes{2, 2});
    beforeFlush.set_value(waiting());
    flow->flush();
  });
  // Blocks until the posted work has run on the strand.
  EXPECT_EQ(beforeFlush.get_future().get(), 0u);
  // Called from the test thread rather than the strand, so it goes out without a flush and arrives
  // third, after the two flushed datagrams.
  flow->gather(Bytes{3, 3, 3});  // not on the strand
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(eventually([&] {
    std::array<std::uint8_t, 16> buffer{};
    asio::error_code error;
    std::size_t size = listener.receive(asio::buffer(buffer), 0, error);
    if (!error) sizes.push_back(size);
    return sizes.size() == 3;
  }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3}));
  flow->close();
  work.reset();
  io.stop();
  thread.join();
}

// Datagrams gathered for one send arrive as the datagrams they were, in order, also where runs of
// one size to one receiver go out as one segmented message; a datagram larger than a slot is
// reported, not cut.
TEST(DatagramBatchTest, GatheredDatagramsArriveWholeAndInOrder) {
  asio::io_context io;
  auto open = [&] {
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.non_blocking(true);
    socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    return socket;
  };
  // Receive buffers of 1 MiB hold all the batches until they are read. `joined` is the receiver
  // that may take a run of datagrams as one read.
  auto sender = open(), b = open(), c = open(), joined = open();
  platform::enableReceiveCoalescing(joined);  // runs may come as one read, split again here
  const auto toB = b.local_endpoint(), toC = c.local_endpoint(), toJoined = joined.local_endpoint();
  auto datagram = [](std::uint8_t tag, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag * 31 + i);
    return bytes;
  };
  std::vector<Bytes> forB, forC;
  // 2048 is the slot size that the 2049-byte add below exceeds.
  platform::DatagramSender batch(64, 2048);
  auto add = [&](std::vector<Bytes>& list, const asio::ip::udp::endpoint& to, Bytes bytes) {
    // Each datagram is added as a 9-byte head and the rest, and it must arrive as the one datagram
    // of 9 + rest bytes.
    ASSERT_TRUE(batch.add(ByteView(bytes).first(9), ByteView(bytes).subspan(9), &to));
    list.push_back(std::move(bytes));
  };
  std::uint8_t tag = 0;
  for (int i = 0; i < 50; ++i) add(forB, toB, datagram(++tag, 1359));  // more than one run holds
  add(forB, toB, datagram(++tag, 700));                                // a shorter last
  for (int i = 0; i < 5; ++i) add(forC, toC, datagram(++tag, 1359));
  add(forB, toB, datagram(++tag, 1400));  // longer than the run before
  add(forB, toB, datagram(++tag, 1400));
  add(forC, toC, datagram(++tag, 2048));
  // The add fails and the oversized datagram is not gathered, so it never goes out.
  EXPECT_FALSE(batch.add(Bytes(2049, 1), {}, &toB)) << "larger than a slot";
  batch.flush(sender);
  EXPECT_TRUE(batch.empty());
  // The same datagrams as for `b`, sent to `joined`, followed by a 1500-byte one. `joined` reads
  // into 1450-byte slots, so that last datagram is truncated while the rest, at most 1400 bytes,
  // arrive whole.
  for (const auto& bytes : forB) ASSERT_TRUE(batch.add({}, bytes, &toJoined));
  ASSERT_TRUE(batch.add({}, datagram(99, 1500), &toJoined));  // larger than the receiver takes
  batch.flush(sender);

  // Reads until `receive` returns zero. Truncated datagrams are counted and not kept, so comparing
  // the kept ones shows which arrived whole.
  auto receiveAll = [](asio::ip::udp::socket& socket, std::size_t slot, bool coalesce = false) {
    platform::DatagramReceiver receiver(coalesce ? 4 : 16, slot, coalesce);
    std::vector<Bytes> got;
    std::size_t truncated = 0;
    asio::error_code error;
    while (std::size_t count = receiver.receive(socket, error)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (receiver.datagram(i).truncated) {
          ++truncated;
        } else {
          got.emplace_back(receiver.bytes(i).begin(), receiver.bytes(i).end());
        }
      }
    }
    EXPECT_FALSE(error);
    return std::pair(got, truncated);
  };
  EXPECT_EQ(receiveAll(b, 2048).first, forB);
  // With 2000-byte slots the final 2048-byte datagram for `c` is truncated, while its five
  // 1359-byte ones arrive whole.
  auto [gotC, truncatedC] = receiveAll(c, 2000);
  EXPECT_EQ(gotC, std::vector<Bytes>(forC.begin(), forC.end() - 1));
  EXPECT_EQ(truncatedC, 1u);
  auto [gotJoined, truncatedJoined] = receiveAll(joined, 1450, true);
  EXPECT_EQ(gotJoined, forB);
  EXPECT_EQ(truncatedJoined, 1u);

  // A burst of the QUIC stack's (54 packets of 1,200 bytes) with a relay header on each goes
  // as one message: the receiver reads it whole in one.
  std::vector<Bytes> burst;
  for (int i = 0; i < 54; ++i) {
    // Each datagram is 1209 bytes, 9 + 1200, making 54 × 1209 = 65,286 bytes in the one message.
    burst.push_back(datagram(++tag, 1209));
    ASSERT_TRUE(batch.add(ByteView(burst.back()).first(9), ByteView(burst.back()).subspan(9), &toJoined));
  }
  batch.flush(sender);
  platform::DatagramReceiver oneMessage(1, 2048, true);
  asio::error_code error;
  // A receiver with a single entry takes all 54 datagrams in one `receive`, split back at their
  // boundaries.
  ASSERT_EQ(oneMessage.receive(joined, error), burst.size()) << error.message();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(oneMessage.bytes(i), burst[i])) << "datagram " << i;
  }
}

// A segmented send that the kernel refuses goes out again one datagram at a time: every
// datagram arrives whole and in order, and so do those of the sender's later batches. The
// kernel refuses on a socket without checksums, and on a route whose MTU is smaller than a
// segment with its headers (there it fragments single datagrams instead).
TEST(DatagramBatchTest, DatagramsOfARefusedSegmentedSendGoOutOneAtATime) {
  struct Case {
    const char* refusal;
    // Non-zero runs the case inside a loopback namespace with this MTU.
    int loopbackMTU;  // 0: this machine's loopback
    bool noChecksums;
  };
  // Each case runs on a thread of its own, joined before the next case, so the namespace entry is
  // made there. A non-empty `skipped` means the namespace was not available; the skip is then
  // taken on the test thread after the join.
  for (const Case& c : {Case{"no checksums", 0, true}, Case{"segments above the MTU", 1380, false}}) {
    SCOPED_TRACE(c.refusal);
    std::string skipped;
    std::thread([&] {
      if (c.loopbackMTU) {
        skipped = testing::enterLoopbackNamespace(c.loopbackMTU);
        if (!skipped.empty()) return;
      }
      asio::io_context io;
      asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      receiver.non_blocking(true);
      // Large enough for all 82 datagrams, which are only read after both batches have been
      // flushed.
      receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
      if (c.noChecksums) {
        int on = 1;
        // Turns off UDP checksums on the sender's socket, which makes the kernel refuse a
        // segmented send.
        ASSERT_EQ(setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
      }
      const auto to = receiver.local_endpoint();
      platform::DatagramSender batch(64, 2048);
      std::vector<Bytes> sent;
      std::uint8_t tag = 0;
      // Two rounds: the second batch must also arrive whole and in order after the first batch's
      // segmented send was refused.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 41; ++i) {
          // Forty datagrams of 1359 bytes and one of 700, each filled with its own tag, giving 41
          // per round and 82 in all.
          Bytes bytes(i == 40 ? 700 : 1359, ++tag);  // a run, then a shorter last
          ASSERT_TRUE(batch.add(ByteView(bytes).first(9), ByteView(bytes).subspan(9), &to));
          sent.push_back(std::move(bytes));
        }
        batch.flush(sender);
      }
      platform::DatagramReceiver reader(16, 2048);
      std::vector<Bytes> got;
      asio::error_code error;
      while (std::size_t count = reader.receive(receiver, error)) {
        for (std::size_t i = 0; i < count; ++i) got.emplace_back(reader.bytes(i).begin(), reader.bytes(i).end());
      }
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(got.size(), sent.size());
      // Whole-vector equality catches a datagram that is missing, altered or out of order.
      EXPECT_TRUE(got == sent) << "a datagram arrived changed or out of order";
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }
}

}  // namespace
}  // namespace brindlet
