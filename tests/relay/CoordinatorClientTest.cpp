/*
 * Checks CoordinatorClient against a scripted FakeHTTPSession and a TestLoop whose manual clock
 * gives the wall time the client reads. The fixture builds every client over one P-256 signer and
 * one fake session, so every client in a test records its requests in the same place. `run` drives
 * an awaitable to its end on the loop and hands back its value or rethrows. `runFailing` turns an
 * expected CoordinatorError into a value the test can inspect. The tests cover checks on the base
 * address, the signed token and enrolment requests, how failures map to kinds and texts, the
 * admission cache and its refresh margin, clamping of times, the limit on relays and the host-name
 * rule.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/pairing/AuthCrypto.h"
#include "kit/relay/CoordinatorClient.h"
#include "kit/relay/RelayHostName.h"
#include "kit/relay/RelaySigner.h"
#include "kit/relay/RelayWire.h"
#include "relay/FakeHTTPSession.h"
#include "support/TestLoop.h"

namespace brindlet {
namespace {

using testing::FakeHTTPSession;
using namespace std::chrono_literals;

// Each test gets a fresh loop, a freshly generated signing key and an empty fake session, so
// nothing cached or recorded carries over between tests.
class CoordinatorClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<CoordinatorClient> make(std::string_view url = "https://coordinator.test/base") {
    return CoordinatorClient::make(loop.io.get_executor(), url, signer, http, loop.clock);
  }

  // Runs `op` to its end on the loop and gives its result or rethrows its exception.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // The spawned task writes into the three locals above, so they must outlive the wait below.
    Task task = Task::spawn(loop.strand(), capture(std::move(op), result, failure, done));
    EXPECT_TRUE(loop.runUntil([&] { return done; }));
    // `result` stays empty when `op` threw, so the failure is rethrown before `*result` is read.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // Catches everything so no exception escapes the spawned coroutine, and sets `done` on both
  // paths so `runUntil` stops whether `op` succeeded or failed.
  template <class T>
  static asio::awaitable<void> capture(asio::awaitable<T> op, std::optional<T>& result, std::exception_ptr& failure,
                                       bool& done) {
    try {
      result.emplace(co_await std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  }

  // Only CoordinatorError is caught; any other exception passes through to the test. When `op`
  // succeeds, a failure is recorded and a badResponse error is returned, so the caller still has
  // something to compare.
  CoordinatorError runFailing(asio::awaitable<RelayAdmission> op) {
    try {
      run(std::move(op));
    } catch (const CoordinatorError& error) {
      return error;
    }
    ADD_FAILURE() << "no CoordinatorError";
    return CoordinatorError(CoordinatorError::Case::badResponse);
  }

  static std::string tokenReply(std::int64_t expiresAt, std::string token = "AQID", int port = 4000) {
    return R"({"token":")" + token + R"(","relays":[{"region":"sin","host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(},{"region":"fra","host":"relay2","port":5}],"expires_at":)" +
           std::to_string(expiresAt) + "}";
  }

  // Whole seconds since the epoch on the same manual clock the client reads. Because that clock
  // only moves when a test advances it, the `ts` sent and the expiry compare exactly with this
  // value.
  std::int64_t nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(loop.clock->wallNow().time_since_epoch()).count();
  }

  testing::TestLoop loop;
  std::shared_ptr<P256RelaySigner> signer = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  std::shared_ptr<FakeHTTPSession> http = std::make_shared<FakeHTTPSession>();
};

TEST_F(CoordinatorClientTest, BaseAddressesNeedHTTPSOrLoopback) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"  https://coordinator.test/api \n", true},
      {"HTTPS://coordinator.test", true},
      {"https://user@coordinator.test:8443/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080/", true},
      {"http://[::1]:8080", true},
      {"http://coordinator.test", false},  // invites, proofs and tokens would travel in clear
      {"http://10.0.0.1", false},
      {"ftp://coordinator.test", false},
      {"https://", false},
      {"https:///path", false},
      {"coordinator.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    bool accepted = true;
    try {
      make(c.text);
    } catch (const CoordinatorError& error) {
      EXPECT_EQ(error.kind(), CoordinatorError::Case::badBaseURL);
      EXPECT_STREQ(error.what(), "The relay address is not valid.");
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
  // The stored base is the trimmed text, with the surrounding spaces and the newline gone.
  EXPECT_EQ(make(" https://c.test/a\n")->baseURL(), "https://c.test/a");
}

// With no region asked for, exactly one POST is made with a 10 s timeout and the single JSON
// header. The body carries role "host", the current `ts`, the base64url public key, and a proof
// that verifies as the signer's signature over coordinatorMessage(ts, key).
TEST_F(CoordinatorClientTest, TokenRequestIsSignedAndPostedToV1Token) {
  http->script({200, tokenReply(nowSeconds() + 3600)});
  auto client = make();
  RelayAdmission admission = run(client->fetchAdmission(std::nullopt));
  EXPECT_EQ(admission.token, (Bytes{1, 2, 3}));
  ASSERT_EQ(admission.relays.size(), 2u);
  EXPECT_EQ(admission.relays[0], (RelayCandidate{"sin", "127.0.0.1", 4000}));
  EXPECT_EQ(admission.relays[1], (RelayCandidate{"fra", "relay2", 5}));

  auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.url, "https://coordinator.test/base/v1/token");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout, 10s);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  auto body = nlohmann::json::parse(request.body.begin(), request.body.end());
  EXPECT_EQ(body["role"], "host");
  EXPECT_FALSE(body.contains("region"));
  // No time passes on the manual clock during the request, so `ts` equals the test's own reading.
  EXPECT_EQ(body["ts"].get<std::uint64_t>(), static_cast<std::uint64_t>(nowSeconds()));
  EXPECT_EQ(AuthCrypto::base64URLDecode(body["host_key"].get<std::string>()), signer->publicKey());
  auto proof = AuthCrypto::base64URLDecode(body["host_proof"].get<std::string>());
  ASSERT_TRUE(proof);
  EXPECT_TRUE(
      verifyP256Signature(*proof, RelayWire::coordinatorMessage(body["ts"], signer->publicKey()), signer->publicKey()));
}

// The invite " abcde-fghjk " is trimmed, upper-cased and stripped of its dash, giving "ABCDEFGHJK"
// both in the body and inside the signed enrolMessage. The reply's extra field is ignored, and
// "account" is what enroll returns. A base ending in "/" still gives a single slash before
// "v1/enroll".
TEST_F(CoordinatorClientTest, EnrolmentSendsTheNormalisedCodeUnderItsProof) {
  http->script({200, R"({"account":"Family","extra":1})"});
  auto client = make("https://coordinator.test/");
  EXPECT_EQ(run(client->enroll(" abcde-fghjk ")), "Family");
  auto request = http->requests().at(0);
  EXPECT_EQ(request.url, "https://coordinator.test/v1/enroll");
  auto body = nlohmann::json::parse(request.body.begin(), request.body.end());
  EXPECT_EQ(body["invite"], "ABCDEFGHJK");
  EXPECT_FALSE(body.contains("role"));
  auto proof = AuthCrypto::base64URLDecode(body["host_proof"].get<std::string>());
  EXPECT_TRUE(verifyP256Signature(*proof, RelayWire::enrollMessage(body["ts"], signer->publicKey(), "ABCDEFGHJK"),
                                  signer->publicKey()));
}

// The invite is checked before anything is sent: five characters are refused, and the fake session
// records no request at all.
TEST_F(CoordinatorClientTest, MalformedInviteSendsNothing) {
  auto client = make();
  try {
    run(client->enroll("ABCDE"));
    FAIL();
  } catch (const CoordinatorError& error) {
    EXPECT_EQ(error.kind(), CoordinatorError::Case::malformedInvite);
    EXPECT_STREQ(error.what(), "That invite is not valid. It has 10 letters and digits.");
  }
  EXPECT_TRUE(http->requests().empty());
}

// A 429 is rateLimited whatever the body. A 403 is badProof only with "bad_proof", and an empty
// 403 is a plain http error. A 401 maps invalid_invite, not_enrolled and revoked to their own
// kinds, and any other error name appears in the text ("answered 401: nope."). The reply whose
// third field is set maps to unreachable. A 200 with missing fields, an empty token and relay
// list, a port of 70000, the one-character token "A" or a string expires_at gives badResponse.
TEST_F(CoordinatorClientTest, FailuresMapToTheirTexts) {
  struct Case {
    FakeHTTPSession::Reply reply;
    CoordinatorError::Case kind;
    std::string text;
  };
  const Case cases[] = {
      {{429, "whatever"}, CoordinatorError::Case::rateLimited, "Too many tries. Wait a minute and try again"},
      {{429, R"({"error":"revoked"})"},
       CoordinatorError::Case::rateLimited,
       "Too many tries. Wait a minute and try again"},
      {{403, R"({"error":"bad_proof"})"},
       CoordinatorError::Case::badProof,
       "The relay rejected this computer's proof (is the clock right?)"},
      {{403, ""}, CoordinatorError::Case::http, "The relay answered 403."},
      {{401, R"({"error":"invalid_invite"})"},
       CoordinatorError::Case::invalidInvite,
       "That invite is invalid, used or expired"},
      {{401, R"({"error":"not_enrolled"})"},
       CoordinatorError::Case::notEnrolled,
       "Remote access for this computer was removed"},
      {{401, R"({"error":"revoked"})"}, CoordinatorError::Case::revoked, "Remote access for this computer was removed"},
      {{401, R"({"error":"nope"})"}, CoordinatorError::Case::http, "The relay answered 401: nope."},
      {{500, "<html>"}, CoordinatorError::Case::http, "The relay answered 500."},
      {{0, "", true}, CoordinatorError::Case::unreachable, "Can't reach the relay"},
      {{200, "{}"}, CoordinatorError::Case::badResponse, "The relay sent an unexpected response."},
      {{200, R"({"token":"","relays":[],"expires_at":5})"},
       CoordinatorError::Case::badResponse,
       "The relay sent an unexpected response."},
      {{200, tokenReply(5, "AQID", 70000)},
       CoordinatorError::Case::badResponse,
       "The relay sent an unexpected response."},
      {{200, tokenReply(5, "A")}, CoordinatorError::Case::badResponse, "The relay sent an unexpected response."},
      {{200, R"({"token":"AQID","relays":[],"expires_at":"5"})"},
       CoordinatorError::Case::badResponse,
       "The relay sent an unexpected response."},
  };
  // The same client serves every case, and each case scripts the reply for the next fetch.
  auto client = make();
  for (const auto& c : cases) {
    http->script(c.reply);
    CoordinatorError error = runFailing(client->fetchAdmission(std::nullopt));
    EXPECT_EQ(error.kind(), c.kind) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(std::string(error.what()), c.text) << c.reply.status << " " << c.reply.body;
  }
  // Only revoked and not_enrolled count as fatal. Two http errors are equal only when both status
  // and detail text match, so "x" and "y" differ.
  EXPECT_TRUE(mapCoordinatorError(401, "revoked").isFatal());
  EXPECT_TRUE(mapCoordinatorError(401, "not_enrolled").isFatal());
  EXPECT_FALSE(mapCoordinatorError(401, "invalid_invite").isFatal());
  EXPECT_EQ(mapCoordinatorError(401, "x"), CoordinatorError::http(401, "x"));
  EXPECT_FALSE(mapCoordinatorError(401, "x") == CoordinatorError::http(401, "y"));
}

TEST_F(CoordinatorClientTest, TokenWithoutPaddingDecodes) {
  http->script({200, tokenReply(nowSeconds() + 3600, "AQIDBA")});  // 6 characters: "==" appended
  EXPECT_EQ(run(make()->fetchAdmission(std::nullopt)).token, (Bytes{1, 2, 3, 4}));
}

// The refresh margin is 120 s. At nowSeconds()+121 the cached admission is returned without a
// request. After one second, exactly 120 s are left, which is no longer more than the margin, so a
// new admission is fetched. admission(true) fetches whatever is left.
TEST_F(CoordinatorClientTest, CachedAdmissionIsUsedWhileMoreThanTheMarginIsLeft) {
  auto client = make();
  http->script({200, tokenReply(nowSeconds() + 121)});
  RelayAdmission first = run(client->admission(false));
  EXPECT_EQ(run(client->admission(false)), first);  // 121 s left: no request
  EXPECT_EQ(http->requests().size(), 1u);
  loop.clock->advance(1s);  // exactly 120 s left: refreshed
  http->script({200, tokenReply(nowSeconds() + 3600, "BAUG")});
  EXPECT_EQ(run(client->admission(false)).token, (Bytes{4, 5, 6}));
  EXPECT_EQ(http->requests().size(), 2u);
  http->script({200, tokenReply(nowSeconds() + 7200, "BwgJ")});
  EXPECT_EQ(run(client->admission(true)).token, (Bytes{7, 8, 9}));  // forced
  EXPECT_EQ(http->requests().size(), 3u);
  // A failed fetch keeps the cache.
  http->script({500, ""});
  // A forced fetch that fails throws, but the admission cached from the BwgJ reply survives it.
  EXPECT_EQ(runFailing(client->admission(true)).kind(), CoordinatorError::Case::http);
  // The cached expiry is still that reply's expires_at, nowSeconds()+7200, and not anything from
  // the failed fetch.
  auto expiry = run(client->cachedExpiry());
  ASSERT_TRUE(expiry);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count(), nowSeconds() + 7200);
}

// Building a request with a region puts "region" in the body, which the nullopt case omits. The
// second client's clock reads 50 s before the epoch, and the request it sends carries `ts` 0
// rather than a negative number or a wrapped unsigned one.
TEST_F(CoordinatorClientTest, ClockBefore1970SendsZero) {
  auto client = make();
  auto request = client->makeTokenRequest(0, "sin");
  auto body = nlohmann::json::parse(request.json());
  EXPECT_EQ(body["region"], "sin");
  auto before = std::make_shared<ManualClock>(std::chrono::hours(1),
                                              std::chrono::system_clock::time_point(std::chrono::seconds(-50)));
  auto early = CoordinatorClient::make(loop.io.get_executor(), "https://c.test", signer, http, before);
  http->script({200, tokenReply(100)});
  run(early->fetchAdmission(std::nullopt));
  auto sent = http->requests().back();
  EXPECT_EQ(nlohmann::json::parse(sent.body.begin(), sent.body.end())["ts"].get<std::uint64_t>(), 0u);
}


// A coordinator names the relays the host's UDP goes to and the names it resolves: only the
// first few relays of a reply are taken, and a host that is no host name spoils the reply.
TEST_F(CoordinatorClientTest, ATokenReplyGivesAtMostEightRelaysEachARealHostName) {
  // A list of 15000 relays, with "relay<i>.example" on port 4000+i, except that index 9 has a host
  // that is not a host name.
  std::string many = R"({"token":"AQID","expires_at":5,"relays":[)";
  for (int i = 0; i < 15000; ++i) {
    if (i > 0) many += ",";
    // Past the eighth, not even read: one that names no host does not count.
    const std::string host = i == 9 ? "bad host" : "relay" + std::to_string(i) + ".example";
    many += R"({"region":"r","host":")" + host + R"(","port":)" + std::to_string(4000 + i) + "}";
  }
  many += "]}";
  // Only the first maxRelaysPerReply entries are taken, here relay0 to relay7 on ports 4000 to
  // 4007. The bad host at index 9 lies beyond them and does not spoil the reply.
  RelayAdmission admission = decodeTokenReply(Bytes(many.begin(), many.end()));
  ASSERT_EQ(admission.relays.size(), maxRelaysPerReply);
  EXPECT_EQ(admission.relays.front(), (RelayCandidate{"r", "relay0.example", 4000}));
  EXPECT_EQ(admission.relays.back(), (RelayCandidate{"r", "relay7.example", 4007}));

  const std::string nul = R"({"token":"AQID","expires_at":5,"relays":[{"region":"r","host":"127.0.0.1\u0000.evil","port":4000}]})";
  EXPECT_THROW(decodeTokenReply(Bytes(nul.begin(), nul.end())), CoordinatorError);
}

// An expiry centuries on is held as the clock's last second, not wrapped round into the past
// (which would refresh the token without end).
TEST(CoordinatorRepliesTest, AnExpiryPastTheClocksRangeIsItsLastSecond) {
  // The clock's last whole second. Each expiry below is at or past it, and each one must come out
  // as exactly that second.
  const auto last = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max().time_since_epoch());
  for (const char* expires : {"17667225600", "18446744073709551615", "9223372036"}) {
    const std::string body = std::string(R"({"token":"AQID","relays":[],"expires_at":)") + expires + "}";
    RelayAdmission admission = decodeTokenReply(Bytes(body.begin(), body.end()));
    EXPECT_EQ(admission.expiresAt, std::chrono::system_clock::time_point(last)) << expires;
  }
  // An expiry within range is kept to the second.
  const std::string body = R"({"token":"AQID","relays":[],"expires_at":1767225600})";
  EXPECT_EQ(decodeTokenReply(Bytes(body.begin(), body.end())).expiresAt,
            std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
}

// Names are dot-separated labels of at most 63 letters, digits, hyphens or underscores, with no
// hyphen at either end. A name may be up to 253 characters, and one trailing dot is allowed.
// `name253` is 3×63 + 3 dots + 61 = 253. Bare IPv4 and IPv6 addresses are accepted, but brackets,
// zone ids and ports are not.
TEST(RelayHostNameTest, NamesAndAddressesAreHostsAndNothingElseIs) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string accepted[] = {"relay.example.com", "relay.example.com.", "r", "127.0.0.1", "relay-1_b.sin.example",
                                  "::1", "2001:db8::4:1", "::ffff:192.0.2.1", label63 + ".example", name253};
  for (const auto& host : accepted) EXPECT_TRUE(isRelayHostName(host)) << host;
  // Built with an explicit length of 15 so the NUL and ".evil" stay in the string; a plain literal
  // would end at the NUL.
  const std::string refused[] = {std::string("127.0.0.1\0.evil", 15),
                                 "",
                                 ".",
                                 "a..b",
                                 ".a",
                                 "-a.example",
                                 "a-.example",
                                 "a b",
                                 " relay.example",
                                 "relay.example/x",
                                 "relay.example:443",
                                 "a%b",
                                 "fe80::1%eth0",
                                 "[::1]",
                                 "r\u00E9lay.example",
                                 "relay\n.example",
                                 std::string(64, 'a') + ".example",
                                 name253 + "b",
                                 "1:2:3:4:5:6:7:8:9",
                                 "g::1"};
  for (const auto& host : refused) EXPECT_FALSE(isRelayHostName(host)) << host;
}

}  // namespace
}  // namespace brindlet
