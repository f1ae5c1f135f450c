/*
 * Runs the host application on one main strand. make() wires the pairing prompter back to the UI,
 * and start() probes for encoders on a separate thread. Once encoders exist, bootstrapSecurity()
 * loads the identity and starts the listener supervisor, remote access, power events and loopback
 * accepting. Each accepted connection becomes a candidate keyed by a random UUID; authentication
 * (or loopback, which skips it) makes it the current session, replacing or closing the previous
 * one. Coroutines hold the model only weakly and check it again after each suspension, while
 * keep() holds their tasks. stop() closes every connection and waits on sessionEnds_ until all
 * candidates have dropped.
 */
#include "host/app/AppModel.h"

#include "host/HostLog.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/app/HostName.h"
#include "host/app/NetworkPathWatch.h"
#include "host/capture/VideoEncoder.h"
#include "kit/relay/InviteCode.h"
#include "kit/relay/RelaySigner.h"
#include "kit/support/Task.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace brindlet::host {

namespace {

// Every authentication gate made in acceptConnection gets these same limits.
constexpr AuthTimeouts gateTimeouts{10, 120, 60, 0.2};
// Sorts oldest pairing first. stable_sort keeps devices with equal pairedAt in the store's order,
// so repeated reloads give the same list.
std::vector<PairedDevice> sortedByPairing(std::vector<PairedDevice> devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
  return devices;
}

}  // namespace

// Builds the model behind a shared_ptr first, because the prompter callbacks need a weak_ptr to
// it, which the constructor cannot take of itself.
std::shared_ptr<AppModel> AppModel::make(const Executor& executor, Strand mainStrand,
                                         std::shared_ptr<PowerManaging> power, std::shared_ptr<HostListener> loopback,
                                         Services services) {
  auto model = std::make_shared<AppModel>(executor, std::move(mainStrand), std::move(power), std::move(loopback),
                                          std::move(services));
  std::weak_ptr<AppModel> weak = model;
  // A prompt that fires after the model is gone, or before the UI has set showConfirmation, does
  // nothing.
  model->prompter_->onPresent = [weak](const PairingPrompter::Pending& pending) {
    if (auto self = weak.lock(); self && self->showConfirmation) self->showConfirmation(pending);
  };
  model->prompter_->onDismiss = [weak] {
    if (auto self = weak.lock(); self && self->closeConfirmation) self->closeConfirmation();
  };
  return model;
}

AppModel::AppModel(const Executor& executor, Strand mainStrand, std::shared_ptr<PowerManaging> power,
                   std::shared_ptr<HostListener> loopback, Services services)
    : executor_(executor),
      main_(std::move(mainStrand)),
      power_(std::move(power)),
      loopback_(std::move(loopback)),
      services_(std::move(services)),
      prompter_(PairingPrompter::make(main_)) {
  // A clock is required because the lifecycle, the probe retries, the identity retries and the
  // permission polling all sleep on it.
  if (!services_.clock) throw std::invalid_argument("the application model needs a clock");
  lifecycle_ = CaptureLifecycle::make(main_, power_, services_.isDisplayAsleep, services_.clock);
  // Permissions, the login item and keep-awake are read once here, so the first later comparison
  // is made against real values rather than defaults.
  if (services_.permissions) permissions_ = Permissions::current(*services_.permissions);
  launchAtLogin_ = services_.loginItem && services_.loginItem->isEnabled();
  if (services_.keepDisplayAwake) keepDisplayAwake_ = services_.keepDisplayAwake();
}

AppModel::~AppModel() {
  // Also called by stop(), so after a stop these steps run a second time.
  stopWatching();
  // Whatever stop() did not wait for: the connections close and the session tasks are
  // cancelled with the model.
  for (auto& [id, candidate] : candidates_) candidate.connection->close();
  // The probe's result goes to the main strand: the probe must be done before the executor
  // that strand belongs to can go. Nothing on the probe thread holds the model.
  probeThread_.join();
}

void AppModel::stopWatching() {
  if (systemEvents_) systemEvents_->stop();
  powerEvents_.finish();
  if (supervisor_) supervisor_->stop();
}

asio::awaitable<void> AppModel::stop() {
  // The strong reference keeps the model alive through the waits below, even if its owner lets go
  // during stop.
  auto self = shared_from_this();
  stopWatching();
  // Set before the connections close, so that dropCandidate reports each ending on sessionEnds_,
  // which the loop below waits on.
  stopping_ = true;
  // Every session ends as when its device leaves: its own teardown runs (it lets go of the
  // display, of pressed keys and of capture), then its run drops its candidate.
  for (auto& [id, candidate] : candidates_) candidate.connection->close();
  // Waits until the map is empty instead of counting ends, since each dropCandidate removes
  // exactly its own entry; a finished stream ends the wait early.
  while (!candidates_.empty()) {
    if (!co_await sessionEnds_.next()) break;
  }
  // Finishing the stream makes any later wait on it return at once.
  sessionEnds_.finish();
}

void AppModel::changed() {
  // Every state change funnels into this one notification; it does nothing while no onChange is
  // set.
  if (onChange) onChange();
}

void AppModel::keep(Task task) {
  // Running tasks are kept with the model; finished ones are dropped on each insert, so the list
  // grows only with live work.
  std::erase_if(tasks_, [](const Task& t) { return !t.isRunning(); });
  tasks_.push_back(std::move(task));
}

void AppModel::start() {
  // Guards start() so that a second call is a no-op.
  if (started_) return;
  started_ = true;
  // Prunes inbox entries more than a day (86,400 s) older than the wall time read now. The inbox
  // and that time are captured by value, so the job never touches the model.
  if (services_.inbox) {
    // Off the main strand; nobody waits for it.
    asio::post(executor_,
               [inbox = *services_.inbox, now = services_.clock->wallNow()] { inbox.prune(86'400, now, {}); });
  }
  if (services_.permissions) {
    keep(Task::spawn(main_, pollPermissions(weak_from_this(), services_.clock, services_.permissions)));
  }
  // Everything else hangs off the probe: bootstrapSecurity runs only after an encoder factory
  // exists, so no listener is made before that.
  probeTask_ = Task::spawn(
      main_, probeEncoders(weak_from_this(), services_.probeEncoders, probeThread_.get_executor(), services_.clock));
}

asio::awaitable<void> AppModel::probeEncoders(std::weak_ptr<AppModel> weak,
                                              std::function<std::shared_ptr<EncoderFactory>()> probe,
                                              asio::thread_pool::executor_type thread, std::shared_ptr<Clock> clock) {
  // The probe blocks on the probe thread; its result comes back to the main strand. A probe
  // that fails has not finished: the encoder is still being checked (so the panel says), no
  // connection is taken, and it is tried again with the listener's back-off.
  std::shared_ptr<EncoderFactory> encoders;
  // failures counts 0, 1, 2, and so on. Attempt n waits BackoffPolicy::delay(n) and is logged as
  // retry n+1, with the seconds printed to zero decimals.
  for (std::int64_t failures = 0;; ++failures) {
    // probeBlocking runs on the probe thread; this coroutine resumes on its own strand once it
    // returns.
    encoders = co_await asio::co_spawn(thread, probeBlocking(probe), asio::use_awaitable);
    if (encoders) break;
    const double delay = BackoffPolicy{}.delay(failures);
    encoderLog().error("encoder probe: retry %ld in %.*fs", static_cast<long>(failures + 1), 0, delay);
    co_await clock->sleep(Clock::seconds(delay));
    // The model is checked only after the sleep, so a stop() during the wait ends the loop at the
    // next wake without the sleep keeping the model alive.
    auto self = weak.lock();
    if (!self || self->stopping_) co_return;
  }
  auto self = weak.lock();
  if (!self) co_return;
  // The encoder state is published before the identity is loaded, so the panel shows the encoder
  // ready even when the identity then fails.
  self->encoders_ = encoders;
  self->supportedProfiles_ = encoders->supportedProfiles();
  self->encoderReady_ = true;
  self->changed();
  self->bootstrapSecurity();
}

asio::awaitable<std::shared_ptr<EncoderFactory>> AppModel::probeBlocking(
    std::function<std::shared_ptr<EncoderFactory>()> probe) {
  // Turns both a null factory and a thrown exception into nullptr, so the retry loop has a single
  // failure signal; each case is logged with its cause.
  try {
    auto encoders = probe();
    if (!encoders) encoderLog().error("encoder probe failed: no encoder factory");
    co_return encoders;
  } catch (const std::exception& error) {
    encoderLog().error("encoder probe failed: %s", error.what());
  }
  co_return nullptr;
}

asio::awaitable<void> AppModel::pollPermissions(std::weak_ptr<AppModel> weak, std::shared_ptr<Clock> clock,
                                                std::shared_ptr<Permissions::System> system) {
  // Polls every two seconds for as long as its task lives and notifies only when the status
  // differs. The model is locked just for the comparison, so the loop never keeps it alive.
  for (;;) {
    if (auto self = weak.lock()) {
      Permissions::Status status = Permissions::current(*system);
      if (!(status == self->permissions_)) {
        self->permissions_ = status;
        self->changed();
      }
    }
    co_await clock->sleep(std::chrono::seconds(2));
  }
}

void AppModel::bootstrapSecurity() {
  UUID hostID = services_.hostID;
  std::string hostName = localizedHostName();
  std::shared_ptr<SelfSignedIdentity> identity;
  try {
    identity = services_.loadIdentity();
    // A null identity takes the same retry path as a thrown error.
    if (!identity) throw std::runtime_error("no identity was made");
  } catch (const std::exception& error) {
    securityError_ = std::string("Could not load the host identity: ") + error.what();
    transportLog().error("%s", securityError_->c_str());
    // The stored items stay as they are; loading is tried again with the listener's back-off
    // (a folder made readable again, a disk with room again).
    const double delay = BackoffPolicy{}.delay(identityAttempts_);
    // The delay is taken before the count goes up, so the first retry uses delay(0) and is logged
    // as retry 1.
    ++identityAttempts_;
    transportLog().error("host identity: retry %ld in %.*fs", static_cast<long>(identityAttempts_), 0, delay);
    keep(Task::spawn(main_, retrySecurity(weak_from_this(), services_.clock, delay)));
    changed();
    // Loopback connections need no identity, so they are accepted even while loading keeps
    // failing.
    startLoopbackAccepting();
    return;
  }
  if (identityAttempts_ > 0)
    transportLog().notice("host identity loaded after %ld retries", static_cast<long>(identityAttempts_));
  securityError_.reset();
  auto store = services_.openPairedDevices();
  // The service shares the model's prompter, so pairing requests reach the UI through the
  // callbacks set in make().
  auto service = std::make_shared<HostPairingService>(executor_, hostID, hostName, identity->fingerprint, store,
                                                      prompter_, HostPairingService::systemDate);
  security_ = HostSecurity{identity, service};
  // From now on, changes made through the service reload pairedDevices_.
  keep(Task::spawn(main_, installChangeHandler(weak_from_this(), service, main_)));
  pairedDevices_ = sortedByPairing(store->allPairedDevices());
  changed();

  // Every callback handed out below holds the model weakly, so neither the supervisor nor the
  // relay keeps it alive.
  std::weak_ptr<AppModel> weak = weak_from_this();
  HostSecurity security = *security_;
  ListenerFactory factory = services_.listenerFactory;
  // Each port the supervisor asks for (or none) yields a fresh listener built from a copy of the
  // security pair. Its connections are accepted with authentication.
  supervisor_ = ListenerSupervisor::make(
      main_, [factory, security](std::optional<std::uint16_t> port) { return factory(security, port); },
      [weak](std::shared_ptr<Connection> connection) {
        if (auto self = weak.lock()) self->acceptConnection(std::move(connection), true);
      },
      BackoffPolicy{}, services_.clock);
  // Mirrors the port the listener actually got into the relay.
  supervisor_->onPortChange = [weak](std::optional<std::uint16_t> port) {
    auto self = weak.lock();
    if (!self) return;
    self->listenerPort_ = port;
    if (self->services_.relay) self->services_.relay->setListenerPort(port);
  };
  if (services_.relay) {
    services_.relay->onConfigChanged = [weak] {
      if (auto self = weak.lock()) self->refreshSessionRelayConfig();
    };
  }
  supervisor_->onStateChange = [weak](const ListenerState&) {
    if (auto self = weak.lock()) self->changed();
  };
  supervisor_->onAdvertisementChange = [weak] {
    if (auto self = weak.lock()) self->changed();
  };
  // startLoopbackAccepting is a no-op if a failed identity attempt already started it.
  supervisor_->start();
  startRemoteAccess(*identity);
  startSystemEvents();
  startLoopbackAccepting();
}

asio::awaitable<void> AppModel::installChangeHandler(std::weak_ptr<AppModel> weak,
                                                     std::shared_ptr<HostPairingService> service, Strand main) {
  // Built in a statement of its own: inside the co_await expression g++ 12 would destroy the
  // closure twice, letting go of the model's weak count once too often.
  HostPairingService::ChangeHandler handler = [weak, main] {
    // The handler may be called off the main strand, so the reload is posted to the strand that
    // owns pairedDevices_.
    asio::post(main, [weak] {
      if (auto self = weak.lock()) self->reloadPairedDevices();
    });
  };
  co_await service->setChangeHandler(std::move(handler));
}

void AppModel::reloadPairedDevices() {
  // Without security the list is emptied rather than left stale.
  pairedDevices_ =
      security_ ? sortedByPairing(security_->service->store()->allPairedDevices()) : std::vector<PairedDevice>{};
  changed();
}

void AppModel::startSystemEvents() {
  // The lifecycle reaches the current session through the model and restarts listening on a
  // wake; it holds both weakly.
  lifecycle_->setCapture(weak_from_this());
  lifecycle_->setListener(supervisor_);
  // The feeder runs even when the system is not watched, so events from handlePowerEvent still
  // reach the lifecycle.
  keep(Task::spawn(main_, feedLifecycle(powerEvents_, lifecycle_)));
  if (!services_.watchSystem) return;
  // The watcher yields into a copy of the same stream handle that the feeder reads.
  AsyncStream<HostPowerEvent> events = powerEvents_;
  systemEvents_ =
      std::make_unique<platform::SystemPowerEvents>([events](HostPowerEvent event) { events.yield(event); });
  systemEvents_->start();
  keep(Task::spawn(main_, NetworkPathWatch::watchSystemPath(executor_, supervisor_)));
}

asio::awaitable<void> AppModel::feedLifecycle(AsyncStream<HostPowerEvent> events,
                                              std::shared_ptr<CaptureLifecycle> lifecycle) {
  while (auto event = co_await events.next()) co_await lifecycle->handle(*event);
}

// Goes through the same stream as the system's own events, so both are handled in one order.
void AppModel::handlePowerEvent(HostPowerEvent event) { powerEvents_.yield(event); }

asio::awaitable<void> AppModel::wakeDisplay(std::weak_ptr<AppModel> weak, Strand main, bool displayWasAsleep) {
  // From the session's strand: the lifecycle is the main strand's.
  co_await runOn(main, wakeDisplayOnMain(std::move(weak), displayWasAsleep));
}

// Only the lifecycle pointer is taken under the lock; the await then holds the lifecycle, not the
// model.
asio::awaitable<void> AppModel::wakeDisplayOnMain(std::weak_ptr<AppModel> weak, bool displayWasAsleep) {
  std::shared_ptr<CaptureLifecycle> lifecycle;
  if (auto self = weak.lock()) lifecycle = self->lifecycle_;
  if (lifecycle) co_await lifecycle->wakeDisplay(displayWasAsleep);
}

asio::awaitable<void> AppModel::retrySecurity(std::weak_ptr<AppModel> weak, std::shared_ptr<Clock> clock,
                                              double delay) {
  co_await clock->sleep(Clock::seconds(delay));
  auto self = weak.lock();
  // Skips the retry if the model stopped or an identity was loaded in the meantime. A failure here
  // schedules the next retry from bootstrapSecurity.
  if (!self || self->stopping_ || self->security_) co_return;
  self->bootstrapSecurity();
}

void AppModel::startLoopbackAccepting() {
  if (std::exchange(loopbackAccepting_, true)) return;  // once, however often the identity is tried
  if (loopback_) keep(Task::spawn(main_, acceptConnections(weak_from_this(), loopback_, false)));
}

asio::awaitable<void> AppModel::acceptConnections(std::weak_ptr<AppModel> weak, std::shared_ptr<HostListener> listener,
                                                  bool authenticate) {
  // Takes connections until the listener's stream ends or the model is gone.
  AsyncStream<std::shared_ptr<Connection>> incoming = listener->connections();
  while (auto connection = co_await incoming.next()) {
    auto self = weak.lock();
    if (!self) co_return;
    self->acceptConnection(std::move(*connection), authenticate);
  }
}

void AppModel::acceptConnection(std::shared_ptr<Connection> connection, bool authenticate) {
  transportLog().info("connection accepted");
  // Refuses every connection while no encoder exists, and authenticated ones also while no
  // identity exists; closing is the whole answer.
  if (!encoders_ || (authenticate && !security_)) {
    connection->close();
    return;
  }
  // This id is the connection's token. It keys candidates_ and sessionTasks_, and it lets
  // sessionStatusChanged ignore status from any session that is not current.
  UUID id = UUID::random();
  std::weak_ptr<AppModel> weak = weak_from_this();
  Strand main = main_;
  std::shared_ptr<HostAuthGating> gate;
  if (authenticate) {
    // A successful authentication posts activation to the main strand, carrying this connection's
    // id and the authenticated device.
    gate = services_.makeGate(connection, security_->service, gateTimeouts, [weak, main, id](const UUID& deviceID) {
      asio::post(main, [weak, id, deviceID] {
        if (auto self = weak.lock()) self->activateSession(id, deviceID);
      });
    });
  }

  HostEnvironment env = services_.makeEnvironment(
      encoders_, [weak, main](bool displayWasAsleep) { return wakeDisplay(weak, main, displayWasAsleep); });

  // Status updates are posted to the main strand tagged with the id.
  auto session = HostSession::make(executor_, connection, std::move(env), gate, std::nullopt,
                                   [weak, main, id](const SessionStatus& status) {
                                     asio::post(main, [weak, id, status] {
                                       if (auto self = weak.lock()) self->sessionStatusChanged(status, id);
                                     });
                                   });
  candidates_[id] = Candidate{session, connection};
  // Loopback connections skip the gate and become the current session at once, with no device ID.
  if (!authenticate) activateSession(id, std::nullopt);
  // The session serves its connection until the connection ends, so that its teardown runs;
  // stop() closes the connections and waits for that.
  sessionTasks_[id] = Task::spawn(main_, runSession(weak, session, id));
}

asio::awaitable<void> AppModel::runSession(std::weak_ptr<AppModel> weak, std::shared_ptr<HostSession> session,
                                           UUID id) {
  try {
    co_await session->start();
  } catch (const asio::system_error& error) {
    // A cancellation is rethrown so the candidate is not dropped while the model itself is being
    // destroyed.
    if (error.code() == asio::error::operation_aborted) throw;  // the model went
    sessionLog().error("session failed: %s", error.what());
  } catch (const std::exception& error) {
    sessionLog().error("session failed: %s", error.what());
  }
  // Any other end, clean or failed, removes the candidate.
  if (auto self = weak.lock()) self->dropCandidate(id);
}

void AppModel::dropCandidate(const UUID& id) {
  candidates_.erase(id);
  // The run that calls this ends right after: its task is done with.
  sessionTasks_.erase(id);
  if (services_.afterSession) services_.afterSession();
  // Only during stop() are endings reported; that is how stop() learns when every session is gone.
  if (stopping_) sessionEnds_.yield(id);
}

asio::awaitable<void> AppModel::replace(std::shared_ptr<HostSession> session, std::string name) {
  co_await session->replaced(std::move(name));
}

void AppModel::activateSession(const UUID& id, std::optional<UUID> deviceID) {
  auto found = candidates_.find(id);
  // A candidate whose run already dropped it is ignored.
  if (found == candidates_.end()) return;
  if (session_) {
    // When a different paired device takes over, the old session is told the newcomer's stored
    // name, or "Another device" if none is found. For the same device, or when either side has no
    // device ID, the old connection is simply closed.
    if (sessionDeviceID_ && deviceID && *sessionDeviceID_ != *deviceID) {
      std::string name = "Another device";
      if (security_) {
        for (const auto& device : security_->service->store()->allPairedDevices()) {
          if (device.deviceID == *deviceID) {
            name = device.name;
            break;
          }
        }
      }
      keep(Task::spawn(main_, replace(session_, name)));
    } else {
      // Scans the candidates for the old session, so each candidate carrying it has its connection
      // closed.
      for (auto& [otherID, other] : candidates_) {
        if (other.session == session_) other.connection->close();
      }
    }
  }
  // The token is switched too, so later status from the old session is ignored.
  session_ = found->second.session;
  sessionToken_ = id;
  sessionDeviceID_ = deviceID;
  changed();
  // The newcomer learns what sleep, display sleep and lock made of this computer.
  HostState state = lifecycle_->state();
  keep(Task::spawn(
      main_, tellLifecycle(session_, lifecycle_->locked(), HostStateReport{state, CaptureLifecycle::noteFor(state)})));
}

asio::awaitable<void> AppModel::tellLifecycle(std::shared_ptr<HostSession> session, bool locked,
                                              HostStateReport report) {
  // A lock is sent as a note of its own before the state report, so the newcomer learns of it
  // whatever the state itself is.
  if (locked) {
    std::optional<std::string> note = CaptureLifecycle::noteFor(HostState::locked);
    co_await session->hostNote(std::move(note));
  }
  co_await session->setLifecycleState(std::move(report));
}

asio::awaitable<void> AppModel::suspendCapture(std::string reason) {
  // These hooks copy session_ before awaiting, so a session replaced during the await still
  // receives its call. Each does nothing when there is no session.
  if (std::shared_ptr<HostSession> session = session_) co_await session->captureSuspended(std::move(reason));
}

asio::awaitable<void> AppModel::resumeCapture() {
  if (std::shared_ptr<HostSession> session = session_) co_await session->resumeCapture(true);
}

asio::awaitable<void> AppModel::hostNote(std::optional<std::string> note) {
  if (std::shared_ptr<HostSession> session = session_) co_await session->hostNote(std::move(note));
}

asio::awaitable<void> AppModel::publish(HostState state, std::optional<std::string> note) {
  std::shared_ptr<HostSession> session = session_;
  // Does nothing when no session is current.
  if (!session) co_return;
  HostStateReport report{state, std::move(note)};
  co_await session->setLifecycleState(std::move(report));
}

void AppModel::sessionStatusChanged(const SessionStatus& status, const UUID& token) {
  // Only the current token updates status_. An ended phase clears session_, but the candidate
  // stays until its run drops it.
  if (!(token == sessionToken_)) return;
  status_ = status;
  if (status.phase == SessionStatus::Phase::ended) session_.reset();
  changed();
}

void AppModel::answerPairing(bool accepted, const UUID& id) {
  prompter_->resolve(accepted, id);
  if (closeConfirmation) closeConfirmation();
}

// Closing the prompt counts as a decline.
void AppModel::declinePairingOnClose(const UUID& id) { prompter_->resolve(false, id); }

void AppModel::closeSessionConnection() {
  if (!session_) return;
  // Closing ends the session through its normal end of stream; no message is sent.
  session_->connection()->close();
}

void AppModel::setKeepDisplayAwake(bool value) {
  // The value is stored and sent to the session on every call; only the UI notification depends on
  // an actual change.
  if (services_.storeKeepDisplayAwake) services_.storeKeepDisplayAwake(value);
  if (keepDisplayAwake_ != value) {
    keepDisplayAwake_ = value;
    changed();
  }
  if (session_) {
    // The session and value are passed as parameters rather than captured, so the coroutine frame
    // owns its own copies after the lambda temporary is gone.
    keep(Task::spawn(main_, [](std::shared_ptr<HostSession> s, bool v) -> asio::awaitable<void> {
      co_await s->setKeepAwake(v);
    }(session_, value)));
  }
}

void AppModel::setLaunchAtLogin(bool value) {
  bool enabled = false;
  if (services_.loginItem) {
    try {
      if (value) {
        services_.loginItem->registerItem();
      } else {
        services_.loginItem->unregisterItem();
      }
    } catch (const std::exception& error) {
      transportLog().error("Nolu: launch at login failed: %s", error.what());
    }
    // The flag is read back from the login item rather than taken from the request, so a failed
    // register shows the real state. With no login item it stays false.
    enabled = services_.loginItem->isEnabled();
  }
  if (enabled != launchAtLogin_) {
    launchAtLogin_ = enabled;
    changed();
  }
}

}  // namespace brindlet::host

namespace brindlet::host {

void AppModel::startRemoteAccess(const SelfSignedIdentity& identity) {
  auto& relay = services_.relay;
  if (!relay) return;
  try {
    relay->setSigner(makeSecKeyRelaySigner(identity));
  } catch (const std::exception&) {
    // Without a signer remote access stays idle; local pairing and sessions are unaffected.
  }
  // Reconciles whether or not the signer could be set.
  relay->reconcile();
}

void AppModel::refreshSessionRelayConfig() {
  // Does nothing without a current session.
  if (!session_) return;
  keep(Task::spawn(main_, resendRelayConfig(session_)));
}

asio::awaitable<void> AppModel::resendRelayConfig(std::shared_ptr<HostSession> session) {
  co_await session->sendRelayConfig();
}

void AppModel::removeDevice(const PairedDevice& device) {
  if (!security_) return;
  // The store forgets the device asynchronously, while the local list below changes at once
  // without waiting for the change handler.
  keep(Task::spawn(main_, forgetDevice(security_->service, device.deviceID)));
  // The key denied is the one stored for the device, whatever the caller's record holds; a
  // device no longer listed is denied the key the caller gave.
  Bytes key = device.publicKey;
  auto stored = std::find_if(pairedDevices_.begin(), pairedDevices_.end(),
                             [&](const PairedDevice& d) { return d.deviceID == device.deviceID; });
  if (stored != pairedDevices_.end()) key = stored->publicKey;
  // The settings report the change of their deny list to the relay controller, which hands the
  // keys denied in the last 31 days to its running service.
  if (services_.relay) services_.relay->settings()->deny(key, services_.clock->wallNow());
  // Notifies only when a listed device was actually removed.
  const auto before = pairedDevices_.size();
  std::erase_if(pairedDevices_, [&](const PairedDevice& d) { return d.deviceID == device.deviceID; });
  if (pairedDevices_.size() != before) changed();
}

asio::awaitable<void> AppModel::forgetDevice(std::shared_ptr<HostPairingService> service, UUID deviceID) {
  co_await service->forgetDevice(deviceID);
}

void AppModel::setInviteQuestions(std::function<asio::awaitable<bool>(std::string)> confirm,
                                  std::function<asio::awaitable<void>(std::string)> informAlreadyJoined) {
  services_.confirmInvite = std::move(confirm);
  services_.informAlreadyJoined = std::move(informAlreadyJoined);
}

void AppModel::handleOpenURL(const std::string& url) {
  auto code = parseInviteURL(url);
  if (!code || !services_.relay) return;
  // One question at a time: a URL that arrives while one is being asked replaces any earlier
  // waiting code, so only the latest is offered next.
  if (askingInvite_) {
    waitingInvite_ = std::move(*code);
    return;
  }
  askingInvite_ = true;
  keep(Task::spawn(main_, offerInvites(weak_from_this(), *code)));
}

asio::awaitable<void> AppModel::offerInvites(std::weak_ptr<AppModel> weak, std::string code) {
  for (;;) {
    const bool joined = co_await offerInvite(weak, code);
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<std::string> next = std::exchange(self->waitingInvite_, std::nullopt);
    // After a Join, joining is under way with the code just asked about: another would be
    // refused.
    if (!next || joined || *next == code) {
      self->askingInvite_ = false;
      co_return;
    }
    code = std::move(*next);
  }
}

asio::awaitable<bool> AppModel::offerInvite(std::weak_ptr<AppModel> weak, std::string code) {
  std::function<asio::awaitable<bool>(std::string)> confirm;
  std::function<asio::awaitable<void>(std::string)> inform;
  std::optional<std::string> label;
  {
    // What is needed is copied under a short lock, and the model is released before any UI await,
    // so an open dialog never keeps the model alive.
    auto self = weak.lock();
    if (!self) co_return false;
    auto relay = self->services_.relay;
    label = relay->accountLabel();
    // An account is already joined, so the user is told its label and nothing new is joined.
    if (label) {
      inform = self->services_.informAlreadyJoined;
    } else {
      // The invite is shown as a draft while the question is open, and cleared when it is declined
      // or there is no confirm handler.
      relay->setInviteDraft(InviteCode::display(code));
      confirm = self->services_.confirmInvite;
    }
  }
  if (label) {
    if (inform) co_await inform(*label);
    co_return false;
  }
  bool join = false;
  if (confirm) join = co_await confirm(code);
  auto self = weak.lock();
  if (!self) co_return false;
  if (join) {
    self->services_.relay->join(code);
  } else {
    self->services_.relay->setInviteDraft("");
  }
  co_return join;
}

}  // namespace brindlet::host
