/*
 * Checks how a QUICConfiguration turns into QUIC parameters for the device side (no identity, a
 * FingerprintBox that checks the server) and for the host side (an identity, no check). It also
 * checks how a FingerprintBox records the leaf certificate's fingerprint and judges a pin, and how
 * QUICError values compare.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kit/transport/QUICConfiguration.h"
#include "kit/transport/QUICError.h"
#include "platform/quic/TestCertificate.h"

namespace brindlet {
namespace {

using namespace std::chrono_literals;

TEST(QUICConfigurationTest, ParametersCarryTheAgreedValues) {
  asio::io_context io;
  QUICConfiguration configuration;
  // An idle time-out of 30900 ms is expected to come out as 30000 below, so the parameters do not
  // carry the configured value unchanged.
  configuration.idleTimeout = 30900ms;
  auto device = makeQUICParameters(std::nullopt, std::make_shared<FingerprintBox>(ServerTrust::unpinned()),
                                   configuration, io.get_executor());
  EXPECT_EQ(device.applicationProtocols, std::vector<std::string>{"nolu/1"});
  EXPECT_EQ(device.idleTimeoutMilliseconds, 30000u);
  EXPECT_EQ(device.initialMaxData, 16'777'216u);
  EXPECT_EQ(device.initialMaxStreamDataBidiLocal, 4'194'304u);
  EXPECT_EQ(device.initialMaxStreamDataBidiRemote, 4'194'304u);
  EXPECT_EQ(device.initialMaxStreamsBidi, 8u);
  // The payload size stays unset until the configuration sets one, which the host case does with
  // 1350.
  EXPECT_FALSE(device.maxUDPPayloadSize);
  EXPECT_FALSE(device.localIdentity);
  // On the device side the FingerprintBox gives a verifier and an executor for it. The host side
  // passes nullptr and gets no verifier.
  EXPECT_TRUE(device.verify);
  EXPECT_TRUE(device.verifyExecutor);

  configuration.maxUDPPayloadSize = 1350;
  auto identity = testing::makeTestIdentity();
  auto host = makeQUICParameters(identity, nullptr, configuration, io.get_executor());
  EXPECT_EQ(host.maxUDPPayloadSize, std::optional<std::uint64_t>(1350));
  ASSERT_TRUE(host.localIdentity);
  EXPECT_EQ(host.localIdentity->certificateDER, identity.certificateDER);
  EXPECT_FALSE(host.verify);
}

TEST(QUICConfigurationTest, FingerprintBoxRecordsTheLeafAndChecksThePin) {
  const Bytes leaf{1, 2, 3}, other{4, 5, 6};
  const Bytes leafPrint = certificateFingerprint(leaf);
  // Each row gives a trust, the chain presented, the expected verdict, whether a pin mismatch is
  // flagged, and what fingerprint is recorded. Only the first certificate is fingerprinted. A
  // wrong pin is rejected but still recorded, and an empty chain is rejected, flags nothing and
  // records nothing.
  struct Case {
    ServerTrust trust;
    std::vector<Bytes> chain;
    bool accepted;
    bool mismatch;
    std::optional<Bytes> recorded;
  };
  const Case cases[] = {
      {ServerTrust::unpinned(), {leaf, other}, true, false, leafPrint},
      {ServerTrust::pinned(leafPrint), {leaf}, true, false, leafPrint},
      {ServerTrust::pinned(certificateFingerprint(other)), {leaf}, false, true, leafPrint},
      {ServerTrust::unpinned(), {}, false, false, std::nullopt},
      {ServerTrust::pinned(leafPrint), {}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    FingerprintBox box(c.trust);
    std::optional<bool> verdict;
    // The verdict is read right after verify() returns, so the callback must run before verify()
    // returns.
    box.verify(platform::QUICPeerTrust{c.chain}, [&](bool accept) { verdict = accept; });
    EXPECT_EQ(verdict, std::optional<bool>(c.accepted));
    EXPECT_EQ(box.mismatch(), c.mismatch);
    EXPECT_EQ(box.value(), c.recorded);
  }
}

TEST(QUICConfigurationTest, ErrorsCompareByCaseAndReason) {
  // pinMismatch carries a fixed text, while failed() carries its reason. Equality compares both
  // the case and the reason, so failed("") still differs from pinMismatch.
  EXPECT_EQ(QUICError::pinMismatch().text(), "This computer\u2019s identity changed. Re-pair?");
  EXPECT_EQ(QUICError::failed("handshake timed out").text(), "handshake timed out");
  EXPECT_EQ(QUICError::failed("a"), QUICError::failed("a"));
  EXPECT_FALSE(QUICError::failed("a") == QUICError::failed("b"));
  EXPECT_FALSE(QUICError::failed("") == QUICError::pinMismatch());
  EXPECT_EQ(QUICError::pinMismatch(), QUICError::pinMismatch());
}

}  // namespace
}  // namespace brindlet
