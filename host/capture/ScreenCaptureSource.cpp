/*
 * Runs one screen capture stream for a display, or for one application with its overlay
 * companions, and hands each frame to a handler together with the source rectangle it shows.
 * `ScreenCaptureSource`'s public calls each run their work through `isolated` while holding a
 * strong reference to the source. `start` rebuilds the stream; `update` restarts it for another
 * display, refilters it when the scope kind changes, and otherwise reconfigures it in place.
 * `StreamOutput` uses a `RegionTagger` under its own lock to match each frame with the region
 * requested when it was taken, and stream errors are reported on the shared `stops_` stream.
 */
#include "host/capture/ScreenCaptureSource.h"

#include <algorithm>
#include <cctype>

#include "host/capture/CaptureGeometry.h"
#include "platform/log/Log.h"
#include "platform/video/MediaClock.h"

namespace brindlet::host {

const std::set<std::string>& captureCompanionBundleIDs() {
  // By the instance or class name of their WM_CLASS, in lower case: notification daemons,
  // polkit agents and the other password prompts, screen lockers, and the launchers that
  // open over any app.
  static const std::set<std::string> ids = {
      "dunst", "notification-daemon", "xfce4-notifyd", "mate-notification-daemon", "notify-osd",
      "lxqt-notificationd", "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
      "polkit-mate-authentication-agent-1", "lxpolkit", "lxqt-policykit-agent", "xfce-polkit", "gcr-prompter",
      "pinentry", "pinentry-gtk-2", "pinentry-gnome3", "pinentry-qt", "ssh-askpass", "sshaskpass",
      "gnome-ssh-askpass", "ksshaskpass", "xscreensaver", "light-locker", "i3lock", "xsecurelock", "slock",
      "xfce4-screensaver", "mate-screensaver", "cinnamon-screensaver", "gnome-screensaver",
      "kscreenlocker_greet", "krunner", "rofi", "dmenu", "ulauncher", "albert"};
  return ids;
}

// A window counts as a companion when it shows notifications, or when either its bundle identifier
// or its application name matches the list without regard to case; for example, "Dunst" becomes
// "dunst", which is in the list.
bool isCaptureCompanion(const platform::ShareableApplication& application) {
  if (application.showsNotifications) return true;
  auto lower = [](std::string text) {
    // The cast to unsigned char is needed because `tolower` is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
  };
  const auto& ids = captureCompanionBundleIDs();
  return ids.count(lower(application.bundleIdentifier)) > 0 || ids.count(lower(application.applicationName)) > 0;
}

// MARK: StreamOutput

void StreamOutput::requestRegion(const NormalizedRect& rect, uint64_t at) {
  std::lock_guard guard(lock_);
  // The first request seeds the tagger with the current rectangle from time 0, so frames taken
  // before the change keep the old region.
  if (tagger_.segments.empty()) tagger_.segments.push_back({sourceRect_, 0});
  tagger_.pending.push_back({rect, at});
  sourceRect_ = rect;
}

void StreamOutput::applied(uint64_t at) {
  std::lock_guard guard(lock_);
  tagger_.applied(at);
}

void StreamOutput::cancelLatest() {
  std::lock_guard guard(lock_);
  // When the tagger gives back an earlier rectangle, that rectangle becomes the current one again.
  if (auto rect = tagger_.cancelLatest()) sourceRect_ = *rect;
}

RegionTagger StreamOutput::tagger() const {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, so the caller reads a consistent snapshot.
  return tagger_;
}

void StreamOutput::didOutputSample(const platform::ScreenSample& sample) {
  if (!sample.pixelBuffer) return;
  const uint64_t nowRaw = platform::monotonicRawNowNs();
  std::optional<uint64_t> tagTime;
  uint64_t captureTime = nowRaw;
  if (sample.presentationTimeNs != 0) {
    const uint64_t age = platform::hostTimeNowNs() - sample.presentationTimeNs;  // a future stamp wraps: too old
    // Only stamps under a second old are trusted. With a stamp at 5.0 s and host time at 5.2 s,
    // the age is 0.2 s, so the capture time is the raw clock minus 0.2 s. Otherwise the raw clock
    // is used and no tag time is passed.
    if (age < 1'000'000'000) {
      captureTime = nowRaw - age;
      tagTime = sample.presentationTimeNs;
    }
  }
  std::optional<NormalizedRect> tag;
  {
    std::lock_guard guard(lock_);
    tag = tagger_.tag(tagTime, sourceRect_);
  }
  // A frame the tagger assigns no region to is dropped.
  if (!tag) return;
  onFrame_(CapturedFrame{sample.pixelBuffer, displayID_, *tag, captureTime});
}

// MARK: ScreenCaptureSource

std::shared_ptr<ScreenCaptureSource> ScreenCaptureSource::make(const Executor& executor, std::string displayName) {
  // Built with `new` because the constructor is private, which `make_shared` cannot reach.
  return std::shared_ptr<ScreenCaptureSource>(new ScreenCaptureSource(executor, std::move(displayName)));
}

ScreenCaptureSource::~ScreenCaptureSource() {
  // Stops the stream, then finishes `stops_` so anything waiting on it ends.
  stopNow();
  stops_.finish();
}

asio::awaitable<void> ScreenCaptureSource::setScope(CaptureScope scope) {
  // The strong reference keeps the source alive until the isolated operation completes. The same
  // pattern is used by every public call below.
  auto self = shared_from_this();
  auto op = self->setScopeIsolated(std::move(scope));
  co_await isolated(std::move(op));
}

asio::awaitable<CaptureScope> ScreenCaptureSource::activeScope() {
  auto self = shared_from_this();
  auto op = self->activeScopeIsolated();
  co_return co_await isolated(std::move(op));
}

asio::awaitable<void> ScreenCaptureSource::start(DisplayInfo display, Viewport viewport, FrameHandler onFrame) {
  auto self = shared_from_this();
  auto op = self->startIsolated(std::move(display), std::move(viewport), std::move(onFrame));
  co_await isolated(std::move(op));
}

asio::awaitable<void> ScreenCaptureSource::update(DisplayInfo display, Viewport viewport) {
  auto self = shared_from_this();
  auto op = self->updateIsolated(std::move(display), std::move(viewport));
  co_await isolated(std::move(op));
}

asio::awaitable<void> ScreenCaptureSource::stop() {
  auto self = shared_from_this();
  auto op = self->stopIsolated();
  co_await isolated(std::move(op));
}

asio::awaitable<void> ScreenCaptureSource::setScopeIsolated(CaptureScope scope) {
  scope_ = std::move(scope);
  co_return;
}

asio::awaitable<CaptureScope> ScreenCaptureSource::activeScopeIsolated() { co_return activeScope_; }

asio::awaitable<void> ScreenCaptureSource::stopIsolated() {
  stopNow();
  co_return;
}

void ScreenCaptureSource::stopNow() {
  if (stream_) stream_->stopCapture();  // its errors are of no interest here
  stream_.reset();
  output_.reset();
  currentDisplayID_.reset();
}

platform::ContentFilter ScreenCaptureSource::contentFilter(const platform::ShareableContent& content,
                                                           uint32_t displayID) const {
  const auto* app = scope_.asApp();
  // Any scope other than an application captures the whole display.
  if (!app) return platform::ContentFilter::display(displayID);
  std::vector<int32_t> kept;
  bool found = false;
  // Keeps the target process plus every companion, so notifications, password prompts and
  // launchers still appear over the shared application.
  for (const auto& a : content.applications) {
    if (a.processID == app->pid) {
      kept.push_back(a.processID);
      found = true;
    } else if (isCaptureCompanion(a)) {
      kept.push_back(a.processID);
    }
  }
  // Throws when the target process is not among the shareable applications.
  if (!found) throw CaptureError::appNotFound(app->pid);
  return platform::ContentFilter::including(displayID, std::move(kept));
}

platform::StreamConfiguration ScreenCaptureSource::makeStreamConfiguration(const DisplayInfo& display,
                                                                           const Viewport& viewport,
                                                                           const CaptureScope& scope) {
  CaptureGeometry geometry = captureOutputSize(display, viewport, scope);
  platform::StreamConfiguration c;
  c.width = static_cast<int>(geometry.width);
  c.height = static_cast<int>(geometry.height);
  c.sourceRect = platform::ScreenRect{geometry.sourceRect.x, geometry.sourceRect.y, geometry.sourceRect.width,
                                      geometry.sourceRect.height};
  // Integer division gives 16,666,666 ns, a cap of about 60 frames per second.
  c.minimumFrameIntervalNs = 1'000'000'000 / 60;
  c.queueDepth = 3;
  c.showsCursor = false;  // the cursor travels separately
  return c;
}

asio::awaitable<void> ScreenCaptureSource::startIsolated(DisplayInfo display, Viewport viewport, FrameHandler onFrame) {
  // The old stream is stopped first, so any throw below leaves the source stopped with no stream.
  stopNow();
  platform::ShareableContent content = platform::ShareableContent::current(true, displayName_);
  if (std::none_of(content.displays.begin(), content.displays.end(),
                   [&](const platform::ScreenDisplay& d) { return d.id == display.id; })) {
    throw CaptureError::displayNotFound(display.id);
  }
  platform::ContentFilter filter = contentFilter(content, display.id);
  activeScope_ = scope_;
  platform::StreamConfiguration configuration = makeStreamConfiguration(display, viewport, scope_);
  auto output = std::make_shared<StreamOutput>(std::move(onFrame), display.id, viewport.sourceRect);
  // The error callback holds its own copy of `stops_`, and each stop carries the display it came
  // from.
  AsyncStream<CaptureStop> stops = stops_;
  const uint32_t displayID = display.id;
  auto stream = std::make_unique<platform::ScreenStream>(
      filter, configuration, [output](const platform::ScreenSample& sample) { output->didOutputSample(sample); },
      [stops, displayID](const std::string& error) {
        platform::systemLog("Nolu capture stopped: %s", error.c_str());
        stops.yield(CaptureStop{displayID, error});
      },
      displayName_);
  stream->startCapture();
  // Members are set only after `startCapture` returns, so a throwing start leaves them empty.
  stream_ = std::move(stream);
  output_ = std::move(output);
  currentDisplayID_ = display.id;
  co_return;
}

asio::awaitable<void> ScreenCaptureSource::updateIsolated(DisplayInfo display, Viewport viewport) {
  if (!stream_ || !output_) throw CaptureError::notStarted();
  // A different display needs a new stream, so capture restarts with the existing frame handler.
  if (!currentDisplayID_ || *currentDisplayID_ != display.id) {
    FrameHandler onFrame = output_->onFrame();
    co_await startIsolated(std::move(display), std::move(viewport), std::move(onFrame));
    co_return;
  }
  // When only the scope kind has changed, the filter of the same display is replaced in place,
  // after checking that the display still exists.
  if (!scope_.sameKind(activeScope_)) {
    platform::ShareableContent content = platform::ShareableContent::current(true, displayName_);
    if (std::none_of(content.displays.begin(), content.displays.end(),
                     [&](const platform::ScreenDisplay& d) { return d.id == *currentDisplayID_; })) {
      throw CaptureError::displayNotFound(*currentDisplayID_);
    }
    stream_->updateContentFilter(contentFilter(content, *currentDisplayID_));
    activeScope_ = scope_;
  }
  // The region is requested, stamped with host time, before the configuration changes, so the
  // tagger can keep earlier frames on the old region.
  output_->requestRegion(viewport.sourceRect, platform::hostTimeNowNs());
  try {
    // The change is confirmed on the capture thread, with the time from which the new
    // settings show, before the first frame that shows them reaches the output.
    std::shared_ptr<StreamOutput> output = output_;
    stream_->updateConfiguration(makeStreamConfiguration(display, viewport, scope_),
                                 [output](uint64_t appliedAt) { output->applied(appliedAt); });
  } catch (...) {
    // When reconfiguring fails, the pending region is withdrawn and the previous rectangle
    // restored before the error is rethrown.
    output_->cancelLatest();
    throw;
  }
}

}  // namespace brindlet::host
