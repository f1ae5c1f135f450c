/*
 * Carries out the session actor: each public operation wraps its body in isolated(), so it runs on
 * the session's strand, and the private ...Isolated helpers are the bodies that run inside that
 * turn. run() takes messages from the connection in bursts, drops superseded ones, lets the auth
 * gate judge each message it does not already admit, and hands the rest to dispatch(). dispatch()
 * routes a hello to the hello check and, once a hello is accepted, every other message to the
 * SessionDispatch entry for its type. Host status goes out only after the hello is acknowledged
 * and only when it changed, and end() stops the features before it closes the connection and
 * publishes the ended phase.
 */
#include "host/session/HostSession.h"

#include <chrono>
#include <exception>

#include "host/HostLog.h"
#include "host/capture/PowerManaging.h"
#include "host/session/AppsFeature.h"
#include "host/session/AudioFeature.h"
#include "host/session/ClipboardFeature.h"
#include "host/session/CursorFeature.h"
#include "host/session/FileTransferFeature.h"
#include "host/session/InputFeature.h"
#include "host/session/MessageCoalescing.h"
#include "host/session/MenuActionsFeature.h"
#include "host/session/SessionDispatch.h"
#include "host/session/StreamingFeature.h"
#include "host/session/TextFocusFeature.h"
#include "host/session/ThumbnailsFeature.h"
#include "host/session/WindowFocusFeature.h"
#include "kit/protocol/WireError.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace brindlet::host {

namespace {

// How long a final message gets on the wire before the connection is closed.
constexpr auto flushDelay = std::chrono::milliseconds(200);
// Messages taken from the connection at once, at most.
constexpr std::size_t maxBurst = 64;

// Used by dispatch for a handler that threw; the message name is copied into a std::string to get
// a terminated C string for the format.
void logHandlerFailure(const Message& message, const std::exception& error) {
  sessionLog().error("%s failed: %s", std::string(message.name()).c_str(), error.what());
}

}  // namespace

// make_shared needs a public constructor, and Token marks calls that come from here; the session
// is then owned by a shared_ptr, as the shared_from_this in every operation requires.
std::shared_ptr<HostSession> HostSession::make(const Executor& executor, std::shared_ptr<Connection> connection,
                                               HostEnvironment env, std::shared_ptr<HostAuthGating> authGate,
                                               std::optional<Bytes> fixedClientKey, StatusHandler onStatus) {
  return std::make_shared<HostSession>(Token{}, executor, std::move(connection), std::move(env), std::move(authGate),
                                       std::move(fixedClientKey), std::move(onStatus));
}

// Member order matters: the features are built after the session record they reach through *this,
// and later features get references to earlier ones (window focus to streaming, input and apps to
// window focus).
HostSession::HostSession(Token, const Executor& executor, std::shared_ptr<Connection> connection, HostEnvironment env,
                         std::shared_ptr<HostAuthGating> authGate, std::optional<Bytes> fixedClientKey,
                         StatusHandler onStatus)
    : Actor(executor),
      connection_(std::move(connection)),
      env_(std::move(env)),
      onStatus_(std::move(onStatus)),
      authGate_(std::move(authGate)),
      fixedClientKey_(std::move(fixedClientKey)),
      streaming_(std::make_unique<StreamingFeature>(*this)),
      windowFocus_(std::make_unique<WindowFocusFeature>(*this, *streaming_)),
      input_(std::make_unique<InputFeature>(*this, *windowFocus_)),
      clipboard_(std::make_unique<ClipboardFeature>(*this)),
      audio_(std::make_unique<AudioFeature>(*this)),
      apps_(std::make_unique<AppsFeature>(*this, *windowFocus_)),
      files_(std::make_unique<FileTransferFeature>(*this)),
      menuActions_(std::make_unique<MenuActionsFeature>(*this)),
      textFocus_(std::make_unique<TextFocusFeature>(*this)),
      cursor_(std::make_unique<CursorFeature>(*this)),
      thumbnails_(std::make_unique<ThumbnailsFeature>(*this)),
      features_(this, streaming_.get(), input_.get(), clipboard_.get(), audio_.get(), windowFocus_.get(), apps_.get(),
                files_.get(), menuActions_.get(), cursor_.get(), thumbnails_.get()) {
  // Done after construction because streaming_ is built before windowFocus_ exists, so this link
  // cannot be passed to streaming's constructor.
  streaming_->setFocusMode(windowFocus_.get());
}

HostSession::~HostSession() = default;

// The caller's co_await returns only once run() has ended the session.
asio::awaitable<void> HostSession::start() { return isolated(run()); }

asio::awaitable<void> HostSession::handle(Message message) {
  // The message lives in this coroutine's frame while its handler runs.
  return isolated([](std::shared_ptr<HostSession> self, Message owned) -> asio::awaitable<void> {
    // self keeps the session alive for the whole handling, even if every other owner drops it
    // meanwhile.
    co_await self->dispatch(owned);
  }(shared_from_this(), std::move(message)));
}

asio::awaitable<void> HostSession::replaced(std::string byDeviceName) {
  // The name moves into the isolated coroutine, which sends SessionReplaced and closes the
  // connection after the flush delay.
  return isolated(replacedIsolated(std::move(byDeviceName)));
}

asio::awaitable<void> HostSession::setKeepAwake(bool keepAwake) {
  return isolated([](std::shared_ptr<HostSession> self, bool value) -> asio::awaitable<void> {
    self->keepAwake_ = value;
    // Before the hello is acknowledged the value is only stored, so no display assertion is taken
    // for a device that has not been accepted.
    if (self->helloAcked_) self->updateKeepAwake();
    co_return;
  }(shared_from_this(), keepAwake));
}

asio::awaitable<void> HostSession::sendRelayConfig() { return isolated(sendRelayConfigIsolated()); }

asio::awaitable<void> HostSession::refreshHostStatus(bool force) {
  return isolated([](std::shared_ptr<HostSession> self, bool value) -> asio::awaitable<void> {
    // force sends the report even when it equals the one last sent.
    self->refreshHostStatusIsolated(value);
    co_return;
  }(shared_from_this(), force));
}

asio::awaitable<HostStateReport> HostSession::currentHostState() {
  return isolated([](std::shared_ptr<HostSession> self) -> asio::awaitable<HostStateReport> {
    co_return self->currentHostStateIsolated();
  }(shared_from_this()));
}

asio::awaitable<SessionStatus> HostSession::status() {
  return isolated([](std::shared_ptr<HostSession> self) -> asio::awaitable<SessionStatus> {
    // A copy of status_ taken on the strand, between the steps of other operations.
    co_return self->status_;
  }(shared_from_this()));
}

asio::awaitable<void> HostSession::displaysChanged() {
  return isolated([](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
    co_await self->streaming_->displaysChanged();
  }(shared_from_this()));
}

asio::awaitable<void> HostSession::captureSuspended(std::string reason) {
  return isolated([](std::shared_ptr<HostSession> self, std::string value) -> asio::awaitable<void> {
    co_await self->streaming_->captureSuspended(std::move(value));
  }(shared_from_this(), std::move(reason)));
}

asio::awaitable<void> HostSession::resumeCapture(bool restart) {
  return isolated([](std::shared_ptr<HostSession> self, bool value) -> asio::awaitable<void> {
    co_await self->streaming_->resumeCapture(value);
  }(shared_from_this(), restart));
}

asio::awaitable<void> HostSession::hostNote(std::optional<std::string> note) {
  return isolated([](std::shared_ptr<HostSession> self, std::optional<std::string> value) -> asio::awaitable<void> {
    self->hostNoteIsolated(std::move(value));
    co_return;
  }(shared_from_this(), std::move(note)));
}

asio::awaitable<void> HostSession::setLifecycleState(HostStateReport state) {
  return isolated([](std::shared_ptr<HostSession> self, HostStateReport value) -> asio::awaitable<void> {
    self->lifecycleState_ = std::move(value);
    // Sent only if the report differs from the last one sent; while this state is not ok it hides
    // any capture problem.
    self->refreshHostStatusIsolated(false);
    co_return;
  }(shared_from_this(), std::move(state)));
}

void HostSession::hostNoteIsolated(std::optional<std::string> note) {
  // The same note as now, both none included, is neither logged nor published, so repeating a note
  // does not call the status handler again.
  if (note == status_.note) return;
  sessionLog().info("host note: %s", note ? note->c_str() : "(cleared)");
  status_.note = std::move(note);
  publishStatus();
}

asio::awaitable<void> HostSession::run() {
  auto self = shared_from_this();
  // What was copied before the session is never sent to the device.
  clipboard_->markCurrent();
  sessionLog().info("connection accepted");
  // The gate is started before the first message is read.
  if (authGate_) co_await authGate_->start();
  auto messages = connection_->messages();
  // A key or click goes to this computer before the transport goes on with the datagram that
  // brought it (acknowledging it, sending): on the transport's thread when the session is idle.
  messages.resumeConsumerAtOnce();
  std::vector<Message> burst;
  // next() yields nothing once the connection's message stream has ended, which leaves the loop
  // and ends the session.
  while (auto first = co_await messages.next()) {
    // What else has arrived meanwhile is taken with it, so that a burst of switches or repeated
    // requests is carried out once, for its newest (MessageCoalescing.h).
    burst.clear();
    burst.push_back(std::move(*first));
    // Only messages already buffered are taken, without waiting, and at most 64, so one pass
    // handles a bounded batch and the rest waits for the next next().
    while (burst.size() < maxBurst) {
      auto more = messages.nextIfBuffered();
      if (!more) break;
      burst.push_back(std::move(*more));
    }
    // A single message has nothing that could supersede it.
    if (burst.size() > 1) dropSuperseded(burst);
    for (const Message& message : burst) {
      // Session traffic of an admitted device goes straight on, without a turn on the gate's strand.
      if (authGate_ && !authGate_->admits(message) && co_await authGate_->handle(message) != AuthVerdict::proceed) {
        // The gate answered other than proceed: the message is left to the gate and not
        // dispatched.
        continue;
      }
      co_await dispatch(message);
    }
  }
  // The gate hears of the close before the features are stopped.
  if (authGate_) co_await authGate_->connectionClosed();
  co_await end();
}

asio::awaitable<void> HostSession::dispatch(const Message& message) {
  auto self = shared_from_this();
  // A hello is checked whenever it comes, whether or not one was accepted before.
  if (const auto* hello = message.as<msg::Hello>()) {
    co_await checkDeviceAndHandleHello(*hello);
    co_return;
  }
  if (!client_) {
    // Before an accepted hello only the video switch is noted, for the hello to honour.
    if (const auto* video = message.as<msg::SetVideoEnabled>()) streaming_->noteVideoEnabled(video->enabled);
    co_return;
  }
  // A non-empty unavailable names a feature this host lacks; an entry without a handler drops the
  // message quietly.
  const auto& entry = SessionDispatch::standard().entry(message.type());
  if (!entry.unavailable.empty()) {
    reportUnavailable(message.type(), message.name(), entry.unavailable);
    co_return;
  }
  if (!entry.handler) co_return;
  // A failing service ends that message's handling only; the session carries on.
  try {
    co_await entry.handler(features_, message);
  } catch (const asio::system_error& error) {
    // Cancellation is not a service failure: it is rethrown so the coroutine unwinds rather than
    // carrying on.
    if (error.code() == asio::error::operation_aborted) throw;
    logHandlerFailure(message, error);
  } catch (const std::exception& error) {
    logHandlerFailure(message, error);
  }
}

void HostSession::reportUnavailable(std::uint8_t type, std::string_view messageName, std::string_view feature) {
  // One bit per possible uint8 type value (256), so a device that repeats, say, type 42 gets one
  // notice, not one per message.
  if (unavailableSaid_.test(type)) return;
  unavailableSaid_.set(type);
  // %.*s with an int length prints string_views that need not be null-terminated.
  sessionLog().notice("%.*s ignored: %.*s not available on this host yet", static_cast<int>(messageName.size()),
                      messageName.data(), static_cast<int>(feature.size()), feature.data());
}

void HostSession::send(const Message& message) {
  // A message that cannot be encoded (over the frame size limit) is not sent; whatever sent it,
  // a handler or one of the periodic loops, goes on.
  try {
    connection_->send(message);
  } catch (const WireError& error) {
    sessionLog().error("%s not sent: %s", std::string(message.name()).c_str(), error.what());
  }
}

const std::vector<DisplayInfo>& HostSession::displays() const { return streaming_->displays(); }

const std::optional<DisplayInfo>& HostSession::currentDisplay() const { return streaming_->currentDisplay(); }

ChangeCountBox& HostSession::clipboardMark() { return clipboard_->mark(); }

void HostSession::setCaptureProblem(std::optional<HostStateReport> problem) {
  // Stored, then sent through refreshHostStatusIsolated, which sends only after the hello and only
  // on a change.
  captureProblem_ = std::move(problem);
  refreshHostStatusIsolated(false);
}

asio::awaitable<void> HostSession::replacedIsolated(std::string byDeviceName) {
  auto self = shared_from_this();
  connection_->send(msg::SessionReplaced{std::move(byDeviceName)});
  co_await closeAfterFlush();
}

asio::awaitable<void> HostSession::closeAfterFlush() {
  try {
    // The sleep gives the final message 200 ms on the wire before the close.
    co_await env_.clock->sleep(flushDelay);
  } catch (const std::exception&) {
    // Cancelled: the connection is closed all the same.
  }
  connection_->close();
}

asio::awaitable<void> HostSession::sendRelayConfigIsolated() {
  auto self = shared_from_this();
  // Relay details go only to a device whose hello was acknowledged.
  if (!helloAcked_) co_return;
  std::optional<Bytes> key = fixedClientKey_;
  // With a gate, its authenticated key replaces the fixed one, which may leave no key at all.
  if (authGate_) key = co_await authGate_->authenticatedPublicKey();
  if (!key || !env_.relayConfig) co_return;
  auto provision = env_.relayConfig(*key);
  // With no provision or no relays to offer, nothing is sent.
  if (!provision || provision->relays.empty()) co_return;
  connection_->send(msg::RelayConfig{provision->relays, provision->grant});
}

void HostSession::updateKeepAwake() {
  if (keepAwake_) {
    // Guards: no assertion held yet (never a second one), a client accepted, the session not
    // ended, and a power manager present.
    if (!assertionID_ && client_ && status_.phase != SessionStatus::Phase::ended && env_.power) {
      assertionID_ = env_.power->holdDisplayAwake("Nolu remote session");
    }
    return;
  }
  // keepAwake off releases whatever assertion is held.
  releaseKeepAwake();
}

void HostSession::releaseKeepAwake() {
  if (!assertionID_) return;
  // The power manager releases it only while it still holds it: an assertion the
  // application released already is not released twice.
  env_.power->release(*assertionID_);
  assertionID_.reset();
}

HostStateReport HostSession::currentHostStateIsolated() const {
  // A lifecycle state other than ok (sleep, lock) wins over a capture problem; with neither, a
  // default-constructed report is returned.
  if (lifecycleState_.state != HostState::ok) return lifecycleState_;
  if (captureProblem_) return *captureProblem_;
  return HostStateReport{};
}

void HostSession::refreshHostStatusIsolated(bool force) {
  if (!helloAcked_) return;
  auto report = currentHostStateIsolated();
  // lastSentStatus_ is compared with the report, so a capture problem set and cleared between two
  // refreshes sends nothing; force resends the same report.
  if (!force && lastSentStatus_ == report) return;
  sendHostStatus(std::move(report));
}

void HostSession::sendHostStatus(HostStateReport report) {
  // Remembered before sending, so the next refresh compares against what the device was told.
  lastSentStatus_ = report;
  connection_->send(msg::HostStatus{report.state, std::move(report.detail)});
}

void HostSession::publishStatus() {
  if (onStatus_) onStatus_(status_);
}

// Seconds as a double, e.g. 1.5 for 1500 ms of uptime.
double HostSession::uptime() const { return std::chrono::duration<double>(env_.clock->uptimeNow()).count(); }

asio::awaitable<void> HostSession::end() {
  auto self = shared_from_this();
  // No transfer is left half-written.
  files_->stop();
  // One of the awaited steps: the session is re-entrant here, so other operations may run between
  // the stops.
  co_await windowFocus_->stopApps();
  menuActions_->stop();
  textFocus_->stop();
  audio_->end();
  apps_->stop();
  releaseKeepAwake();
  clipboard_->stop();
  cursor_->stop();
  thumbnails_->stop();
  // Keys and buttons the device still held are released before streaming stops.
  input_->releaseAll();
  co_await streaming_->stop();
  connection_->close();
  // The phase is set to ended only after everything has stopped; updateKeepAwake checks it, so no
  // new assertion is taken afterwards.
  status_.phase = SessionStatus::Phase::ended;
  sessionLog().info("session ended");
  publishStatus();
  co_return;
}

}  // namespace brindlet::host
