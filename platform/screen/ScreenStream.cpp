/*
 * Runs a capture loop on a worker thread that watches DAMAGE events on the root window and hands a
 * grabbed picture to onSample whenever the captured rectangle changed, with grabs at least
 * minimumFrameIntervalNs apart. startCapture opens a connection, checks for MIT-SHM, DAMAGE and
 * XFIXES, applies the first settings and starts the thread. updateConfiguration and
 * updateContentFilter store new settings under the lock with a ticket number, wake the thread
 * through an eventfd and wait until it has handled that ticket. Every half second the thread also
 * checks that the display still exists, and it ends, calling onStop, when the display or the
 * connection is gone.
 */
#include "platform/screen/ScreenStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "platform/screen/ScreenGrabber.h"
#include "platform/screen/XCB.h"
#include "platform/support/WorkerThread.h"
#include "platform/video/MediaClock.h"

namespace brindlet::platform {

uint64_t hostTimeNowNs() { return monotonicNowNs(); }

namespace {

constexpr uint64_t displayCheckIntervalNs = 500'000'000;

// Half-open overlap test, so rectangles that only share an edge do not intersect: a damage
// rectangle starting at x = g.x + g.width touches nothing.
bool intersects(const ScreenGrabber::Geometry& g, const xcb_rectangle_t& r) {
  return r.x < g.x + g.width && g.x < r.x + r.width && r.y < g.y + g.height && g.y < r.y + r.height;
}

// More damaged rectangles than this before a grab: the whole picture is read.
constexpr size_t maxDamageRects = 64;

}  // namespace

// The thread's body holds its own shared_ptr to this, so the state outlives the ScreenStream while
// the thread is still running.
struct ScreenStream::Impl : std::enable_shared_from_this<ScreenStream::Impl> {
  std::string displayName;
  SampleHandler onSample;
  StopHandler onStop;

  std::mutex lock;
  std::condition_variable changed;
  ContentFilter filter;        // requested
  StreamConfiguration config;  // requested
  // Each change() raises requested and takes it as its ticket, and the thread sets applied to
  // requested whether the apply succeeded or failed, so the two differ only while a change is
  // pending.
  uint64_t requested = 0, applied = 0;
  uint64_t appliedAt = 0;
  // Empty after a successful apply, otherwise the message of the last one that failed; change()
  // reads it after waiting.
  std::string applyError;
  std::function<void(uint64_t)> onApplied;  // of the change asked for last
  bool running = false;
  WorkerThread thread;
  // Lets change() recognise a call made on the capture thread, for example from onSample, where
  // waiting for the thread would never end.
  std::thread::id threadID;
  int wakeFd = -1;

  // Owned by the capture thread once it runs.
  std::unique_ptr<XConnection> connection;
  std::unique_ptr<ScreenGrabber> grabber;  // uses `connection`
  ContentFilter activeFilter;
  StreamConfiguration activeConfig;
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t region = 0;
  // DamageNotify's response type (the extension's first event plus XCB_DAMAGE_NOTIFY); set in
  // startCapture.
  uint8_t damageEvent = 0;
  // Where the captured rectangle changed since the last grab (rectangles of the picture, at
  // the captured size); nothing when not known.
  std::optional<std::vector<PixelRect>> damaged;

  ~Impl() {
    // The grabber refers to the connection, so it is dropped before anything else is torn down.
    grabber.reset();
    if (wakeFd >= 0) close(wakeFd);
  }

  // Makes `f` and `cfg` the active settings (capture thread, or before it starts).
  void apply(const ContentFilter& f, const StreamConfiguration& cfg) {
    // configure throws and keeps the former settings, so the active copies are overwritten only
    // after it succeeds.
    grabber->configure(f, cfg);
    activeFilter = f;
    activeConfig = cfg;
  }

  void wake() {
    // Any nonzero counter makes the eventfd readable; a failed write can only mean the counter is
    // already nonzero, so the result does not matter.
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }

  // Reads the damaged area since the last call and adds what touches the captured rectangle to
  // `damaged`; true when something does.
  bool takeDamage() {
    xcb_connection_t* c = connection->get();
    // Subtracting into `region` fetches the accumulated damage and empties it, which lets the
    // server send the next DamageNotify (report level NON_EMPTY) and keeps later reads to newer
    // changes.
    xcb_damage_subtract(c, damage, XCB_NONE, region);
    XReply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
    // Without a reply the changed area is unknown: the whole picture is read and a grab is asked
    // for.
    if (!reply) {
      damaged.reset();
      return true;
    }
    const ScreenGrabber::Geometry& g = grabber->geometry();
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.value);
    int n = xcb_xfixes_fetch_region_rectangles_length(reply.value);
    bool touched = false;
    for (int i = 0; i < n; ++i) {
      if (!intersects(g, rects[i])) continue;
      touched = true;
      // Once damaged is nothing it stays so until the next grab; only `touched` still matters.
      if (!damaged) continue;
      // Clips to the captured rectangle and moves into picture coordinates: g at (100,50) sized
      // 200×100 and damage (250,40,100,30) give (150,0,50,20).
      const int x0 = std::max<int>(rects[i].x, g.x), y0 = std::max<int>(rects[i].y, g.y);
      const int x1 = std::min(rects[i].x + rects[i].width, g.x + g.width);
      const int y1 = std::min(rects[i].y + rects[i].height, g.y + g.height);
      damaged->push_back(PixelRect{x0 - g.x, y0 - g.y, x1 - x0, y1 - y0});
      if (damaged->size() > maxDamageRects) damaged.reset();
    }
    return touched;
  }

  uint64_t change(const ContentFilter* newFilter, const StreamConfiguration* newConfig,
                  std::function<void(uint64_t)> whenApplied) {
    auto impl = this;
    std::unique_lock guard(impl->lock);
    if (!impl->running) throw ScreenError("The stream is not running.");
    if (newFilter) impl->filter = *newFilter;
    if (newConfig) impl->config = *newConfig;
    // Only the callback of the latest change is kept, and it runs only if the apply succeeds; the
    // callback of an earlier pending change is dropped.
    impl->onApplied = std::move(whenApplied);
    uint64_t ticket = ++impl->requested;
    impl->wake();
    if (std::this_thread::get_id() == impl->threadID) return hostTimeNowNs();  // applied before the next grab
    // One apply answers every pending ticket at once, since applied jumps to requested, so changes
    // asked together share its error and time; a stop ends the wait as well.
    impl->changed.wait(guard, [&] { return impl->applied >= ticket || !impl->running; });
    if (impl->applied < ticket) throw ScreenError("The stream stopped.");
    if (!impl->applyError.empty()) throw ScreenError(impl->applyError);
    return impl->appliedAt;
  }

  void run(const std::stop_token& stop) {
    xcb_connection_t* c = connection->get();
    bool dirty = true;  // the first picture goes out at once
    // Earliest time of the next grab, set from the frame interval after each one.
    uint64_t nextAllowed = 0;
    uint64_t nextDisplayCheck = 0;
    std::function<void(uint64_t)> notifyApplied;
    std::string stopError;
    for (;;) {
      {
        std::unique_lock guard(lock);
        if (stop.stop_requested()) break;
        if (requested != applied) {
          bool ok = true;
          try {
            apply(filter, config);
            applyError.clear();
            dirty = true;
            damaged.reset();  // a fresh picture, read whole
          } catch (const ScreenError& e) {
            ok = false;
            applyError = e.what();
            // Resetting the requested settings to the active ones keeps a later change of only the
            // filter or only the configuration from sending the rejected part again.
            filter = activeFilter;  // the stream keeps its former settings
            config = activeConfig;
          }
          appliedAt = hostTimeNowNs();
          applied = requested;
          // The callback is called below, outside the lock, so it may call back into the stream.
          if (ok) notifyApplied = std::move(onApplied);
          onApplied = nullptr;
          changed.notify_all();
        }
      }
      if (notifyApplied) {
        notifyApplied(appliedAt);
        notifyApplied = nullptr;
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        // The high bit marks events sent by SendEvent; masking it compares the plain type.
        if ((e->response_type & 0x7F) == damageEvent) {
          if (takeDamage()) dirty = true;
        }
        free(e);
      }
      if (connection->failed()) {
        stopError = "The connection to the X server was lost.";
        break;
      }
      uint64_t now = hostTimeNowNs();
      // The server tells nobody when a monitor goes away: look every half second.
      if (now >= nextDisplayCheck) {
        nextDisplayCheck = now + displayCheckIntervalNs;
        auto displays = readActiveDisplays(*connection);
        if (std::none_of(displays.begin(), displays.end(),
                         [&](const ScreenDisplay& d) { return d.id == activeFilter.displayID; })) {
          stopError = "The captured display is no longer available.";
          break;
        }
      }
      if (dirty && now >= nextAllowed) {
        ScreenSample sample;
        sample.presentationTimeNs = hostTimeNowNs();
        // Damage is in captured pixels: a scaled picture is read whole.
        const ScreenGrabber::Geometry& g = grabber->geometry();
        const bool scaled = g.outWidth != g.width || g.outHeight != g.height;
        // Damage rectangles are passed only when known and the picture is not scaled; emplace then
        // starts an empty known list, so the next grab gets only what changed after this one.
        sample.pixelBuffer = grabber->grab(damaged && !scaled ? &*damaged : nullptr);
        damaged.emplace();
        if (!sample.pixelBuffer) {
          stopError = "The captured display is no longer available.";
          break;
        }
        dirty = false;
        // A negative interval counts as zero.
        nextAllowed = now + static_cast<uint64_t>(std::max<int64_t>(activeConfig.minimumFrameIntervalNs, 0));
        onSample(sample);
        // Loops back to pick up pending settings and events before sleeping.
        continue;
      }
      // While a grab waits only on the frame interval, sleep until it is allowed; otherwise until
      // the next display check. Events on either descriptor end the sleep sooner.
      uint64_t wakeAt = dirty ? std::min(nextAllowed, nextDisplayCheck) : nextDisplayCheck;
      // Rounds up to whole milliseconds so poll does not return just before the deadline and spin:
      // 1.5 ms left gives 2, a passed deadline gives 0.
      int timeout = static_cast<int>((wakeAt - std::min(wakeAt, now) + 999'999) / 1'000'000);
      pollfd fds[2] = {{connection->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents) {
        // Reading resets the eventfd counter so the next poll can block.
        uint64_t drained;
        (void)!read(wakeFd, &drained, sizeof drained);
      }
    }
    // The thread owns the connection, so it frees the server-side objects and the grabber itself
    // before leaving.
    if (damage) xcb_damage_destroy(c, damage);
    if (region) xcb_xfixes_destroy_region(c, region);
    damage = region = 0;
    grabber.reset();
    xcb_flush(c);
    bool report = false;
    {
      std::lock_guard guard(lock);
      // An error is reported only when the thread ended without a stop being asked for.
      report = !stop.stop_requested() && !stopError.empty();
      running = false;
      changed.notify_all();
    }
    if (report && onStop) onStop(stopError);
  }
};

ScreenStream::ScreenStream(ContentFilter filter, StreamConfiguration configuration, SampleHandler onSample,
                           StopHandler onStop, std::string displayName)
    : impl_(std::make_shared<Impl>()) {
  impl_->displayName = std::move(displayName);
  impl_->filter = std::move(filter);
  impl_->config = std::move(configuration);
  impl_->onSample = std::move(onSample);
  impl_->onStop = std::move(onStop);
}

ScreenStream::~ScreenStream() { stopCapture(); }

void ScreenStream::startCapture() {
  auto impl = impl_;
  {
    std::lock_guard guard(impl->lock);
    // A second call while running does nothing; any throw in the setup below leaves running false.
    if (impl->running) return;
  }
  impl->connection = XConnection::open(impl->displayName);
  xcb_connection_t* c = impl->connection->get();
  const std::pair<xcb_extension_t*, const char*> needed[] = {
      {&xcb_shm_id, "MIT-SHM"}, {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}};
  for (const auto& [ext, name] : needed) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
    if (!data || !data->present) throw ScreenError(std::string("The X server lacks the ") + name + " extension.");
  }
  // The protocol wants clients to announce their version before other requests of these
  // extensions; the replies are not needed.
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  impl->damageEvent = static_cast<uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
  impl->grabber = std::make_unique<ScreenGrabber>(*impl->connection);
  impl->apply(impl->filter, impl->config);
  impl->damage = xcb_generate_id(c);
  // Damage covers the whole root window; takeDamage keeps only what touches the captured
  // rectangle.
  xcb_damage_create(c, impl->damage, impl->connection->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  impl->region = xcb_generate_id(c);
  xcb_xfixes_create_region(c, impl->region, 0, nullptr);
  xcb_flush(c);
  // The eventfd is kept and reused when the stream is started again.
  if (impl->wakeFd < 0) impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) throw ScreenError("eventfd failed");
  std::lock_guard guard(impl->lock);
  impl->running = true;
  // The raw pointer avoids a second owning reference in the waker; the body's shared_ptr keeps the
  // object alive while the thread runs.
  Impl* waker = impl.get();  // the thread's body keeps it alive
  impl->thread = WorkerThread([impl](std::stop_token stop) { impl->run(stop); }, [waker] { waker->wake(); });
  impl->threadID = impl->thread.id();
}

uint64_t ScreenStream::updateConfiguration(const StreamConfiguration& configuration,
                                           std::function<void(uint64_t)> onApplied) {
  return impl_->change(nullptr, &configuration, std::move(onApplied));
}

uint64_t ScreenStream::updateContentFilter(const ContentFilter& filter) {
  return impl_->change(&filter, nullptr, nullptr);
}

void ScreenStream::stopCapture() {
  auto impl = impl_;
  WorkerThread thread;
  {
    std::lock_guard guard(impl->lock);
    // Moving the thread out under the lock lets a second call find an empty one; it is stopped
    // outside the lock because run takes the lock on its way out.
    thread = std::move(impl->thread);
  }
  // Called from a handler, the thread ends after the handler returns; its body keeps `impl`.
  thread.stop();
}

}  // namespace brindlet::platform
