/*
 * Runs a Connection over one QUIC group whose traffic is split into one stream per StreamKind,
 * each opened with a one-byte preamble that names its kind. A device connects and opens every
 * stream itself once the group is ready, and is ready when every preamble has been sent. A host
 * adopts the streams its peer opens and is ready once control, input, video and audio have all
 * arrived. Readers decode what arrives into the message, video and audio streams, and message
 * readers pause while the consumer is behind. All shared state sits under lock_, and finish() is
 * the one way to end: the first call wins, it wakes every waiter and then cancels the group after
 * a short delay.
 */
#include "kit/transport/QUICConnection.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/WireCodec.h"
#include "kit/support/SystemClock.h"

namespace brindlet {

namespace {

// Largest read taken at once from a control, input or transfer stream; audio and discarded streams
// use the two sizes below, and every read asks for at least one byte.
constexpr std::size_t kMessageReadSize = 262'144;
constexpr std::size_t kAudioReadSize = 65'536;
constexpr std::size_t kDiscardReadSize = 1'024;
// How often a video reader looks again while the incoming video queue is full.
constexpr auto kVideoRecheck = std::chrono::milliseconds(5);
// How long a `waiting` report that carries an error may stand before the connection fails.
constexpr auto kWaitingLimit = std::chrono::seconds(3);
// Pause between the end of the connection and the cancelling of its group.
constexpr auto kTeardownDelay = std::chrono::milliseconds(100);

using platform::QUICGroupState;
using platform::QUICStreamState;
using platform::QUICTransportError;

// An empty reason when the transport gave no error.
std::string textOf(const std::optional<QUICTransportError>& error) { return error ? error->text : std::string(); }

}  // namespace

const char* streamKindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::control:
      return "control";
    case StreamKind::input:
      return "input";
    case StreamKind::video:
      return "video";
    case StreamKind::audio:
      return "audio";
    case StreamKind::transfer:
      return "transfer";
  }
  // Reached only for a value outside the enum's named cases.
  return "control";
}

// ---------------------------------------------------------------------------------------
// Creation and start

QUICConnection::QUICConnection(Role role, std::shared_ptr<platform::QUICGroup> group,
                               std::shared_ptr<FingerprintBox> box, QUICConfiguration configuration,
                               std::shared_ptr<Clock> clock)
    : role_(role),
      configuration_(configuration),
      clock_(std::move(clock)),
      group_(std::move(group)),
      box_(std::move(box)),
      timerStrand_(makeStrand(Executor(group_->executor().get_inner_executor()))) {
  // `states` always begins with connecting, before start() is called.
  states_.yield(ConnectionState::connecting());
}

// Only builds the connection; nothing is sent or received until start() is called. The box records
// the host's fingerprint during the TLS check, and finish() consults it to report a pin mismatch.
std::shared_ptr<QUICConnection> QUICConnection::makeClient(asio::io_context& context,
                                                           const asio::ip::udp::endpoint& endpoint,
                                                           const ServerTrust& trust, QUICConfiguration configuration,
                                                           std::shared_ptr<Clock> clock) {
  auto box = std::make_shared<FingerprintBox>(trust);
  auto parameters = makeQUICParameters(std::nullopt, box, configuration, context.get_executor());
  auto group = platform::QUICGroup::connect(context, endpoint, std::move(parameters));
  return std::make_shared<QUICConnection>(Role::client, std::move(group), std::move(box), configuration,
                                          std::move(clock));
}

// A host has no box, so peerFingerprint() is always empty and a pin mismatch is never reported.
std::shared_ptr<QUICConnection> QUICConnection::makeHost(std::shared_ptr<platform::QUICGroup> group,
                                                         QUICConfiguration configuration,
                                                         std::shared_ptr<Clock> clock) {
  return std::make_shared<QUICConnection>(Role::host, std::move(group), nullptr, configuration, std::move(clock));
}

QUICConnection::~QUICConnection() {
  // A connection dropped while still up takes its transport with it; an ended one is torn
  // down by its own schedule.
  bool live;
  {
    std::lock_guard guard(lock_);
    live = !tornDown_;
  }
  // When tornDown_ is set, the teardown task holds its own reference to the group and cancels it
  // later, so cancelling here as well is skipped.
  if (live) {
    group_->setStateHandler(nullptr);
    group_->setNewStreamHandler(nullptr);
    group_->cancel();
  }
  states_.finish();
  messages_.finish();
  videoQueue_.finish();
  audioQueue_.finish();
}

// A second call returns at once. The handlers are installed before group_->start() so that no
// early state or stream report is missed, and they hold only weak references so the group does not
// keep this object alive.
void QUICConnection::start() {
  {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
  }
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  group_->setStateHandler([weak](QUICGroupState state, std::optional<QUICTransportError> error) {
    if (auto self = weak.lock()) self->onGroupState(state, error);
  });
  group_->setNewStreamHandler([weak](Stream stream) {
    auto self = weak.lock();
    // A host never opens streams towards a device, so on a device any incoming stream is refused.
    if (!self || self->role_ == Role::client) {
      stream->cancel();  // a device takes no stream from the host
      return;
    }
    self->adopt(stream);
  });
  group_->start();
  std::lock_guard guard(lock_);
  // The handshake timer fails the connection only when it is still neither ready nor finished
  // after handshakeTimeout; for a host, ready means the four required streams have been attached.
  after(configuration_.handshakeTimeout, handshakeTimer_, [](QUICConnection& self) {
    if (!self.isFinished()) {
      bool ready;
      {
        std::lock_guard inner(self.lock_);
        ready = self.isReady_;
      }
      if (!ready) self.finish(ConnectionState::failed("handshake timed out"));
    }
  });
}

// Callers hold lock_ while the slot is assigned. The timer sleeps on timerStrand_, and the action
// later runs on the group's executor.
void QUICConnection::after(Clock::Duration delay, Task& slot, std::function<void(QUICConnection&)> action) {
  slot = Task::spawn(timerStrand_, sleepThenPost(clock_, delay, weak_from_this(), std::move(action)));
}

// The weak reference is checked twice, after the sleep and again after the post, so a connection
// destroyed in between runs no action and is not kept alive by a pending timer.
asio::awaitable<void> QUICConnection::sleepThenPost(std::shared_ptr<Clock> clock, Clock::Duration delay,
                                                    std::weak_ptr<QUICConnection> connection,
                                                    std::function<void(QUICConnection&)> action) {
  co_await clock->sleep(delay);
  auto self = connection.lock();
  if (!self) co_return;
  asio::post(self->group_->executor(), [connection, action] {
    if (auto alive = connection.lock()) action(*alive);
  });
}

// ---------------------------------------------------------------------------------------
// Group and streams

void QUICConnection::onGroupState(QUICGroupState state, const std::optional<QUICTransportError>& error) {
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    // Every report, whatever its state, raises the generation, and that cancels any waiting timer
    // in effect. For example, waiting with an error arms a timer at generation 5; a ready report
    // one second later makes it 6, and when the timer fires at three seconds it sees 6 ≠ 5 and
    // does nothing.
    generation = ++waitingGeneration_;
  }
  switch (state) {
    case QUICGroupState::waiting:
      if (error) {
        std::lock_guard guard(lock_);
        after(kWaitingLimit, waitingTimer_, [generation, text = error->text](QUICConnection& self) {
          bool current;
          {
            std::lock_guard inner(self.lock_);
            current = self.waitingGeneration_ == generation;
          }
          if (current) self.finish(ConnectionState::failed("network unavailable: " + text));
        });
      }
      break;
    case QUICGroupState::failed:
      finish(ConnectionState::failed(textOf(error)));
      break;
    case QUICGroupState::ready:
      // Only a device opens streams on ready; a host becomes ready through attach().
      if (role_ == Role::client) openStreams();
      break;
    case QUICGroupState::cancelled:
      finish(ConnectionState::closed());
      break;
    case QUICGroupState::setup:
      break;
  }
}

void QUICConnection::openStreams() {
  {
    // The streams are opened once: a second ready report must not open five more (the host
    // would fail the connection with a duplicate stream).
    std::lock_guard guard(lock_);
    if (streamsOpened_ || isFinished_) return;
    streamsOpened_ = true;
  }
  // The streams are stored only when all of them opened; if one fails, the connection fails and
  // none are kept.
  std::vector<std::pair<StreamKind, Stream>> opened;
  for (StreamKind kind : allStreamKinds) {
    Stream stream = group_->openStream();
    if (!stream) {
      finish(ConnectionState::failed(std::string("could not open ") + streamKindName(kind) + " stream"));
      return;
    }
    opened.emplace_back(kind, stream);
  }
  {
    std::lock_guard guard(lock_);
    for (auto& [kind, stream] : opened) streams_[kind] = stream;
  }
  // Shared by the completions of all the preamble sends; the last one to succeed brings it to zero
  // and marks the connection ready. For five streams it counts down 5, 4, 3, 2, 1, 0.
  auto counter = std::make_shared<std::int64_t>(static_cast<std::int64_t>(opened.size()));
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  for (auto& [kind, stream] : opened) {
    stream->setStateHandler([weak, kind = kind, stream = std::weak_ptr<platform::QUICStream>(stream), counter](
                                QUICStreamState state, std::optional<QUICTransportError> error) {
      auto self = weak.lock();
      auto strong = stream.lock();
      if (self && strong) self->onStreamState(kind, strong, state, error, counter);
    });
    stream->start();
  }
}

void QUICConnection::onStreamState(StreamKind kind, const Stream& stream, QUICStreamState state,
                                   const std::optional<QUICTransportError>& error,
                                   const std::shared_ptr<std::int64_t>& counter) {
  if (state == QUICStreamState::failed) {
    finish(ConnectionState::failed(std::string(streamKindName(kind)) + " stream failed: " + textOf(error)));
    return;
  }
  if (state != QUICStreamState::ready) return;
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  // The preamble is the kind's raw value as a single byte, sent without ending the stream. Readers
  // start at once and do not wait for it to complete.
  stream->send(Bytes{static_cast<std::uint8_t>(kind)}, false,
               [weak, counter](std::optional<QUICTransportError> failure) {
                 auto self = weak.lock();
                 if (!self) return;
                 if (failure) {
                   self->finish(ConnectionState::failed("preamble failed: " + failure->text));
                   return;
                 }
                 bool last;
                 {
                   std::lock_guard guard(self->lock_);
                   last = --*counter == 0;
                 }
                 if (last) self->markReady();
               });
  // On a device, input and transfer carry traffic only towards the host and get no reader;
  // control, video and audio bring what the host sends.
  switch (kind) {
    case StreamKind::control:
      startReader(Reader::control, stream);
      break;
    case StreamKind::video:
      startReader(Reader::video, stream);
      break;
    case StreamKind::audio:
      startReader(Reader::audio, stream);
      break;
    case StreamKind::input:
    case StreamKind::transfer:
      break;
  }
}

void QUICConnection::adopt(const Stream& stream) {
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  std::weak_ptr<platform::QUICStream> weakStream = stream;
  stream->setStateHandler([weak, weakStream](QUICStreamState state, std::optional<QUICTransportError> error) {
    auto self = weak.lock();
    auto stream = weakStream.lock();
    if (!self || !stream) return;
    if (state == QUICStreamState::failed) {
      self->finish(ConnectionState::failed("stream failed: " + textOf(error)));
      return;
    }
    if (state != QUICStreamState::ready) return;
    // Exactly one byte is read, the preamble. A failed read, an empty read or a byte that maps to
    // no kind fails the whole connection.
    stream->receive(1, 1, [weak, stream](Bytes content, bool, std::optional<QUICTransportError> failure) {
      auto self = weak.lock();
      if (!self) return;
      auto kind = failure || content.empty() ? std::nullopt : fromRaw<StreamKind>(content[0]);
      if (!kind) {
        self->finish(ConnectionState::failed("bad stream preamble"));
        return;
      }
      self->attach(*kind, stream);
    });
  });
  stream->start();
}

void QUICConnection::attach(StreamKind kind, const Stream& stream) {
  bool duplicate = false, ready = false;
  {
    std::lock_guard guard(lock_);
    if (isFinished_) return;
    if (!pendingKinds_.insert(kind).second) {
      duplicate = true;
    } else {
      streams_[kind] = stream;
      // Ready once control, input, video and audio are all present and the kind attached just now
      // is not transfer. Transfer may come before or after them, and the four are counted without
      // it. Because a repeated kind fails the connection, this comes true at most once.
      ready = kind != StreamKind::transfer && pendingKinds_.size() - pendingKinds_.count(StreamKind::transfer) == 4;
    }
  }
  if (duplicate) {
    finish(ConnectionState::failed(std::string("duplicate ") + streamKindName(kind) + " stream"));
    return;
  }
  // On a host, input and transfer bring messages and control brings messages plus the peer's end;
  // anything a device sends on video or audio is read and thrown away.
  switch (kind) {
    case StreamKind::control:
      startReader(Reader::control, stream);
      break;
    case StreamKind::input:
    case StreamKind::transfer:
      startReader(Reader::messages, stream);
      break;
    case StreamKind::video:
    case StreamKind::audio:
      startReader(Reader::discard, stream);
      break;
  }
  if (ready) markReady();
}

// ---------------------------------------------------------------------------------------
// Readers

void QUICConnection::startReader(Reader reader, const Stream& stream) {
  read(reader, stream, std::make_shared<WireDecoder>());
}

void QUICConnection::read(Reader reader, Stream stream, std::shared_ptr<WireDecoder> decoder) {
  if (isFinished()) return;
  // Video uses a fixed poll (after() into videoPoll_) instead of a callback, because videoQueue_
  // is not watched for room here.
  if (reader == Reader::video &&
      static_cast<std::int64_t>(videoQueue_.count()) >= configuration_.maxBufferedIncomingVideoFrames) {
    // The consumer is behind: leave the data with the transport (its flow-control window
    // holds the sender back) and look again shortly.
    std::lock_guard guard(lock_);
    after(kVideoRecheck, videoPoll_,
          [reader, stream, decoder](QUICConnection& self) { self.read(reader, stream, decoder); });
    return;
  }
  const bool carriesMessages = reader == Reader::control || reader == Reader::messages;
  if (carriesMessages) {
    // Messages the last read brought and the consumer had no room for go first. Whatever they
    // stopped on, a full buffer or one the consumer has since taken from, the rest of them
    // are decoded before more is received: the peer may have nothing more to send.
    const Decoded decoded = decode(reader, *decoder, false);
    if (decoded == Decoded::poisoned) return;
    if (decoded == Decoded::behind || messagesBehind()) {
      // The session is behind: nothing more is taken from this stream until it catches up, so
      // the stream's flow-control window closes and the peer has to wait.
      std::weak_ptr<QUICConnection> weak = weak_from_this();
      auto executor = group_->executor();
      // whenBelow fires once the consumer has taken messages below the limit. The read is then
      // posted back to the group's executor and resumes with the same decoder, so any bytes it
      // holds are kept.
      messages_.whenBelow(static_cast<std::size_t>(configuration_.maxBufferedIncomingMessages),
                          [weak, executor, reader, stream, decoder] {
                            asio::post(executor, [weak, reader, stream, decoder] {
                              if (auto self = weak.lock()) self->read(reader, stream, decoder);
                            });
                          });
      return;
    }
  }
  // A discard reader asks for at most 1,024 bytes and does nothing with them except keep the
  // stream drained.
  std::size_t largest = reader == Reader::audio     ? kAudioReadSize
                        : reader == Reader::discard ? kDiscardReadSize
                                                    : kMessageReadSize;
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  stream->receive(
      1, largest,
      [weak, reader, stream, decoder](Bytes content, bool isComplete, std::optional<QUICTransportError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (reader != Reader::discard) {
          if (!content.empty()) decoder->append(content);
          // A stream that ends gives up all it brought, room or not: there is no later read.
          if (self->decode(reader, *decoder, isComplete || error.has_value()) == Decoded::poisoned) return;
        }
        if (error) {
          self->finish(ConnectionState::failed(error->text));
          return;
        }
        if (isComplete) {
          // Only the end of the control stream ends the connection, as closed. The end of any
          // other stream just stops its reader.
          if (reader == Reader::control) self->finish(ConnectionState::closed());
          return;
        }
        self->read(reader, stream, decoder);
      });
}

bool QUICConnection::messagesBehind() const {
  return static_cast<std::int64_t>(messages_.count()) >= configuration_.maxBufferedIncomingMessages;
}

// Loops until the decoder has no complete item left (drained), until messages must wait (behind,
// never when `all` is set), or until an oversized frame ends the connection (poisoned).
QUICConnection::Decoded QUICConnection::decode(Reader reader, WireDecoder& decoder, bool all) {
  for (;;) {
    try {
      if (reader == Reader::video) {
        // Every video frame decoded is pushed; the limit on the video queue is kept before
        // reading, not here.
        auto frame = decoder.nextVideoFrame();
        if (!frame) return Decoded::drained;
        videoQueue_.push(std::move(*frame));
      } else if (reader == Reader::audio) {
        auto packet = decoder.nextAudioPacket();
        if (!packet) return Decoded::drained;
        // When the audio queue is full, a decoded packet is dropped without notice, and decoding
        // goes on.
        if (static_cast<std::int64_t>(audioQueue_.count()) < configuration_.maxBufferedIncomingAudioPackets) {
          audioQueue_.push(std::move(*packet));
        }
      } else {
        // The rest waits in the decoder, as received bytes, until the consumer has room.
        if (!all && messagesBehind()) return Decoded::behind;
        auto message = decoder.nextMessage();
        if (!message) return Decoded::drained;
        messages_.yield(std::move(*message));
      }
    } catch (const WireError& error) {
      if (error.errorCase() == WireError::Case::frameTooLarge) {
        finish(ConnectionState::failed("protocol error: " + error.description()));
        return Decoded::poisoned;
      }
      // Any other decoding error costs only the frame that caused it.
    }
  }
}

// ---------------------------------------------------------------------------------------
// Readiness and the end

void QUICConnection::markReady() {
  // The exporter is read before the lock is taken and stored on every call, even when the
  // connection is already ready.
  std::optional<Bytes> value = tlsExporter(*group_);
  std::vector<ReadyWaiter> waiters;
  {
    std::lock_guard guard(lock_);
    exporter_ = value;
    if (isReady_ || isFinished_) return;
    isReady_ = true;
    waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
  }
  states_.yield(ConnectionState::ready());
  // Waiters are resumed outside the lock with no error, so waitUntilReady returns normally.
  for (auto& waiter : waiters) waiter.resume(std::nullopt);
}

// Returns at once when already ready, throws at once when already finished, and otherwise waits
// for markReady or finish. It throws the pin-mismatch error when the pin failed, and otherwise a
// failure that carries the recorded reason.
asio::awaitable<void> QUICConnection::waitUntilReady() {
  std::shared_ptr<QUICConnection> self = shared_from_this();
  auto initiation = [self](auto handler) {
    ReadyWaiter waiter(std::move(handler));
    std::optional<QUICError> outcome;
    {
      std::lock_guard guard(self->lock_);
      if (!self->isReady_) {
        if (!self->isFinished_) {
          self->readyWaiters_.push_back(std::move(waiter));
          return;
        }
        // finish() always sets failure_, so "closed" is only a fallback.
        outcome = self->failureError_ ? *self->failureError_ : QUICError::failed(self->failure_.value_or("closed"));
      }
    }
    waiter.resume(std::move(outcome));
  };
  std::optional<QUICError> error =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<QUICError>)>(
          initiation, asio::use_awaitable);
  if (error) throw *error;
}

bool QUICConnection::isFinished() const {
  std::lock_guard guard(lock_);
  return isFinished_;
}

void QUICConnection::close() { finish(ConnectionState::closed()); }

// Only the first call does anything. It records the reason, wakes the ready and transfer waiters,
// sends the last state, ends all four streams and then arranges the teardown.
void QUICConnection::finish(ConnectionState state) {
  std::vector<ReadyWaiter> readyWaiters;
  std::vector<TransferWaiter> transferWaiters;
  Stream control;
  std::optional<QUICError> pinFailure;
  std::string failure;
  {
    std::lock_guard guard(lock_);
    if (isFinished_) return;
    isFinished_ = true;
    // A pin mismatch found by the TLS check replaces whatever reason the caller gave, whether
    // closed or failed.
    failure = state.is(ConnectionState::Case::failed) ? state.reason() : "closed";
    if (box_ && box_->mismatch()) {
      failure = "pin mismatch";
      failureError_ = QUICError::pinMismatch();
    }
    failure_ = failure;
    pinFailure = failureError_;
    readyWaiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    if (auto found = streams_.find(StreamKind::control); found != streams_.end()) control = found->second;
  }
  QUICError waiterError = pinFailure ? *pinFailure : QUICError::failed(failure);
  for (auto& waiter : readyWaiters) waiter.resume(waiterError);
  {
    std::lock_guard guard(lock_);
    transferWaiters = std::move(transferWaiters_);
    transferWaiters_.clear();
  }
  // Woken transfer senders go round their loop again, find the connection finished and return
  // false.
  for (auto& waiter : transferWaiters) waiter.resume(false);

  // States end here, so a later finish() call adds nothing.
  states_.yield(pinFailure ? ConnectionState::failed("pin mismatch") : state);
  states_.finish();
  messages_.finish();
  videoQueue_.finish();
  audioQueue_.finish();

  if (state.is(ConnectionState::Case::closed) && control) {
    // The peer's control reader sees the end and closes in turn.
    std::weak_ptr<QUICConnection> weak = weak_from_this();
    auto group = group_;
    auto clock = clock_;
    auto strand = timerStrand_;
    {
      std::lock_guard guard(lock_);
      tornDown_ = true;
    }
    // Ending the control stream lets the peer's control reader see it and close. The completion
    // captures the group, clock and strand rather than this object, so teardown goes ahead,
    // success or failure, even after this connection is destroyed.
    control->send({}, true,
                  [group, clock, strand](std::optional<QUICTransportError>) { startTeardown(strand, clock, group); });
  } else {
    scheduleTeardown();
  }
}

// tornDown_ tells the destructor that the teardown task now owns the cancelling of the group.
void QUICConnection::scheduleTeardown() {
  {
    std::lock_guard guard(lock_);
    tornDown_ = true;
  }
  startTeardown(timerStrand_, clock_, group_);
}

void QUICConnection::startTeardown(const Strand& strand, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<platform::QUICGroup> group) {
  asio::co_spawn(strand, tearDown(std::move(clock), std::move(group)), asio::detached);
}

// Any exception thrown by the sleep is swallowed, so the handlers are always cleared and the group
// always cancelled afterwards.
asio::awaitable<void> QUICConnection::tearDown(std::shared_ptr<Clock> clock,
                                               std::shared_ptr<platform::QUICGroup> group) {
  try {
    co_await clock->sleep(kTeardownDelay);
  } catch (...) {
  }
  group->setStateHandler(nullptr);
  group->setNewStreamHandler(nullptr);
  group->cancel();
}

// Empty on a host, and empty on a device until its TLS check has recorded a certificate.
std::optional<Bytes> QUICConnection::peerFingerprint() const {
  if (!box_) return std::nullopt;
  return box_->value();
}

// Set by markReady, so it is empty before readiness.
std::optional<Bytes> QUICConnection::exporter() const {
  std::lock_guard guard(lock_);
  return exporter_;
}

// ---------------------------------------------------------------------------------------
// Sending

bool QUICConnection::handOver(StreamKind kind, Bytes bytes, platform::QUICStream::SendCompletion completion) {
  // Callers must hold lock_: streams_, isReady_ and isFinished_ are read here without taking it.
  auto found = streams_.find(kind);
  if (!isReady_ || isFinished_ || found == streams_.end()) return false;
  found->second->send(std::move(bytes), false, std::move(completion));
  return true;
}

// The message is encoded before the lock is taken, and a drop returns nothing. A transport error
// reported later for this send fails the connection.
void QUICConnection::send(const Message& message) {
  Bytes bytes = WireCodec::encode(message);
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  std::lock_guard guard(lock_);
  handOver(streamKind(message.channel()), std::move(bytes), [weak](std::optional<QUICTransportError> error) {
    auto self = weak.lock();
    if (self && error) self->finish(ConnectionState::failed("send failed: " + error->text));
  });
}

bool QUICConnection::sendVideo(const VideoFrame& frame) {
  return sendMedia(StreamKind::video, WireCodec::encodeVideoFrame(frame), &QUICConnection::videoFramesInFlight_,
                   &QUICConnection::videoBytesInFlight_, configuration_.maxVideoFramesInFlight,
                   configuration_.maxVideoBytesInFlight, "video send failed: ");
}

bool QUICConnection::sendAudio(const AudioPacket& packet) {
  return sendMedia(StreamKind::audio, WireCodec::encodeAudioPacket(packet), &QUICConnection::audioPacketsInFlight_,
                   &QUICConnection::audioBytesInFlight_, configuration_.maxAudioPacketsInFlight, maxAudioBytesInFlight,
                   "audio send failed: ");
}

// `count` and `byteCount` are member pointers that pick the video or the audio counters, and each
// send's completion releases its own counts.
bool QUICConnection::sendMedia(StreamKind kind, Bytes bytes, std::int64_t QUICConnection::*count,
                               std::int64_t QUICConnection::*byteCount, std::int64_t maxCount, std::int64_t maxBytes,
                               const char* failurePrefix) {
  auto size = static_cast<std::int64_t>(bytes.size());
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  std::lock_guard guard(lock_);
  if (!isReady_ || isFinished_ || !streams_.count(kind)) return false;
  // The counts before this item decide: the bytes in flight may pass the budget by one item.
  if (this->*count >= maxCount || this->*byteCount >= maxBytes) return false;
  // With the video defaults of 3 frames and 2,097,152 bytes, and 1,900,000 bytes in flight, a
  // 1,000,000-byte frame is still accepted, bringing the total to 2,900,000; every later frame is
  // refused until completions bring it back below the limit.
  this->*count += 1;
  this->*byteCount += size;
  return handOver(kind, std::move(bytes),
                  [weak, size, count, byteCount, failurePrefix](std::optional<QUICTransportError> error) {
                    auto self = weak.lock();
                    if (!self) return;
                    {
                      std::lock_guard inner(self->lock_);
                      (*self).*count -= 1;
                      (*self).*byteCount -= size;
                    }
                    if (error) self->finish(ConnectionState::failed(failurePrefix + error->text));
                  });
}

asio::awaitable<bool> QUICConnection::sendTransfer(Message message) {
  Bytes bytes = WireCodec::encode(message);
  auto size = static_cast<std::int64_t>(bytes.size());
  std::weak_ptr<QUICConnection> weak = weak_from_this();
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (!isReady_ || isFinished_ || !streams_.count(StreamKind::transfer)) co_return false;
      // A message always goes when nothing is in flight, so one bigger than the budget still goes
      // on its own. With the budget at 262,144 and 200,000 bytes in flight, a 100,000-byte message
      // would make 300,000, so it waits.
      bool fits =
          transferBytesInFlight_ == 0 || transferBytesInFlight_ + size <= configuration_.maxTransferBytesInFlight;
      if (fits) {
        transferBytesInFlight_ += size;
        handOver(StreamKind::transfer, std::move(bytes), [weak, size](std::optional<QUICTransportError> error) {
          auto self = weak.lock();
          if (!self) return;
          std::vector<TransferWaiter> waiters;
          {
            std::lock_guard inner(self->lock_);
            self->transferBytesInFlight_ -= size;
            // Every waiter is woken after each completion and retries under the lock; those that
            // still do not fit register again.
            waiters = std::move(self->transferWaiters_);
            self->transferWaiters_.clear();
          }
          for (auto& waiter : waiters) waiter.resume(true);
          if (error) self->finish(ConnectionState::failed("transfer send failed: " + error->text));
        });
        co_return true;
      }
    }
    // `bytes` has not been moved yet on this path, so the next pass can still send it.
    co_await waitForTransferRoom(size);
  }
}

// Completes with no value; sendTransfer re-checks everything on its next pass.
asio::awaitable<void> QUICConnection::waitForTransferRoom(std::int64_t size) {
  std::shared_ptr<QUICConnection> self = shared_from_this();
  auto initiation = [self, size](auto handler) {
    TransferWaiter waiter(std::move(handler));
    {
      std::lock_guard guard(self->lock_);
      // The same test as in sendTransfer, repeated under the lock. A completion that ran after
      // sendTransfer released the lock would otherwise leave this waiter unwoken.
      bool stillFull = self->transferBytesInFlight_ != 0 &&
                       self->transferBytesInFlight_ + size > self->configuration_.maxTransferBytesInFlight;
      if (!self->isFinished_ && stillFull) {
        self->transferWaiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter.resume(true);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiation, asio::use_awaitable);
}

// A snapshot only; it may be stale as soon as the lock is released.
std::int64_t QUICConnection::videoFramesInFlight() const {
  std::lock_guard guard(lock_);
  return videoFramesInFlight_;
}

std::int64_t QUICConnection::transferBytesInFlight() const {
  std::lock_guard guard(lock_);
  return transferBytesInFlight_;
}

}  // namespace brindlet
