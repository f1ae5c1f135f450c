/*
 * Turns the frontmost app's keyboard focus into TextFocus reports. An ID table and a classifier
 * decide what kind of text, if any, a focused element is, and TextFocusObserver decides when to
 * read. Focus notices from the accessibility layer and activation changes from FrontmostApps both
 * call scheduleRead, which replaces the pending debounced read. That read fetches the frontmost
 * app, asks the accessibility thread for its focused element, classifies it and hands the result
 * to the handler. All changing observer state lives on the strand; start and stop only post there,
 * and SystemTextFocusSource makes one observer per start and returns a stop that posts its stop.
 */
#include "host/control/SystemTextFocusSource.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "host/HostLog.h"
#include "host/control/FrontmostApps.h"
#include "platform/accessibility/Accessibility.h"

namespace brindlet::host {

// The set is a function-local static, so the language builds it once even with concurrent first
// calls, and every caller shares it by reference. Its keys are lower case, which isTerminalAppID
// relies on.
const std::unordered_set<std::string>& terminalBundleIDs() {
  // Each terminal by every ID it goes by: its desktop-file ID, its toolkit's application ID
  // and the instance name of its WM_CLASS, all in lower case.
  static const std::unordered_set<std::string> ids = {
      "org.gnome.terminal", "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx",
      "org.kde.konsole", "konsole", "org.kde.yakuake", "yakuake", "xfce4-terminal", "org.xfce.terminal",
      "mate-terminal", "org.mate.terminal", "lxterminal", "qterminal", "org.lxqt.qterminal",
      "com.gexperts.tilix", "tilix", "terminator", "xterm", "uxterm", "debian-xterm", "debian-uxterm",
      "urxvt", "rxvt", "rxvt-unicode", "urxvtc", "kitty", "alacritty", "org.alacritty.alacritty",
      "org.wezfurlong.wezterm", "wezterm", "wezterm-gui", "foot", "footclient", "org.codeberg.dnkl.foot",
      "com.mitchellh.ghostty", "ghostty", "st", "st-256color", "sakura", "guake", "tilda", "terminology",
      "cool-retro-term", "roxterm", "io.elementary.terminal", "com.raggesilver.blackbox"};
  return ids;
}

bool isTerminalAppID(std::string_view id) {
  constexpr std::string_view desktopSuffix = ".desktop";
  // The strict > keeps an ID that is exactly ".desktop" whole. For example, "Kitty.desktop"
  // becomes "Kitty", then "kitty", which is in the set.
  if (id.size() > desktopSuffix.size() && id.substr(id.size() - desktopSuffix.size()) == desktopSuffix) {
    id.remove_suffix(desktopSuffix.size());
  }
  std::string lower(id);
  // Each byte is passed as unsigned char because std::tolower on a negative char is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return terminalBundleIDs().count(lower) > 0;
}

// isText starts true and the frame is copied from the element; only the final branch clears them.
// So every matched kind carries the element's frame. A terminal wins whatever the element's role,
// so a secure prompt inside a terminal still reports terminal.
TextFocus classifyTextFocus(const std::string& bundleID, const TextFocusElement& element) {
  // An absent role or subrole matches no name.
  auto is = [](const std::optional<std::string>& value, const char* name) { return value && *value == name; };
  TextFocus focus;
  focus.bundleID = bundleID;
  focus.isText = true;
  focus.frame = element.frame;
  if (isTerminalAppID(bundleID)) {
    focus.kind = TextFocusKind::terminal;
  } else if (is(element.subrole, "AXSecureTextField")) {
    focus.kind = TextFocusKind::secure;
  } else if (is(element.role, "AXSearchField") || is(element.subrole, "AXSearchField")) {
    focus.kind = TextFocusKind::search;
  } else if (is(element.role, "AXTextField") || is(element.role, "AXComboBox")) {
    focus.kind = TextFocusKind::field;
  } else if (is(element.role, "AXTextArea")) {
    focus.kind = TextFocusKind::area;
  } else if (element.editable) {
    focus.kind = TextFocusKind::web;
  } else {
    focus.isText = false;
    focus.kind = TextFocusKind::none;
    focus.frame.reset();
  }
  return focus;
}

// The constructor is private, so every observer is owned by a shared_ptr. start, stop and the
// callbacks need that for shared_from_this and weak_from_this.
std::shared_ptr<TextFocusObserver> TextFocusObserver::make(const Executor& executor,
                                                           std::shared_ptr<platform::Accessibility> accessibility,
                                                           std::shared_ptr<FrontmostApps> apps,
                                                           std::shared_ptr<Clock> clock,
                                                           TextFocusSource::Handler handler,
                                                           std::chrono::milliseconds debounce) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<TextFocusObserver>(new TextFocusObserver(executor, std::move(accessibility), std::move(apps),
                                                                  std::move(clock), std::move(handler), debounce));
}

TextFocusObserver::TextFocusObserver(const Executor& executor, std::shared_ptr<platform::Accessibility> accessibility,
                                     std::shared_ptr<FrontmostApps> apps, std::shared_ptr<Clock> clock,
                                     TextFocusSource::Handler handler, std::chrono::milliseconds debounce)
    : strand_(makeStrand(executor)),
      accessibility_(std::move(accessibility)),
      apps_(std::move(apps)),
      clock_(std::move(clock)),
      handler_(std::move(handler)),
      debounce_(debounce) {}

// This runs only once no posted lambda or task holds a strong reference. It undoes the
// registrations for an observer dropped before stopOnStrand ran; finishing the stream ends
// followActivations' loop.
TextFocusObserver::~TextFocusObserver() {
  if (focusHandler_) accessibility_->removeFocusHandler(*focusHandler_);
  if (activations_) activations_->finish();
}

void TextFocusObserver::start() {
  // The strong capture keeps the observer alive until the posted call runs, even if the caller
  // drops its own reference.
  asio::post(strand_, [self = shared_from_this()] { self->startOnStrand(); });
}

void TextFocusObserver::stop() {
  asio::post(strand_, [self = shared_from_this()] { self->stopOnStrand(); });
}

void TextFocusObserver::startOnStrand() {
  // A second start changes nothing.
  if (running_) return;
  running_ = true;
  // Apps that publish their trees only while assistive tools run (Chromium, Electron) are
  // asked to, for as long as the focus is followed.
  statusHold_ = accessibility_->holdStatusEnabled();
  // Callbacks and tasks hold only a weak reference, so the observer is not kept alive by its own
  // registrations. Each one checks running_ after locking.
  std::weak_ptr<TextFocusObserver> weak = weak_from_this();
  // Called on the accessibility thread: it only hops onto the strand.
  focusHandler_ = accessibility_->addFocusHandler([weak, strand = strand_](std::int32_t) {
    asio::post(strand, [weak] {
      // A notice that lands after stop finds running_ false and is dropped.
      if (auto self = weak.lock(); self && self->running_) self->scheduleRead();
    });
  });
  // The stream is kept in activations_ so that stop and the destructor can finish it.
  activations_ = apps_->activations();
  activationTask_ = Task::spawn(strand_, followActivations(weak, *activations_));
  // A first read reports the focus as it is at start, one debounce later, without waiting for a
  // notice.
  scheduleRead();
}

void TextFocusObserver::stopOnStrand() {
  if (!running_) return;
  running_ = false;
  if (focusHandler_) accessibility_->removeFocusHandler(*focusHandler_);
  focusHandler_.reset();
  if (activations_) activations_->finish();
  activations_.reset();
  activationTask_ = Task();
  // As with a superseding notice, dropping pendingRead_ keeps a read under way from reporting.
  pendingRead_ = Task();
  // This releases the accessibility status hold taken at start.
  statusHold_.reset();
}

asio::awaitable<void> TextFocusObserver::followActivations(std::weak_ptr<TextFocusObserver> observer,
                                                           AsyncStream<Change> changes) {
  // The loop ends when next() gives an empty result, as after finish() in stop or the destructor.
  while (auto change = co_await changes.next()) {
    // The lock is taken per change and released before the next wait, so the coroutine never keeps
    // the observer alive while suspended.
    auto self = observer.lock();
    if (!self || !self->running_) co_return;
    self->scheduleRead();
  }
}

// Replacing pendingRead_ drops the previous read. With a 100 ms debounce, notices at 0, 40 and 80
// ms give one read at about 180 ms.
void TextFocusObserver::scheduleRead() {
  // A burst of notices makes one read, `debounce_` after the last.
  pendingRead_ = Task::spawn(strand_, readAfterDebounce(weak_from_this()));
}

// The clock and debounce are copied out before sleeping, so no strong reference is held over the
// wait. An observer already gone gives no clock, and the task ends.
asio::awaitable<void> TextFocusObserver::readAfterDebounce(std::weak_ptr<TextFocusObserver> observer) {
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds debounce{};
  if (auto self = observer.lock()) {
    clock = self->clock_;
    debounce = self->debounce_;
  }
  if (!clock) co_return;
  co_await clock->sleep(debounce);
  auto self = observer.lock();
  if (!self || !self->running_) co_return;
  co_await self->readTimed();
}

asio::awaitable<void> TextFocusObserver::readTimed() {
  // This holds the observer for the whole read, across the accessibility call's suspension and the
  // handler call after it.
  auto self = shared_from_this();
  const auto started = clock_->uptimeNow();
  std::optional<MenuSource::FrontmostApp> app = apps_->current();
  // With no frontmost app the ID is empty, which names no terminal, so the report is kind none.
  std::string bundleID = app ? app->bundleID : std::string();
  std::optional<platform::FocusedElement> element;
  if (app) {
    // The job captures only a raw pointer and the pid; the self held above keeps accessibility_
    // alive while the job runs.
    std::function<std::optional<platform::FocusedElement>()> job =
        [accessibility = accessibility_.get(), pid = app->pid] { return accessibility->focusedElement(pid); };
    element = co_await accessibility_->run(std::move(job));
    // A newer notice superseded this read while it ran: that one reports.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
  // The read is logged only when it takes over 100 ms. For example, 250 ms is logged and exactly
  // 100 ms is not.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->uptimeNow() - started);
  if (elapsed.count() > 100) {
    sessionLog().notice("text focus: AX read of %s took %ld ms", bundleID.c_str(), long(elapsed.count()));
  }
  // A stop that came during the read suppresses the report.
  if (!running_) co_return;
  TextFocus focus;
  if (element) {
    focus = classifyTextFocus(bundleID,
                              TextFocusElement{element->role, element->subrole, element->editable, element->frame});
  } else {
    // Nothing to read: only a terminal's focus counts as text.
    focus.bundleID = bundleID;
    focus.isText = isTerminalAppID(bundleID);
    focus.kind = focus.isText ? TextFocusKind::terminal : TextFocusKind::none;
  }
  // A terminal whose focus gives no frame (most publish no accessibility tree at all) is
  // placed by its focused window.
  if (focus.kind == TextFocusKind::terminal && !focus.frame) focus.frame = apps_->activeWindowFrame();
  // The handler runs on the strand after every read, even when the focus equals the previous
  // report.
  handler_(focus);
}

SystemTextFocusSource::SystemTextFocusSource(Executor executor, std::shared_ptr<platform::Accessibility> accessibility,
                                             std::shared_ptr<FrontmostApps> apps, std::shared_ptr<Clock> clock,
                                             std::chrono::milliseconds debounce)
    : executor_(std::move(executor)),
      accessibility_(std::move(accessibility)),
      apps_(std::move(apps)),
      clock_(std::move(clock)),
      debounce_(debounce) {}

TextFocusSource::Stop SystemTextFocusSource::start(Handler handler) {
  auto observer = TextFocusObserver::make(executor_, accessibility_, apps_, clock_, std::move(handler), debounce_);
  observer->start();
  return [observer] { observer->stop(); };
}

}  // namespace brindlet::host
