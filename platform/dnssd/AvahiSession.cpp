/*
 * Wraps one Avahi client and its threaded poll, and gives the DNS-SD layer a shared log and error
 * wording. The constructor builds the poll and a first client but runs nothing. start() launches
 * the event thread, after which withLock() keeps other threads' work from overlapping with it.
 * Client state changes reach the owner's handler through clientCallback, which also replaces a
 * failed client with a fresh one.
 */
#include "platform/dnssd/AvahiSession.h"

#include <avahi-common/error.h>

#include "platform/dnssd/DNSSDError.h"
#include "platform/log/Log.h"

namespace brindlet::platform {
const Logger& dnssdLog() {
  static const Logger logger("io.tavix.nolu.platform", "dnssd");
  return logger;
}

std::string reasonOf(int avahiError) {
  switch (avahiError) {
    // Both cases mean that no daemon answers, so they share one wording.
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
      return "avahi-daemon is not running";
    case AVAHI_ERR_DBUS_ERROR:
      return "the system bus, through which avahi-daemon is reached, cannot be used";
    default:
      return avahi_strerror(avahiError);
  }
}

AvahiSession::AvahiSession(StateHandler handler) : handler_(std::move(handler)) {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) throw DNSSDError("cannot create the Avahi event loop");
  int error = 0;
  // this is the callback context, so the object must stay where it is; copying is deleted for that
  // reason.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
  if (!client_) {
    // The poll was never started, so it can be freed directly.
    avahi_threaded_poll_free(poll_);
    throw DNSSDError(avahi_strerror(error), reasonOf(error));
  }
}

AvahiSession::~AvahiSession() {
  // The thread is stopped first, so no callback runs while the client is freed.
  if (started_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);
  avahi_threaded_poll_free(poll_);
}

void AvahiSession::start() {
  if (started_) return;
  if (avahi_threaded_poll_start(poll_) < 0) throw DNSSDError("cannot start the Avahi event loop");
  started_ = true;
}

void AvahiSession::withLock(const std::function<void()>& work) {
  // Before start() no event thread exists, so the work runs without the lock.
  if (!started_) {
    work();
    return;
  }
  avahi_threaded_poll_lock(poll_);
  // The catch unlocks before rethrowing, so an exception from work never leaves the poll locked.
  try {
    work();
  } catch (...) {
    avahi_threaded_poll_unlock(poll_);
    throw;
  }
  avahi_threaded_poll_unlock(poll_);
}

void AvahiSession::clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
  auto* self = static_cast<AvahiSession*>(context);
  self->handler_(client, state);
  if (state != AVAHI_CLIENT_FAILURE) return;
  // The daemon went away (or refused us): start over with a new client that waits for it.
  dnssdLog().error("Avahi client failed: %s", avahi_strerror(avahi_client_errno(client)));
  // The handler has already seen the failure. If no new client can be made, client_ stays null and
  // nothing retries.
  avahi_client_free(client);
  self->client_ = nullptr;
  self->makeClient();
}

void AvahiSession::makeClient() {
  int error = 0;
  AvahiClient* client =
      avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
  if (!client) {
    dnssdLog().error("cannot reconnect to the Avahi daemon: %s", avahi_strerror(error));
    return;
  }
  client_ = client;
}

}  // namespace brindlet::platform
