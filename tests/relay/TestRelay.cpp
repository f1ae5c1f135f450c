/*
 * Runs a loopback UDP relay for tests that follows the relay wire protocol: a host registers with
 * an HMAC token and a signature, clients join with a grant signed by that host, and data frames
 * are forwarded between a host and its peers. All socket work runs on one strand. receive() waits
 * until the socket is readable, drain() reads batches, data frames go to handleData, and other
 * frames are decoded and routed by handle() to the on* handlers. Session, cookie, counter and
 * failure state sit behind mutex_, so test threads can read it or inject failures while the strand
 * serves traffic. Each reply goes through sendTo, which first flushes pending forwards so packets
 * leave in arrival order.
 */
#include "relay/TestRelay.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <future>

#include <algorithm>

#include "kit/relay/RelayJoinGrant.h"
#include "kit/relay/RelaySigner.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureRandom.h"

namespace brindlet::testing {
namespace {

// Copies size bytes starting at offset; every caller checks the payload length first, so offset +
// size stays inside bytes.
Bytes slice(ByteView bytes, std::size_t offset, std::size_t size) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + size));
}

}  // namespace

// Builds the token that onRegister accepts: the host key, then expiresAt as eight bytes, then an
// HMAC-SHA256 over those two parts keyed by secret. With a 65-byte key the token is 65 + 8 + 32 =
// 105 bytes.
Bytes makeRelayToken(ByteView secret, ByteView hostKey, std::uint64_t expiresAt) {
  Bytes token(hostKey.begin(), hostKey.end());
  RelayWire::appendUInt64(token, expiresAt);
  Bytes mac = platform::hmacSHA256(secret, token);
  token.insert(token.end(), mac.begin(), mac.end());
  return token;
}

TestRelay::TestRelay(const Executor& executor, Bytes secret, std::uint16_t port)
    : strand_(makeStrand(executor)), secret_(std::move(secret)), socket_(strand_) {
  socket_.open(asio::ip::udp::v4());
  // Binds to IPv4 loopback only; port_ is read back from the socket, so a port of 0 yields the
  // port the system picked.
  socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  port_ = socket_.local_endpoint().port();
  // Room for bursts from several senders; reads do not block, a wake-up reads what waits.
  asio::error_code ignored;
  // 4 << 20 is 4 MiB; the error is ignored, so a platform that refuses this size keeps its default
  // buffer.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  socket_.non_blocking(true, ignored);
  platform::enableReceiveCoalescing(socket_);
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::start() {
  asio::post(strand_, [this] { receive(); });
}

void TestRelay::stop() {
  // The exchange makes a second stop(), including the one from the destructor, return at once.
  if (stopped_.exchange(true)) return;
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(strand_, [this, &done] {
    asio::error_code ignored;
    socket_.close(ignored);
    done.set_value();
  });
  // Blocks the caller until the strand has closed the socket, so the pending wait is cancelled
  // before the relay goes away.
  finished.wait();
}

void TestRelay::restart() {
  std::lock_guard lock(mutex_);
  // Forgets sessions and cookies but keeps counts_, failures_, maxPeers_ and nextSession_, so
  // sessions created afterwards get fresh ids.
  sessions_.clear();
  cookies_.clear();
}

std::size_t TestRelay::framesOfType(RelayPacketType type) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(type);
  return found == counts_.end() ? 0 : found->second;
}

std::size_t TestRelay::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<Bytes> TestRelay::deniedKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> keys;
  for (const auto& [id, session] : sessions_) keys.insert(keys.end(), session.denied.begin(), session.denied.end());
  return keys;
}

void TestRelay::failNext(RelayPacketType request, RelayErrorCode code, int count) {
  std::lock_guard lock(mutex_);
  // Replaces any failure already pending for this request type; takeFailure explains how count is
  // used up.
  failures_[request] = {code, count};
}

void TestRelay::setMaxPeers(std::size_t count) {
  std::lock_guard lock(mutex_);
  maxPeers_ = count;
}

void TestRelay::receive() {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [this](const asio::error_code& error) {
                       // Cancellation or a closed socket ends the loop; any other error skips the
                       // read but still re-arms the wait.
                       if (error == asio::error::operation_aborted || !socket_.is_open()) return;
                       if (!error) drain();
                       if (socket_.is_open()) receive();
                     }));
}

void TestRelay::drain() {
  // Limits the work to four batches per wake-up; whatever remains is read after receive() re-arms
  // the wait.
  for (int round = 0; round < 4 && socket_.is_open(); ++round) {
    asio::error_code error;
    const std::size_t count = receiver_.receive(socket_, error);
    for (std::size_t i = 0; i < count; ++i) {
      // A datagram cut short by the receive buffer is dropped rather than parsed.
      if (receiver_.datagram(i).truncated) continue;
      const ByteView datagram = receiver_.bytes(i);
      // Only data frames whose size fits the header and the frame limit skip decodeFrame. A data
      // frame of any other size is decoded, and handle() only counts it.
      if (datagram.size() >= RelayWire::headerSize && datagram.size() <= RelayWire::maxFrameSize &&
          datagram[0] == static_cast<std::uint8_t>(RelayPacketType::data)) {
        // Passed on as it came: nothing of it is copied out first.
        handleData(receiver_.datagram(i).sender, datagram);
        continue;
      }
      // A frame that fails to decode is dropped without a reply.
      try {
        handle(receiver_.datagram(i).sender, RelayWire::decodeFrame(datagram));
      } catch (const RelayFrameError&) {
      }
    }
    forwards_.flush(socket_);
    // Returns once the receiver has nothing more; after a read error it tries again, up to the
    // round limit.
    if (!receiver_.more() && !error) return;
  }
}

void TestRelay::sendTo(const asio::ip::udp::endpoint& to, const RelayFrame& frame) {
  forwards_.flush(socket_);  // what was passed on before this frame goes first
  asio::error_code ignored;
  socket_.send_to(asio::buffer(RelayWire::encodeFrame(frame)), to, 0, ignored);
}

void TestRelay::sendError(const asio::ip::udp::endpoint& to, std::uint32_t session, RelayErrorCode code) {
  // The error payload is the single code byte. Session 0 is used where the sender has no session
  // yet.
  sendTo(to, {RelayPacketType::error, session, 0, {static_cast<std::uint8_t>(code)}});
}

// The caller holds mutex_. The code is returned on each call while the entry exists, and the entry
// is removed once its count falls to 0 or below. So failNext(type, code, 2) fails two frames, and
// a count of 0 or 1 fails exactly one.
std::optional<RelayErrorCode> TestRelay::takeFailure(RelayPacketType type) {
  auto found = failures_.find(type);
  if (found == failures_.end()) return std::nullopt;
  RelayErrorCode code = found->second.first;
  if (--found->second.second <= 0) failures_.erase(found);
  return code;
}

// A cookie matches only for the same sender address and purpose. It is not consumed here;
// onRegister and onJoin erase it only after they succeed.
bool TestRelay::checkCookie(const asio::ip::udp::endpoint& from, RelayPurpose purpose, ByteView cookie) {
  auto found = cookies_.find({from, static_cast<int>(purpose)});
  return found != cookies_.end() &&
         std::equal(found->second.begin(), found->second.end(), cookie.begin(), cookie.end());
}

void TestRelay::handleData(const asio::ip::udp::endpoint& from, ByteView datagram) {
  // The session is at offset 1 and the peer at offset 5, right after the type byte; drain has
  // already checked that a full header is present.
  const std::uint32_t session = RelayWire::readUInt32(datagram, 1);
  std::lock_guard lock(mutex_);
  // Counted before the silent check, so tests also see frames the relay chose not to answer.
  ++counts_[RelayPacketType::data];
  if (silent_) return;
  if (auto code = takeFailure(RelayPacketType::data)) {
    sendError(from, session, *code);
    return;
  }
  onData(from, session, RelayWire::readUInt32(datagram, 5), datagram);
}

void TestRelay::handle(const asio::ip::udp::endpoint& from, const RelayFrame& frame) {
  std::lock_guard lock(mutex_);
  ++counts_[frame.type];
  if (silent_) return;
  if (auto code = takeFailure(frame.type)) {
    sendError(from, frame.session, *code);
    return;
  }
  switch (frame.type) {
    case RelayPacketType::challengeRequest: {
      // The first payload byte is the purpose and must be 1 to 3, the range that is cast to
      // RelayPurpose below.
      if (frame.payload.size() != RelayWire::challengeSize || frame.payload[0] < 1 || frame.payload[0] > 3) {
        sendError(from, 0, RelayErrorCode::malformed);
        return;
      }
      Bytes cookie = platform::secureRandomBytes(RelayWire::cookieSize);
      auto purpose = static_cast<RelayPurpose>(frame.payload[0]);
      // A new challenge from the same address and purpose replaces the earlier cookie, so only the
      // latest one passes checkCookie.
      cookies_[{from, static_cast<int>(purpose)}] = cookie;
      sendTo(from, {RelayPacketType::challenge, 0, 0, RelayWire::challengePayload(purpose, cookie)});
      return;
    }
    case RelayPacketType::registerRequest:
      onRegister(from, frame);
      return;
    case RelayPacketType::join:
      onJoin(from, frame);
      return;
    case RelayPacketType::rebind:
      onRebind(from, frame);
      return;
    case RelayPacketType::data:  // read in place by handleData
      return;
    case RelayPacketType::keepalive: {
      auto session = sessions_.find(frame.session);
      // A keepalive for a known session is accepted without a reply.
      if (session == sessions_.end()) sendError(from, frame.session, RelayErrorCode::unknownSession);
      return;
    }
    case RelayPacketType::close:
      onClose(from, frame);
      return;
    case RelayPacketType::deny: {
      auto session = sessions_.find(frame.session);
      if (session == sessions_.end()) {
        sendError(from, frame.session, RelayErrorCode::unknownSession);
        return;
      }
      if (from != session->second.host) {
        sendError(from, frame.session, RelayErrorCode::wrongRole);
        return;
      }
      if (frame.payload.size() != RelayWire::publicKeySize) {
        sendError(from, frame.session, RelayErrorCode::malformed);
        return;
      }
      // The key stays denied for later joins. Peers already joined with it are removed, and both
      // ends receive a close frame.
      session->second.denied.insert(frame.payload);
      for (auto peer = session->second.peers.begin(); peer != session->second.peers.end();) {
        if (peer->second.key == frame.payload) {
          sendTo(peer->second.address, {RelayPacketType::close, frame.session, peer->first, {}});
          sendTo(session->second.host, {RelayPacketType::close, frame.session, peer->first, {}});
          peer = session->second.peers.erase(peer);
        } else {
          ++peer;
        }
      }
      return;
    }
    default:
      sendError(from, frame.session, RelayErrorCode::wrongRole);
      return;
  }
}

void TestRelay::onRegister(const asio::ip::udp::endpoint& from, const RelayFrame& frame) {
  const Bytes& p = frame.payload;
  // Payload layout: 65-byte key, 16-byte cookie, a 2-byte big-endian token length at bytes 81 and
  // 82, the token, then a 64-byte signature. 147 bytes is the size with an empty token.
  if (p.size() < 65 + 16 + 2 + 64) return sendError(from, 0, RelayErrorCode::malformed);
  std::size_t length = (p[81] << 8) | p[82];
  // The declared length must account for every byte; a 105-byte token needs a 252-byte payload.
  if (p.size() != 65 + 16 + 2 + length + 64) return sendError(from, 0, RelayErrorCode::malformed);
  Bytes key = slice(p, 0, 65), cookie = slice(p, 65, 16), token = slice(p, 83, length),
        signature = slice(p, 83 + length, 64);
  if (!checkCookie(from, RelayPurpose::registration, cookie)) return sendError(from, 0, RelayErrorCode::badCookie);
  if (token.size() != 65 + 8 + 32 || !std::equal(key.begin(), key.end(), token.begin()))
    return sendError(from, 0, RelayErrorCode::badToken);
  std::uint64_t expiresAt = RelayWire::readUInt64(token, 65);
  // Recomputing the token with the relay's secret checks the MAC and the expiry together.
  if (makeRelayToken(secret_, key, expiresAt) != token) return sendError(from, 0, RelayErrorCode::badToken);
  if (expiresAt <= unixSeconds(now())) return sendError(from, 0, RelayErrorCode::expired);
  if (!verifyP256Signature(signature, RelayWire::registerMessage(cookie, token, key), key))
    return sendError(from, 0, RelayErrorCode::badSignature);
  // The cookie is removed only now, so a rejected attempt can retry with the same cookie.
  cookies_.erase({from, static_cast<int>(RelayPurpose::registration)});
  // A host that registers again (a new address, a network change) keeps its session and devices.
  for (auto& [id, session] : sessions_) {
    // Matched by key, so the same host at a new address takes over its old session id, peers and
    // denied keys.
    if (session.hostKey != key) continue;
    session.host = from;
    sendTo(from, {RelayPacketType::registered, id, 0, {}});
    return;
  }
  // Pre-increment, so ids start at nextSession_ + 1, and restart() does not reset the counter.
  std::uint32_t id = ++nextSession_;
  Session& session = sessions_[id];
  session.host = from;
  session.hostKey = key;
  // onJoin finds the session through this digest, taken from the grant.
  session.hkid = platform::sha256(key);
  sendTo(from, {RelayPacketType::registered, id, 0, {}});
}

void TestRelay::onJoin(const asio::ip::udp::endpoint& from, const RelayFrame& frame) {
  const Bytes& p = frame.payload;
  if (p.size() < 16 + 64 + 1) return sendError(from, 0, RelayErrorCode::malformed);
  // Payload layout: 16-byte cookie, then the grant, then a 64-byte signature. The size check above
  // guarantees at least one grant byte.
  Bytes cookie = slice(p, 0, 16), grant = slice(p, 16, p.size() - 80), signature = slice(p, p.size() - 64, 64);
  if (!checkCookie(from, RelayPurpose::join, cookie)) return sendError(from, 0, RelayErrorCode::badCookie);
  auto parsed = RelayJoinGrant::parse(grant);
  if (!parsed) return sendError(from, 0, RelayErrorCode::malformed);
  auto session = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const auto& entry) { return entry.second.hkid == parsed->hkid; });
  if (session == sessions_.end()) return sendError(from, 0, RelayErrorCode::unknownHost);
  Session& s = session->second;
  // The grant must verify under the registered host key. After that come the expiry and the
  // client's signature over cookie and grant.
  if (!RelayJoinGrant::verify(grant, s.hostKey)) return sendError(from, 0, RelayErrorCode::badToken);
  if (parsed->expiresAt <= unixSeconds(now())) return sendError(from, 0, RelayErrorCode::expired);
  if (!verifyP256Signature(signature, RelayWire::joinMessage(cookie, grant), parsed->clientPublicKey))
    return sendError(from, 0, RelayErrorCode::badSignature);
  // A denied key is refused before the quota is checked; both of these errors carry the session
  // id.
  if (s.denied.contains(parsed->clientPublicKey)) return sendError(from, session->first, RelayErrorCode::denied);
  if (s.peers.size() >= maxPeers_) return sendError(from, session->first, RelayErrorCode::overQuota);
  cookies_.erase({from, static_cast<int>(RelayPurpose::join)});
  // Peer ids come from a counter kept per session and are not reused after a peer leaves.
  std::uint32_t peer = s.nextPeer++;
  s.peers[peer] = Peer{from, parsed->clientPublicKey};
  sendTo(from, {RelayPacketType::joined, session->first, peer, {}});
  sendTo(s.host, {RelayPacketType::peerJoined, session->first, peer, {}});
}

void TestRelay::onRebind(const asio::ip::udp::endpoint& from, const RelayFrame& frame) {
  // 80 bytes: a 16-byte cookie, then a 64-byte signature.
  if (frame.payload.size() != 80) return sendError(from, frame.session, RelayErrorCode::malformed);
  auto session = sessions_.find(frame.session);
  if (session == sessions_.end()) return sendError(from, frame.session, RelayErrorCode::unknownSession);
  auto peer = session->second.peers.find(frame.peer);
  if (peer == session->second.peers.end()) return sendError(from, frame.session, RelayErrorCode::unknownSession);
  Bytes cookie = slice(frame.payload, 0, 16), signature = slice(frame.payload, 16, 64);
  if (!checkCookie(from, RelayPurpose::rebind, cookie))
    return sendError(from, frame.session, RelayErrorCode::badCookie);
  // The signature must verify under the key the peer joined with; only then is its address
  // replaced.
  if (!verifyP256Signature(signature, RelayWire::rebindMessage(cookie, frame.session, frame.peer), peer->second.key))
    return sendError(from, frame.session, RelayErrorCode::badSignature);
  peer->second.address = from;
  sendTo(from, {RelayPacketType::rebound, frame.session, frame.peer, {}});
}

void TestRelay::onData(const asio::ip::udp::endpoint& from, std::uint32_t sessionID, std::uint32_t peerID,
                       ByteView datagram) {
  auto session = sessions_.find(sessionID);
  if (session == sessions_.end()) return sendError(from, sessionID, RelayErrorCode::unknownSession);
  Session& s = session->second;
  auto peer = s.peers.find(peerID);
  // Queues the unchanged datagram. When the batch is full, it flushes the batch and queues the
  // datagram again.
  auto forward = [&](const asio::ip::udp::endpoint& to) {
    if (forwards_.add({}, datagram, &to)) return;
    forwards_.flush(socket_);
    forwards_.add({}, datagram, &to);
  };
  if (from == s.host) {
    // Data from the host for a peer that no longer exists is dropped without an error.
    if (peer != s.peers.end()) forward(peer->second.address);
    return;
  }
  if (peer == s.peers.end()) return sendError(from, sessionID, RelayErrorCode::unknownSession);
  // A peer must send from its recorded address; after an address change it has to rebind first.
  if (peer->second.address != from) return sendError(from, sessionID, RelayErrorCode::addressNotOnRecord);
  forward(s.host);
}

void TestRelay::onClose(const asio::ip::udp::endpoint& from, const RelayFrame& frame) {
  auto session = sessions_.find(frame.session);
  if (session == sessions_.end()) return;
  Session& s = session->second;
  // A close from the host ends the whole session and closes each peer. A close from a peer removes
  // only that peer and tells the host.
  if (from == s.host) {
    for (const auto& [id, peer] : s.peers) sendTo(peer.address, {RelayPacketType::close, frame.session, id, {}});
    sessions_.erase(session);
    return;
  }
  auto peer = s.peers.find(frame.peer);
  // A close from an unknown session, peer or address is ignored without a reply.
  if (peer == s.peers.end() || peer->second.address != from) return;
  s.peers.erase(peer);
  sendTo(s.host, {RelayPacketType::close, frame.session, frame.peer, {}});
}

}  // namespace brindlet::testing
