/*
 * Binds a QUIC listener on the listener's strand, reports the bound port or the failure to
 * waitUntilReady() callers, and publishes a DNS-SD registration that is retried with back-off
 * whenever it fails. Each group the platform listener hands over becomes a host QUICConnection,
 * started at once and watched by an admission task; it is yielded on connections() only once
 * ready, and closed otherwise. Shared state sits under lock_, and the platform and timer callbacks
 * reach the listener through weak pointers, so they never keep it alive. stop() moves everything
 * out under the lock, then resumes, withdraws, cancels and finishes outside it.
 */
#include "kit/transport/QUICHostListener.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "kit/transport/QUICConfiguration.h"
#include "kit/transport/QUICConnection.h"
#include "kit/transport/QUICError.h"
#include "platform/dnssd/DNSSDError.h"
#include "platform/log/Log.h"

namespace brindlet {
namespace {

const platform::Logger& log() {
  static const platform::Logger logger("io.tavix.nolu.transport", "listener");
  return logger;
}

constexpr const char* kServiceType = "_nolu._udp";

}  // namespace

std::shared_ptr<QUICHostListener> QUICHostListener::create(asio::io_context& context, std::string hostName,
                                                           std::optional<UUID> hostID,
                                                           std::shared_ptr<SelfSignedIdentity> identity,
                                                           std::optional<std::uint16_t> port, bool advertise,
                                                           QUICConfiguration configuration,
                                                           std::shared_ptr<Clock> clock) {
  // Plain new rather than make_shared, because the constructor is private.
  return std::shared_ptr<QUICHostListener>(new QUICHostListener(context, std::move(hostName), hostID,
                                                                std::move(identity), port, advertise,
                                                                std::move(configuration), std::move(clock)));
}

// Members initialize in declaration order, so hostName_ is already set when identity_ falls back
// to an ephemeral identity; the moved-from hostName parameter must not be read there.
QUICHostListener::QUICHostListener(asio::io_context& context, std::string hostName, std::optional<UUID> hostID,
                                   std::shared_ptr<SelfSignedIdentity> identity, std::optional<std::uint16_t> port,
                                   bool advertise, QUICConfiguration configuration, std::shared_ptr<Clock> clock)
    : context_(context),
      hostName_(std::move(hostName)),
      hostID_(hostID),
      advertise_(advertise),
      requestedPort_(port),
      configuration_(std::move(configuration)),
      clock_(std::move(clock)),
      identity_(identity ? std::move(identity) : makeEphemeralIdentity(hostName_)),
      queue_(makeStrand(context.get_executor())) {
  // Read from identity_ after the fallback has run, so it is the fingerprint of whichever identity
  // is in use.
  certificateFingerprint_ = identity_->fingerprint;
}

// stop() does its work only on the first call, so a listener stopped earlier is not stopped twice.
QUICHostListener::~QUICHostListener() { stop(); }

void QUICHostListener::start() {
  platform::QUICParameters parameters = makeQUICParameters(identity_, nullptr, configuration_, context_.get_executor());
  std::shared_ptr<platform::QUICListener> listener = platform::QUICListener::make(context_, std::move(parameters));
  std::weak_ptr<QUICHostListener> weak = weak_from_this();
  // Weak capture: listener_ owns the platform listener and the listener owns this handler, so a
  // strong capture would form a cycle.
  listener->setNewGroupHandler([weak](std::shared_ptr<platform::QUICGroup> group) {
    if (auto self = weak.lock()) self->onGroup(std::move(group));
  });
  {
    std::lock_guard lock(lock_);
    // Stored before the bind is posted, so the posted step can tell whether stop() took it away in
    // between.
    listener_ = listener;
  }
  // Binding on the listener's queue plays the platform's state report: ready with the port,
  // or failed with the reason.
  const std::uint16_t port = requestedPort_.value_or(0);
  asio::post(queue_, [weak, listener, port] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->lock_);
      if (self->listener_ != listener) return;  // stopped meanwhile
    }
    // One IPv6 socket that takes IPv4 too, as the service is advertised on both; IPv4 alone
    // where the system has no IPv6.
    std::error_code error = listener->listen(asio::ip::udp::endpoint(asio::ip::udp::v6(), port));
    if (error == std::errc::address_family_not_supported) {
      log().notice("listener: no IPv6 on this system (%s); listening on IPv4 only", error.message().c_str());
      {
        std::lock_guard lock(self->lock_);
        self->ipv4Only_ = true;
      }
      error = listener->listen(asio::ip::udp::endpoint(asio::ip::udp::v4(), port));
    }
    if (error) {
      // onFailed() ends in stop(), so a listener that cannot bind also ends connections().
      self->onFailed(error);
    } else {
      self->onReady(listener->port());
    }
  });
}

// The port is recorded and the waiters are taken under lock_, then resumed outside it, because
// std::mutex is not recursive and a resumed waiter may call back into the listener.
void QUICHostListener::onReady(std::uint16_t port) {
  log().info("listener ready port=%hu advertise=%s", port, advertise_ ? "true" : "false");
  std::vector<PortWaiter> waiters;
  {
    std::lock_guard lock(lock_);
    boundPort_ = port;
    waiters = std::move(portWaiters_);
    // A moved-from vector is valid but unspecified, so clear() guarantees the list is empty.
    portWaiters_.clear();
  }
  // Called after boundPort_ is set; a retried advertise() later reuses the same port.
  if (advertise_) advertise(port);
  resumeWaiters(std::move(waiters), port);
}

void QUICHostListener::advertise(std::uint16_t port) {
  std::unique_ptr<platform::DNSSDRegistration> registration;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    // Each registration gets a fresh ID; events carrying an older ID are ignored, both here and in
    // advertisementFailed().
    id = ++registrationID_;
    platform::DNSSDService service{hostName_, kServiceType, "", port, {}, ipv4Only_};
    if (hostID_) service.txt.set("id", hostID_->uuidString());
    std::weak_ptr<QUICHostListener> weak = weak_from_this();
    registration = std::make_unique<platform::DNSSDRegistration>(
        queue_, std::move(service), [weak, id, port](const platform::DNSSDRegistrationEvent& event) {
          auto self = weak.lock();
          if (!self) return;
          // A successful registration resets the failure count, so the next failure starts again
          // at a 1 s delay, and clears loggedFailure_ so the same failure text is logged again.
          if (event.kind == platform::DNSSDRegistrationEvent::Kind::registered) {
            {
              std::lock_guard lock(self->lock_);
              if (self->stopped_ || id != self->registrationID_) return;
              self->advertisedName_ = event.name;
              self->advertisementFailures_ = 0;
              self->loggedFailure_.clear();
            }
            log().info("listener advertising on UDP %hu as \"%s\"", port, event.name.c_str());
            self->setAdvertisementProblem(std::nullopt);
          } else {
            // Not from inside the registration's own handler: the failure withdraws it.
            asio::post(self->queue_, [weak, id, port, error = event.error, reason = event.reason] {
              if (auto listener = weak.lock()) listener->advertisementFailed(id, port, error, reason);
            });
          }
        });
  }
  std::string failure, reason;
  // A DNSSDError carries a separate user-facing reason; any other exception supplies its what()
  // for both the log text and the problem.
  try {
    registration->start();
  } catch (const platform::DNSSDError& error) {
    failure = error.what();
    reason = error.reason();
  } catch (const std::exception& error) {
    failure = reason = error.what();
  }
  std::unique_ptr<platform::DNSSDRegistration> late;
  {
    std::lock_guard lock(lock_);
    if (stopped_ || !failure.empty()) {
      late = std::move(registration);  // stopped while it started, or never started: withdrawn
    } else {
      registration_ = std::move(registration);
    }
  }
  // Destroying the registration withdraws it; this happens after the lock is released, so the
  // withdrawal never runs under lock_.
  late.reset();
  // The ID taken above is still current unless another attempt began meanwhile, so
  // advertisementFailed() accepts this report.
  if (!failure.empty()) advertisementFailed(id, port, failure, reason);
}

void QUICHostListener::advertisementFailed(std::uint64_t registration, std::uint16_t port, const std::string& error,
                                           const std::string& reason) {
  std::unique_ptr<platform::DNSSDRegistration> failed;
  double delay = 0;
  std::int64_t attempt = 0;
  bool news = false;
  {
    std::lock_guard lock(lock_);
    if (stopped_ || registration != registrationID_) return;  // stopped, or reported already
    // Bumping the ID makes a second report from the same failed registration, or from this start
    // path, return early.
    ++registrationID_;                                        // what the failed registration still says is stale
    failed = std::move(registration_);
    advertisedName_.clear();
    delay = 1;
    // Doubles once per earlier failure until the delay reaches 30: with 0 failures it is 1 s, with
    // 3 it is 8 s, with 5 it is 32, capped to 30 below. The loop stops early, so a large count
    // never overflows the delay.
    for (std::int64_t k = 0; k < advertisementFailures_ && delay < 30; ++k) delay *= 2;
    delay = std::min(delay, 30.0);
    // Saturates instead of wrapping to a negative count.
    if (advertisementFailures_ < std::numeric_limits<std::int64_t>::max()) ++advertisementFailures_;
    attempt = advertisementFailures_;
    // Compared with the last logged text: the same failure repeated is retried without another
    // warning.
    news = error != loggedFailure_;
    loggedFailure_ = error;
  }
  failed.reset();  // withdrawn
  // Said once, and again when it changes: the retries of the same failure go on quietly.
  if (news) {
    log().warning(
        "advertisement failed: %s; listening on UDP %hu unadvertised (reachable by address only); retry %ld in %.0fs",
        error.c_str(), port, static_cast<long>(attempt), delay);
  }
  // Observers prefer the user-facing reason and fall back to the error text.
  setAdvertisementProblem(reason.empty() ? error : reason);
  // The retry holds only a weak pointer and its own clock, so a pending retry never keeps the
  // listener alive.
  auto retry = [](std::weak_ptr<QUICHostListener> weak, std::shared_ptr<Clock> clock, Clock::Duration wait,
                  std::uint16_t port) -> asio::awaitable<void> {
    co_await clock->sleep(wait);
    if (auto self = weak.lock()) self->advertise(port);
  };
  // Converts the delay in seconds, a double, to the clock's own duration type.
  const auto wait = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay));
  Task task = Task::spawn(queue_, retry(weak_from_this(), clock_, wait, port));
  std::lock_guard lock(lock_);
  if (!stopped_) advertisementRetry_ = std::move(task);  // otherwise dropping it cancels it
}

std::optional<std::string> QUICHostListener::advertisementProblem() const {
  std::lock_guard lock(lock_);
  return advertisementProblem_;
}

void QUICHostListener::watchAdvertisement(std::function<void(std::optional<std::string>)> observer) {
  std::weak_ptr<QUICHostListener> weak = weak_from_this();
  // Posted to queue_, so storing the observer and telling it the current value stay in order with
  // the changes setAdvertisementProblem() reports there. An empty observer clears the previous one
  // and is not called.
  asio::post(queue_, [weak, observer = std::move(observer)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> now;
    {
      std::lock_guard lock(self->lock_);
      self->advertisementObserver_ = observer;
      now = self->advertisementProblem_;
    }
    if (observer) observer(now);
  });
}

// On the listener's queue.
void QUICHostListener::setAdvertisementProblem(std::optional<std::string> problem) {
  std::function<void(std::optional<std::string>)> observer;
  {
    std::lock_guard lock(lock_);
    // Reporting the same value again notifies nobody.
    if (advertisementProblem_ == problem) return;
    advertisementProblem_ = problem;
    observer = advertisementObserver_;
  }
  // The observer is copied under the lock and called outside it, so it may call back into the
  // listener.
  if (observer) observer(std::move(problem));
}

void QUICHostListener::onFailed(const std::error_code& error) {
  log().error("listener failed: %s", error.message().c_str());
  std::vector<PortWaiter> waiters;
  {
    std::lock_guard lock(lock_);
    // Recorded so a later waitUntilReady() throws this error at once instead of parking; stop()
    // then finds portWaiters_ already empty.
    startError_ = error;
    waiters = std::move(portWaiters_);
    portWaiters_.clear();
  }
  resumeWaiters(std::move(waiters), PortFailure{PortFailure::Kind::failed, error});
  stop();
}

void QUICHostListener::PortFailure::raise() const {
  switch (kind) {
    case Kind::failed:
      // Each waiter builds its own exception from the stored code here, on its own thread.
      throw std::system_error(error);
    case Kind::stopped:
      throw QUICError::failed("stopped");
    case Kind::cancelled:
      break;
  }
  // Cancelled waits end with operation_aborted, the error asio uses for cancelled operations.
  throw asio::system_error(asio::error::operation_aborted);
}

void QUICHostListener::resumeWaiters(std::vector<PortWaiter> waiters, const PortResult& result) {
  for (auto& waiter : waiters) {
    if (waiter.parked) waiter.parked.resume(result);
  }
}

// Ends one parked waitUntilReady() whose task was cancelled.
struct QUICHostListener::CancelPortWait {
  // Holds the listener weakly, so a connected cancellation slot does not keep it alive.
  CancelPortWait(std::weak_ptr<QUICHostListener> l, std::uint64_t i) : listener(std::move(l)), id(i) {}
  void operator()(asio::cancellation_type) const {
    if (auto self = listener.lock()) self->cancelWaiter(id);
  }
  std::weak_ptr<QUICHostListener> listener;
  std::uint64_t id;
};

void QUICHostListener::cancelWaiter(std::uint64_t id) {
  std::vector<PortWaiter> taken;
  {
    std::lock_guard lock(lock_);
    // A waiter already resumed and removed by onReady(), onFailed() or stop() is not found, and
    // the cancellation does nothing.
    for (auto it = portWaiters_.begin(); it != portWaiters_.end(); ++it) {
      if (it->id == id) {
        taken.push_back(std::move(*it));
        portWaiters_.erase(it);
        break;
      }
    }
  }
  resumeWaiters(std::move(taken), PortFailure{PortFailure::Kind::cancelled, {}});
}

asio::awaitable<std::uint16_t> QUICHostListener::waitUntilReady() {
  std::shared_ptr<QUICHostListener> self = shared_from_this();
  // (The initiation is a statement of its own: g++ 12 destroys a temporary lambda inside a
  // co_await expression twice.)
  auto initiation = [self](auto handler) {
    detail::Parked<PortResult> waiter(std::move(handler));
    PortResult now;
    {
      std::lock_guard lock(self->lock_);
      if (self->boundPort_) {
        now = *self->boundPort_;
      } else if (self->startError_) {
        now = PortFailure{PortFailure::Kind::failed, *self->startError_};
      } else if (self->stopped_) {
        // Stopped before it was ready or failed: no event will ever answer.
        now = PortFailure{PortFailure::Kind::stopped, {}};
      } else {
        // The slot is read before the waiter is moved into portWaiters_, and the cancel handler is
        // installed under the same lock, so a cancellation always finds the waiter by its ID.
        auto slot = waiter.cancellationSlot();
        const std::uint64_t id = ++self->lastWaiterID_;
        self->portWaiters_.push_back({id, std::move(waiter)});
        if (slot.is_connected()) slot.template emplace<CancelPortWait>(std::weak_ptr<QUICHostListener>(self), id);
        return;
      }
    }
    // Resumed outside lock_, like every other resumption here.
    waiter.resume(std::move(now));
  };
  PortResult result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(PortResult)>(initiation, asio::use_awaitable);
  // Failures are turned into exceptions here, in the waiting coroutine.
  if (const auto* failure = std::get_if<PortFailure>(&result)) failure->raise();
  co_return std::get<std::uint16_t>(result);
}

void QUICHostListener::onGroup(std::shared_ptr<platform::QUICGroup> group) {
  auto connection = QUICConnection::makeHost(std::move(group), configuration_, clock_);
  // Started before the lock is taken; a connection accepted after stop() is still started, then
  // dropped with its task below.
  connection->start();
  // The connection's own handshake and stream timers bound this wait.
  Task admission = Task::spawn(makeStrand(context_.get_executor()), awaitConnection(weak_from_this(), connection));
  std::lock_guard lock(lock_);
  if (stopped_) return;  // dropping the task cancels it and the connection is closed
  // Finished admissions are pruned on each accept, so the list grows only with connections still
  // waiting to become ready.
  std::erase_if(admissions_, [](const Task& task) { return !task.isRunning(); });
  admissions_.push_back(std::move(admission));
}

asio::awaitable<void> QUICHostListener::awaitConnection(std::weak_ptr<QUICHostListener> weak,
                                                        std::shared_ptr<QUICConnection> connection) {
  try {
    co_await connection->waitUntilReady();
  } catch (const std::exception&) {
    // A device whose handshake or streams did not come up is never handed out.
    connection->close();
    co_return;
  }
  auto self = weak.lock();
  if (!self) co_return;
  bool stopped;
  {
    std::lock_guard lock(self->lock_);
    stopped = self->stopped_;
  }
  // A connection that became ready after stop() is closed instead of yielded on a stream that has
  // ended.
  if (stopped) {
    connection->close();
  } else {
    self->connections_.yield(connection);
  }
}

std::string QUICHostListener::advertisedName() const {
  std::lock_guard lock(lock_);
  return advertisedName_;
}

void QUICHostListener::stop() {
  std::shared_ptr<platform::QUICListener> listener;
  std::unique_ptr<platform::DNSSDRegistration> registration;
  std::vector<PortWaiter> waiters;
  std::vector<Task> admissions;
  Task retry;
  {
    std::lock_guard lock(lock_);
    if (!stopped_) {
      stopped_ = true;
      listener = std::move(listener_);
      registration = std::move(registration_);
      waiters = std::move(portWaiters_);
      portWaiters_.clear();
      admissions = std::move(admissions_);
      admissions_.clear();
      retry = std::move(advertisementRetry_);
    }
  }
  // Parked waiters end with "stopped", then the advertisement is withdrawn and the platform
  // listener cancelled; the admissions and the retry are dropped when stop() returns, which
  // cancels them.
  if (!waiters.empty()) resumeWaiters(std::move(waiters), PortFailure{PortFailure::Kind::stopped, {}});
  if (registration) registration->withdraw();
  if (listener) listener->cancel();
  connections_.finish();
}

}  // namespace brindlet
