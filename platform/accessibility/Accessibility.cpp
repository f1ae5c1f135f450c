/*
 * Builds a layer over the AT-SPI accessibility bus that reads other apps' menus and focused
 * elements and presses their menu items. A private Thread owns a GLib main context where AT-SPI
 * runs. Callers queue jobs with enqueue; each job's work runs on that thread, and its done
 * callback follows even when the bus is missing or the thread has stopped. Focus events arriving
 * there record each process's last focused element and notify the registered handlers. Every query
 * call passes through mayCall, which a per-thread deadline from limitCalls can cut short. Status
 * holds are counted, and the bus's IsEnabled property is switched on while any hold exists.
 */
#include "platform/accessibility/Accessibility.h"

#include <atspi/atspi.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/desktop/ActiveWindow.h"
#include "platform/log/Log.h"
#include "platform/power/DBusBus.h"
#include "platform/support/MainLoopQuit.h"
#include "platform/support/WorkerThread.h"

namespace brindlet::platform {

namespace {

// Built once on first use; function-local static initialization is thread-safe, so the layer's
// thread and callers may both log.
const Logger& accessibilityLog() {
  static const Logger logger("io.tavix.nolu.host", "session");
  return logger;
}

// Frees a GError it holds when it leaves scope; true while there is one.
struct Error {
  GError* value = nullptr;
  ~Error() {
    if (value) g_error_free(value);
  }
  GError** out() { return &value; }
  explicit operator bool() const { return value != nullptr; }
};

// Owns a string returned by a GLib call and releases it with g_free on scope exit; text() reads
// null as an empty string.
struct GFreeString {
  gchar* value;
  ~GFreeString() { g_free(value); }
  std::string text() const { return value ? std::string(value) : std::string(); }
};

// Takes over one reference a call returned and drops it on scope exit; null is allowed and is
// tested through the bool conversion.
template <class T>
struct GObjectRef {
  T* value;
  ~GObjectRef() {
    if (value) g_object_unref(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

// The limit the job running on the layer's thread has set (limitCalls()); none otherwise.
thread_local std::function<std::chrono::nanoseconds()> callLimit;

// Whether another call may go out now; when the job has a limit, also how long its answer is
// waited for: the time left, at most the messaging time-out.
bool mayCall() {
  // With no limit set on this thread, calls go out with whatever time-out AT-SPI currently has.
  if (!callLimit) return true;
  const std::chrono::nanoseconds left = callLimit();
  if (left <= std::chrono::nanoseconds::zero()) return false;
  // The time left is rounded up, so a fraction of a millisecond still waits one: 1.2 ms left gives
  // 2 ms. With 10 s left, the wait is messagingTimeout if that is shorter. The AT-SPI time-out is
  // process-wide, which is why CallLimit's destructor resets it.
  const auto wait = std::min<std::chrono::milliseconds>(Accessibility::messagingTimeout,
                                                        std::chrono::ceil<std::chrono::milliseconds>(left));
  atspi_set_timeout(int(wait.count()), int(wait.count()));
  return true;
}

// A failed or refused call reads as no children, and a negative count is clamped to zero, so
// callers' loops simply do not run.
int childCount(AtspiAccessible* object) {
  if (!mayCall()) return 0;
  Error error;
  gint count = atspi_accessible_get_child_count(object, error.out());
  return error ? 0 : std::max(count, 0);
}

AtspiAccessible* childAt(AtspiAccessible* object, int index) {
  if (!mayCall()) return nullptr;
  Error error;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(object, index, error.out());
  // The child is released when the call also reported an error. A non-null result therefore always
  // means success, and it is one reference the caller must drop.
  if (error && child) {
    g_object_unref(child);
    return nullptr;
  }
  return child;
}

AtspiRole roleOf(AtspiAccessible* object) {
  if (!mayCall()) return ATSPI_ROLE_INVALID;
  Error error;
  AtspiRole role = atspi_accessible_get_role(object, error.out());
  return error ? ATSPI_ROLE_INVALID : role;
}

// ok tells a failure apart from an element whose name really is empty; both return an empty
// string.
std::string nameOf(AtspiAccessible* object, bool* ok = nullptr) {
  if (!mayCall()) {
    if (ok) *ok = false;
    return {};
  }
  Error error;
  GFreeString name{atspi_accessible_get_name(object, error.out())};
  if (ok) *ok = !error;
  return error ? std::string() : name.text();
}

// The element's states; null when they cannot be read.
AtspiStateSet* stateSetOf(AtspiAccessible* object) { return mayCall() ? atspi_accessible_get_state_set(object) : nullptr; }

bool hasState(AtspiStateSet* states, AtspiStateType state) { return states && atspi_state_set_contains(states, state); }

// The roles that count as menu content, separators included, so menuItems keeps separator rows.
bool isMenuRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
    case ATSPI_ROLE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The menu key character of an X keysym name, as a menu item shows its shortcut.
std::string menuKeyCharacter(const std::string& keyName) {
  // Keys without a printable character map to fixed codes. Alternative names of one key, such as
  // "Prior" and "Page_Up" or "Return" and "KP_Enter", give the same code.
  static const std::map<std::string, char32_t, std::less<>> special = {
      {"Return", 0x0D},  {"KP_Enter", 0x0D},     {"Escape", 0x1B}, {"BackSpace", 0x08}, {"Delete", 0xF728},
      {"Tab", 0x09},     {"ISO_Left_Tab", 0x09}, {"space", 0x20},  {"Up", 0xF700},      {"Down", 0xF701},
      {"Left", 0xF702},  {"Right", 0xF703},      {"Home", 0xF729}, {"End", 0xF72B},     {"Page_Up", 0xF72C},
      {"Prior", 0xF72C}, {"Page_Down", 0xF72D},  {"Next", 0xF72D},
  };
  char32_t code = 0;
  if (auto it = special.find(keyName); it != special.end()) {
    code = it->second;
  } else if (keyName.size() >= 2 && keyName[0] == 'F' && std::all_of(keyName.begin() + 1, keyName.end(), ::isdigit)) {
    // Only F1 to F12 take consecutive codes: "F5" gives 0xF704 + 4 = 0xF708, while "F13" or "F0"
    // yields no character. A lone "F" is too short for this branch and goes to xkb.
    int n = std::atoi(keyName.c_str() + 1);
    if (n < 1 || n > 12) return {};
    code = 0xF704 + char32_t(n - 1);
  } else {
    // Any other name is resolved through xkbcommon to its Unicode character. Unknown names,
    // control characters and DEL give an empty result, which makes the caller drop the binding.
    // Lower-case ASCII letters are raised, so "s" becomes "S".
    xkb_keysym_t sym = xkb_keysym_from_name(keyName.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return {};
    code = xkb_keysym_to_utf32(sym);
    if (code < 0x20 || code == 0x7F) return {};
    if (code >= 'a' && code <= 'z') code -= 'a' - 'A';
  }
  // Standard UTF-8, one to four bytes by range. For example, 0xE9 takes the two-byte branch and
  // becomes 0xC3 0xA9, and 0xF708 takes three bytes. Eight bytes leave room for the longest form.
  char utf8[8] = {};
  int n = 0;
  if (code < 0x80) {
    utf8[n++] = char(code);
  } else if (code < 0x800) {
    utf8[n++] = char(0xC0 | (code >> 6));
    utf8[n++] = char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    utf8[n++] = char(0xE0 | (code >> 12));
    utf8[n++] = char(0x80 | ((code >> 6) & 0x3F));
    utf8[n++] = char(0x80 | (code & 0x3F));
  } else {
    utf8[n++] = char(0xF0 | (code >> 18));
    utf8[n++] = char(0x80 | ((code >> 12) & 0x3F));
    utf8[n++] = char(0x80 | ((code >> 6) & 0x3F));
    utf8[n++] = char(0x80 | (code & 0x3F));
  }
  return std::string(utf8, std::size_t(n));
}

}  // namespace

// A key binding as toolkits write it ("<Primary><Shift>s", GTK 3's "mnemonic;path;<Control>n"):
// the last part holds the shortcut. Control maps to the control bit, Alt to option, Super to
// the command key; without Super the no-command bit is set.
void parseMenuKeyBinding(std::string_view binding, MenuItemAttributes& into) {
  // Only the text after the last semicolon is parsed; a binding without one is used whole.
  if (auto semicolon = binding.rfind(';'); semicolon != std::string_view::npos) binding = binding.substr(semicolon + 1);
  int modifiers = 0;
  bool command = false;
  // Each leading <Name> is consumed in turn; a '<' with no closing '>' returns with into
  // unchanged.
  while (!binding.empty() && binding.front() == '<') {
    auto close = binding.find('>');
    if (close == std::string_view::npos) return;
    std::string_view name = binding.substr(1, close - 1);
    binding.remove_prefix(close + 1);
    if (name == "Primary" || name == "Control" || name == "Ctrl" || name == "Ctl") {
      modifiers |= 0x04;
    } else if (name == "Shift") {
      modifiers |= 0x01;
    } else if (name == "Alt" || name == "Mod1") {
      modifiers |= 0x02;
    } else if (name == "Super" || name == "Meta" || name == "Mod4") {
      command = true;
    } else {
      // A name that is no modifier is the key itself, written in brackets ("<Return>").
      binding = name;
      break;
    }
  }
  // For "<Primary><Shift>s", the modifiers are 0x04 | 0x01 = 0x05; with no Super, 0x08 is added to
  // give 0x0D, and cmdChar is "S". into is written only when a character was found, so an unknown
  // key leaves its earlier fields intact.
  std::string key = menuKeyCharacter(std::string(binding));
  if (key.empty()) return;
  into.cmdChar = key;
  into.cmdModifiers = modifiers | (command ? 0 : 0x08);
}

// State of the layer's private thread. The job queue, focus handlers and hold count are shared
// with callers under mutex; the fields after them are touched only from inside the loop.
struct Accessibility::Thread {
  // done runs whether or not work did, so a caller waiting on done is never left hanging.
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };

  // Each layer has its own context, which run pushes as the thread default, so AT-SPI traffic and
  // enqueue's idle sources are dispatched only on this thread.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::mutex mutex;
  std::condition_variable started;
  bool running = false;
  bool stopped = false;
  bool busConnected = false;  // set once before `running`, read on the layer's thread only
  std::deque<Job> jobs;
  // Keyed by ids from nextHandler. Because nextHandler is pre-incremented, ids start at 1 and are
  // not reused.
  std::map<std::uint64_t, FocusHandler> handlers;
  std::uint64_t nextHandler = 0;
  int statusHolds = 0;  // guarded by mutex
  // On the thread only.
  std::map<std::int32_t, std::shared_ptr<void>> lastFocused;
  // Opened by the first status read or write and closed as run ends.
  std::unique_ptr<DBusBus> sessionBus;
  bool statusSwitchedOn = false;
  // Opened at most once: xTried keeps a failed open from being retried on every focus query, and x
  // stays null in that case.
  std::unique_ptr<XConnection> x;
  bool xTried = false;
  WorkerThread worker;

  ~Thread() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Takes over the reference the caller already holds rather than adding one. Null in gives null
  // out, so results of childAt can be tested directly.
  static std::shared_ptr<void> own(AtspiAccessible* object) {
    if (!object) return nullptr;
    return std::shared_ptr<void>(object, [](void* o) { g_object_unref(o); });
  }

  void start() {
    worker = WorkerThread([this](std::stop_token) { run(); }, [this] { quit(); });
    // start blocks until run has set running or stopped, so the constructor returns only once
    // busConnected is settled.
    std::unique_lock lock(mutex);
    started.wait(lock, [this] { return running || stopped; });
  }

  void quit() { quitMainLoop(loop, context); }

  void run() {
    g_main_context_push_thread_default(context);
    // failed feeds only the log messages; the bus pointer below decides whether the layer works.
    int failed = atspi_init();
    // Without a connection to the accessibility bus every further call would hand libdbus a
    // null connection, which aborts the process: menus and text focus are then off, and every
    // job ends without running.
    const bool connected = atspi_get_a11y_bus() != nullptr;
    AtspiEventListener* listener = nullptr;
    if (!connected) {
      accessibilityLog().warning("accessibility bus unavailable (AT-SPI init %d): menus and text focus are off",
                                 failed);
    } else {
      // After the bus connection exists: it is moved onto this thread's context with it.
      atspi_set_main_context(context);
      if (failed > 1) accessibilityLog().error("accessibility bus unavailable (AT-SPI init %d)", failed);
      // Every call, including those to apps that have just started, waits this long at most.
      atspi_set_timeout(int(messagingTimeout.count()), int(messagingTimeout.count()));
      // The same listener, and so onEvent on this thread, serves both focus event types.
      listener = atspi_event_listener_new(&Thread::onEvent, this, nullptr);
      for (const char* type : {"object:state-changed:focused", "focus:"}) {
        Error error;
        if (!atspi_event_listener_register(listener, type, error.out())) {
          accessibilityLog().error("focus events unavailable: %s", error ? error.value->message : "");
        }
      }
    }
    {
      // busConnected is written under the same lock as running and before the notify, so drain on
      // this thread and start's waiter see its final value.
      std::lock_guard lock(mutex);
      running = true;
      busConnected = connected;
    }
    started.notify_all();
    g_main_loop_run(loop);

    // Jobs still queued when the loop ends are completed without running: work is dropped and done
    // is called. Setting stopped makes any later enqueue call done at once.
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex);
      running = false;
      stopped = true;
      left.swap(jobs);
    }
    for (Job& job : left) {
      job.work = nullptr;
      job.done();
    }
    // Teardown runs in this order: the listener is removed, the status is put back if a hold
    // switched it on, and the session bus, cached elements and X connection are released.
    // Non-blocking iterations then dispatch every source still ready before the context is popped.
    if (listener) {
      atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
      atspi_event_listener_deregister(listener, "focus:", nullptr);
      g_object_unref(listener);
    }
    if (statusSwitchedOn) setStatusEnabled(false);
    sessionBus.reset();
    lastFocused.clear();
    x.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Each job attaches its own idle source. drain empties the whole queue, so later sources from
  // the same burst find it empty and remove themselves.
  void enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      if (!stopped) {
        jobs.push_back(std::move(job));
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, &Thread::drain, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
        return;
      }
    }
    // Reached only after the thread has stopped; done then runs on the caller's thread, outside
    // the lock.
    job.done();
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Thread*>(data);
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->mutex);
        if (self->jobs.empty()) break;
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      // What the job holds goes here, before its caller resumes and may drop the last
      // reference to anything the job shares with it.
      auto work = std::exchange(job.work, nullptr);
      // When the bus is missing, the work is skipped but done still runs.
      if (self->busConnected) work();
      work = nullptr;
      job.done();
    }
    // Returning remove drops this idle source; a job queued meanwhile has attached a source of its
    // own.
    return G_SOURCE_REMOVE;
  }

  static void onEvent(AtspiEvent* event, void* data) {
    // Each listener is handed its own copy of the event, to free.
    std::unique_ptr<AtspiEvent, void (*)(AtspiEvent*)> owned(event,
                                                             [](AtspiEvent* e) { g_boxed_free(ATSPI_TYPE_EVENT, e); });
    auto* self = static_cast<Thread*>(data);
    if (!event->source) return;
    // A "focus:" event always counts as a gain. For the state change, detail1 carries the new
    // value, so 0 means focus was lost and the event is ignored.
    bool gained = std::string_view(event->type).starts_with("focus:") || event->detail1 != 0;
    if (!gained) return;
    Error error;
    auto pid = std::int32_t(atspi_accessible_get_process_id(event->source, error.out()));
    if (error || pid <= 0) return;
    // One element per app; apps come and go, so the record is forgotten now and then.
    if (self->lastFocused.size() >= 64 && !self->lastFocused.count(pid)) self->lastFocused.clear();
    // own adopts the extra reference taken here; the event copy releases its own when onEvent
    // returns.
    self->lastFocused[pid] = own(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    // Handlers are copied under the lock and called after it is released, so a handler may add or
    // remove handlers without deadlocking on the non-recursive mutex.
    std::vector<FocusHandler> called;
    {
      std::lock_guard lock(self->mutex);
      for (auto& [id, handler] : self->handlers) called.push_back(handler);
    }
    for (auto& handler : called) handler(pid);
  }

  // org.a11y.Status IsEnabled of the accessibility bus's launcher; nothing when it cannot be
  // read.
  std::optional<bool> statusEnabled() {
    // The launcher call may wait four times messagingTimeout. A reply holding anything but a
    // boolean gives nothing rather than a guess.
    try {
      if (!sessionBus) sessionBus = std::make_unique<DBusBus>(DBusBus::Kind::session);
      GVariant* reply = sessionBus->call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                         G_VARIANT_TYPE("(v)"), int(messagingTimeout.count()) * 4);
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      std::optional<bool> enabled;
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      return enabled;
    } catch (const DBusError& error) {
      accessibilityLog().error("accessibility status unreadable: %s", error.what());
      return std::nullopt;
    }
  }

  bool setStatusEnabled(bool enabled) {
    try {
      if (!sessionBus) sessionBus = std::make_unique<DBusBus>(DBusBus::Kind::session);
      g_variant_unref(sessionBus->call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                       g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled",
                                                     g_variant_new_boolean(enabled)),
                                       nullptr, int(messagingTimeout.count()) * 4));
      return true;
    } catch (const DBusError& error) {
      accessibilityLog().error("accessibility status not set: %s", error.what());
      return false;
    }
  }

  // The first hold came: switch the status on when it is off.
  void statusHeld() {
    if (statusSwitchedOn) return;
    // Comparing an optional with false is true for nullopt, so only a read that says "off" leads
    // to switching. If the switch fails, statusSwitchedOn stays false, and the next first hold
    // tries again.
    if (statusEnabled() != false) return;  // on already, or not to be read
    statusSwitchedOn = setStatusEnabled(true);
    if (statusSwitchedOn) accessibilityLog().info("accessibility status switched on");
  }

  // The last hold went: put the status back as it was.
  void statusReleased() {
    // Only a status this layer turned on is turned back off. The flag is cleared first, so a
    // failed write is not retried.
    if (!statusSwitchedOn) return;
    statusSwitchedOn = false;
    if (setStatusEnabled(false)) accessibilityLog().info("accessibility status switched back off");
  }

  XConnection* xConnection() {
    if (!xTried) {
      xTried = true;
      try {
        x = XConnection::open();
      } catch (const std::exception&) {
        x.reset();
      }
    }
    return x.get();
  }
};

// One layer per process while anyone holds it. The weak pointer lets the last owner destroy it and
// the next call build a fresh one, and the static mutex keeps two callers from building two.
std::shared_ptr<Accessibility> Accessibility::shared() {
  static std::mutex mutex;
  static std::weak_ptr<Accessibility> instance;
  std::lock_guard lock(mutex);
  if (auto existing = instance.lock()) return existing;
  std::shared_ptr<Accessibility> made(new Accessibility());
  instance = made;
  return made;
}

Accessibility::Accessibility() : thread_(std::make_unique<Thread>()) { thread_->start(); }

// The limit lives in a thread_local, so it covers only calls made on the thread that called
// limitCalls, and the guard must be destroyed there. A later call replaces the limit, and
// destroying any guard clears it.
std::unique_ptr<Accessibility::CallLimit> Accessibility::limitCalls(std::function<std::chrono::nanoseconds()> remaining) {
  callLimit = std::move(remaining);
  return std::unique_ptr<CallLimit>(new CallLimit());
}

// Resets the process-wide time-out, which mayCall may have shortened for the last call.
Accessibility::CallLimit::~CallLimit() {
  callLimit = nullptr;
  atspi_set_timeout(int(messagingTimeout.count()), int(messagingTimeout.count()));
}

// thread_ is destroyed only after this body, since members outlive the destructor body.
Accessibility::~Accessibility() { thread_->worker.stop(); }

// work runs on the layer's thread. done runs there too, or on the caller's thread when the layer
// has already stopped.
void Accessibility::enqueue(std::function<void()> job, std::function<void()> done) {
  thread_->enqueue(Thread::Job{std::move(job), std::move(done)});
}

// The handler runs on the layer's thread with the pid of the app that gained focus.
std::uint64_t Accessibility::addFocusHandler(FocusHandler handler) {
  std::lock_guard lock(thread_->mutex);
  std::uint64_t id = ++thread_->nextHandler;
  thread_->handlers.emplace(id, std::move(handler));
  return id;
}

void Accessibility::removeFocusHandler(std::uint64_t id) {
  std::lock_guard lock(thread_->mutex);
  thread_->handlers.erase(id);
}

std::shared_ptr<void> Accessibility::holdStatusEnabled() {
  // Holds and releases are queued in the order they happen, so the bus sees them in order.
  struct Hold {
    std::weak_ptr<Accessibility> layer;
    ~Hold() {
      auto alive = layer.lock();
      if (!alive) return;  // the layer puts the status back as it stops
      Thread* thread = alive->thread_.get();
      bool last = false;
      {
        std::lock_guard lock(thread->mutex);
        // Only the release that brings the count to zero queues statusReleased. A new first hold
        // after it queues statusHeld behind it, so the thread sees off, then on.
        last = --thread->statusHolds == 0;
      }
      if (last) alive->enqueue([thread] { thread->statusReleased(); }, [] {});
    }
  };
  bool first = false;
  {
    std::lock_guard lock(thread_->mutex);
    // Post-increment: the hold that finds the count at 0 is the first.
    first = thread_->statusHolds++ == 0;
  }
  Thread* thread = thread_.get();
  if (first) enqueue([thread] { thread->statusHeld(); }, [] {});
  auto hold = std::make_shared<Hold>();  // made in place: a moved-from copy would release it
  hold->layer = weak_from_this();
  return hold;
}

AccessibleElement Accessibility::application(std::int32_t pid) {
  AccessibleElement found;
  // The desktop's children are the apps. The first whose process id equals pid is returned owned,
  // and a limit running out mid-scan returns an empty element.
  GObjectRef<AtspiAccessible> desktop{atspi_get_desktop(0)};
  if (!desktop) return found;
  int count = childCount(desktop.value);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* app = childAt(desktop.value, i);
    if (!app) continue;
    // The pid read goes through no helper, so the limit is checked here, and app is released
    // before returning.
    if (!mayCall()) {
      g_object_unref(app);
      return found;
    }
    Error error;
    auto appPID = std::int32_t(atspi_accessible_get_process_id(app, error.out()));
    if (!error && appPID == pid) {
      found.object_ = Thread::own(app);
      return found;
    }
    g_object_unref(app);
  }
  return found;
}

AccessibleElement Accessibility::menuBar(const AccessibleElement& application) {
  AccessibleElement found;
  if (!application) return found;
  // The windows, the active one first; then a breadth-first search a few levels deep.
  std::vector<std::shared_ptr<void>> windows;
  AtspiAccessible* app = static_cast<AtspiAccessible*>(application.object_.get());
  int count = childCount(app);
  for (int i = 0; i < count; ++i) {
    auto window = Thread::own(childAt(app, i));
    if (!window) continue;
    GObjectRef<AtspiStateSet> states{stateSetOf(static_cast<AtspiAccessible*>(window.get()))};
    // The active window goes first, so its menu bar wins over those of other windows.
    if (hasState(states.value, ATSPI_STATE_ACTIVE)) {
      windows.insert(windows.begin(), window);
    } else {
      windows.push_back(window);
    }
  }
  // depth 0 is the window itself, so a menu bar more than three levels below it is not found.
  // visited counts across all windows, and at most 64 children of each element are followed. The
  // role is checked before the count, so the 401st element is still tested before the search gives
  // up.
  constexpr int maxDepth = 4, maxVisited = 400;
  int visited = 0;
  for (const auto& window : windows) {
    std::vector<std::shared_ptr<void>> level{window};
    for (int depth = 0; depth < maxDepth && !level.empty(); ++depth) {
      std::vector<std::shared_ptr<void>> next;
      for (const auto& object : level) {
        auto* o = static_cast<AtspiAccessible*>(object.get());
        if (roleOf(o) == ATSPI_ROLE_MENU_BAR) {
          found.object_ = object;
          return found;
        }
        if (++visited > maxVisited) return found;
        int n = childCount(o);
        for (int i = 0; i < n && i < 64; ++i) {
          if (auto child = Thread::own(childAt(o, i))) next.push_back(std::move(child));
        }
      }
      level = std::move(next);
    }
  }
  return found;
}

std::vector<AccessibleElement> Accessibility::menuItems(const AccessibleElement& element) {
  std::vector<AccessibleElement> items;
  if (!element) return items;
  AtspiAccessible* object = static_cast<AtspiAccessible*>(element.object_.get());
  AtspiRole role = roleOf(object);
  int count = childCount(object);
  // A bar or menu lists its direct children that have menu roles. Any other element gives the
  // items of its first child with the menu role, or nothing.
  if (role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_MENU) {
    for (int i = 0; i < count; ++i) {
      AccessibleElement child;
      child.object_ = Thread::own(childAt(object, i));
      if (child && isMenuRole(roleOf(static_cast<AtspiAccessible*>(child.object_.get())))) items.push_back(child);
    }
    return items;
  }
  // An item whose submenu is a child element of its own.
  for (int i = 0; i < count; ++i) {
    AccessibleElement child;
    child.object_ = Thread::own(childAt(object, i));
    if (child && roleOf(static_cast<AtspiAccessible*>(child.object_.get())) == ATSPI_ROLE_MENU) {
      return menuItems(child);
    }
  }
  return items;
}

MenuItemAttributes Accessibility::menuItemAttributes(const AccessibleElement& element) {
  MenuItemAttributes attributes;
  if (!element) return attributes;
  AtspiAccessible* object = static_cast<AtspiAccessible*>(element.object_.get());
  attributes.title = nameOf(object);
  GObjectRef<AtspiStateSet> states{stateSetOf(object)};
  if (states) {
    // Either state counts as enabled; if the state set cannot be read, enabled keeps its default.
    // Indeterminate takes priority over checked.
    attributes.enabled = hasState(states.value, ATSPI_STATE_ENABLED) || hasState(states.value, ATSPI_STATE_SENSITIVE);
    if (hasState(states.value, ATSPI_STATE_INDETERMINATE)) {
      attributes.markChar = "-";
    } else if (hasState(states.value, ATSPI_STATE_CHECKED)) {
      attributes.markChar = "\u2713";
    }
  }
  // The limit is checked before each of the three action calls, since any of them may be the one
  // that runs it out. Only action 0's key binding is used.
  GObjectRef<AtspiAction> action{mayCall() ? atspi_accessible_get_action_iface(object) : nullptr};
  if (action && mayCall()) {
    Error error;
    gint n = atspi_action_get_n_actions(action.value, error.out());
    if (!error && n > 0 && mayCall()) {
      Error bindingError;
      GFreeString binding{atspi_action_get_key_binding(action.value, 0, bindingError.out())};
      if (!bindingError && binding.value) parseMenuKeyBinding(binding.value, attributes);
    }
  }
  return attributes;
}

std::optional<std::string> Accessibility::title(const AccessibleElement& element) {
  if (!element) return std::nullopt;
  bool ok = false;
  // Returns nullopt on failure and a possibly empty name otherwise.
  std::string name = nameOf(static_cast<AtspiAccessible*>(element.object_.get()), &ok);
  if (!ok) return std::nullopt;
  return name;
}

int Accessibility::press(const AccessibleElement& element) {
  if (!element || !mayCall()) return -1;
  GObjectRef<AtspiAction> action{
      atspi_accessible_get_action_iface(static_cast<AtspiAccessible*>(element.object_.get()))};
  if (!action) return -1;
  Error error;
  // Success returns 0. An error's nonzero code is passed on, and a zero code or a refused action
  // gives -1, so 0 never means failure.
  gboolean done = atspi_action_do_action(action.value, 0, error.out());
  if (error) return error.value->code != 0 ? error.value->code : -1;
  return done ? 0 : -1;
}

namespace {

// The window an element lies in: its ancestor whose parent is the app.
AtspiAccessible* topLevelOf(AtspiAccessible* object) {
  // Climbs at most 64 parents. The result carries a reference the caller must drop. If the
  // element's own parent is the app, the element itself is returned; a broken chain or too deep a
  // tree gives null.
  AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(object));
  for (int depth = 0; depth < 64; ++depth) {
    Error error;
    AtspiAccessible* parent = atspi_accessible_get_parent(current, error.out());
    if (error || !parent) {
      if (parent) g_object_unref(parent);
      break;
    }
    if (roleOf(parent) == ATSPI_ROLE_APPLICATION) {
      g_object_unref(parent);
      return current;
    }
    g_object_unref(current);
    current = parent;
  }
  g_object_unref(current);
  return nullptr;
}

// GTK 4 reports positions from its window's corner even when asked for screen positions.
bool reportsWindowPositions(AtspiAccessible* object) {
  // The toolkit is a property of the app's own element.
  Error appError, nameError, versionError;
  // Failed name or version calls leave null, which text() reads as empty, so an unreadable toolkit
  // is not taken for GTK 4. The name comparison ignores case: "GTK" with "4.12" matches, while
  // "3.24" does not.
  GObjectRef<AtspiAccessible> app{atspi_accessible_get_application(object, appError.out())};
  if (!app) return false;
  GFreeString name{atspi_accessible_get_toolkit_name(app.value, nameError.out())};
  GFreeString version{atspi_accessible_get_toolkit_version(app.value, versionError.out())};
  std::string toolkit = name.text(), release = version.text();
  std::transform(toolkit.begin(), toolkit.end(), toolkit.begin(), ::tolower);
  return toolkit == "gtk" && release.starts_with("4.");
}

// Maps an AT-SPI role to an AX-style role name, writing a subrole through subrole when one
// applies; the multi-line state picks AXTextArea. Other roles fall back to AT-SPI's own role name,
// or to nothing when it has none.
std::optional<std::string> roleName(AtspiAccessible* object, AtspiRole role, AtspiStateSet* states,
                                    std::optional<std::string>& subrole, bool gtk4) {
  bool multiLine = hasState(states, ATSPI_STATE_MULTI_LINE);
  switch (role) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      subrole = "AXSecureTextField";
      return "AXTextField";
    case ATSPI_ROLE_ENTRY: {
      // GTK 4 gives the entry role to its search fields only; pages mark theirs.
      bool search = gtk4;
      Error error;
      if (GHashTable* attributes = atspi_accessible_get_attributes(object, error.out())) {
        if (auto* roles = static_cast<const char*>(g_hash_table_lookup(attributes, "xml-roles"))) {
          // strstr finds "searchbox" anywhere in the xml-roles list.
          if (std::strstr(roles, "searchbox")) search = true;
        }
        g_hash_table_unref(attributes);
      }
      if (search) subrole = "AXSearchField";
      return multiLine ? "AXTextArea" : "AXTextField";
    }
    case ATSPI_ROLE_TEXT:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    default: {
      GFreeString name{atspi_role_get_name(role)};
      if (!name.value) return std::nullopt;
      return name.text();
    }
  }
}

}  // namespace

std::optional<FocusedElement> Accessibility::focusedElement(std::int32_t pid) {
  std::shared_ptr<void> element;
  // lastFocused is touched only on the layer's thread, so this must run inside a job. The cached
  // element is used only while it still reports the focused state, since the last event may be
  // stale.
  if (auto it = thread_->lastFocused.find(pid); it != thread_->lastFocused.end()) {
    GObjectRef<AtspiStateSet> states{stateSetOf(static_cast<AtspiAccessible*>(it->second.get()))};
    if (hasState(states.value, ATSPI_STATE_FOCUSED)) element = it->second;
  }
  if (!element) {
    // No notice named it: search the app's active window, breadth first, a bounded number of
    // elements.
    AccessibleElement app = application(pid);
    if (!app) return std::nullopt;
    std::deque<std::shared_ptr<void>> queue;
    auto* a = static_cast<AtspiAccessible*>(app.object_.get());
    for (int i = 0, n = childCount(a); i < n; ++i) {
      auto window = Thread::own(childAt(a, i));
      if (!window) continue;
      GObjectRef<AtspiStateSet> states{stateSetOf(static_cast<AtspiAccessible*>(window.get()))};
      if (hasState(states.value, ATSPI_STATE_ACTIVE)) queue.push_back(window);
    }
    // Only active windows seed the search. At most 500 elements are examined, each queueing up to
    // 64 children.
    for (int visited = 0; !queue.empty() && visited < 500; ++visited) {
      auto object = queue.front();
      queue.pop_front();
      auto* o = static_cast<AtspiAccessible*>(object.get());
      GObjectRef<AtspiStateSet> states{stateSetOf(o)};
      if (hasState(states.value, ATSPI_STATE_FOCUSED)) {
        element = object;
        break;
      }
      for (int i = 0, n = std::min(childCount(o), 64); i < n; ++i) {
        if (auto child = Thread::own(childAt(o, i))) queue.push_back(std::move(child));
      }
    }
    if (!element) return std::nullopt;
  }

  auto* object = static_cast<AtspiAccessible*>(element.get());
  FocusedElement focused;
  GObjectRef<AtspiStateSet> states{stateSetOf(object)};
  bool gtk4 = reportsWindowPositions(object);
  focused.role = roleName(object, roleOf(object), states.value, focused.subrole, gtk4);
  GObjectRef<AtspiText> text{atspi_accessible_get_text_iface(object)};
  GObjectRef<AtspiEditableText> editable{atspi_accessible_get_editable_text_iface(object)};
  // Editable needs the text and editable interfaces, the editable state and a working text call.
  // The selection count itself is discarded; only the call's success matters.
  if (text && editable && hasState(states.value, ATSPI_STATE_EDITABLE)) {
    Error error;
    atspi_text_get_n_selections(text.value, error.out());
    focused.editable = !error;
  }
  GObjectRef<AtspiComponent> component{atspi_accessible_get_component_iface(object)};
  if (component) {
    Error error;
    AtspiRect* extents = atspi_component_get_extents(component.value, ATSPI_COORD_TYPE_SCREEN, error.out());
    if (!error && extents) {
      Rect frame{double(extents->x), double(extents->y), double(extents->width), double(extents->height)};
      bool placed = true;
      // For GTK 4 the extents are window-relative. With x 10 and y 20 in a window whose X origin
      // is (300, 150), the frame lands at (310, 170). If the window or its origin cannot be found,
      // frame stays unset rather than holding a wrong position.
      if (gtk4) {
        placed = false;
        if (AtspiAccessible* window = topLevelOf(object)) {
          std::string windowTitle = nameOf(window);
          g_object_unref(window);
          if (XConnection* x = thread_->xConnection()) {
            if (auto origin = topLevelWindowOrigin(*x, pid, windowTitle)) {
              frame.x += origin->first;
              frame.y += origin->second;
              placed = true;
            }
          }
        }
      }
      if (placed) focused.frame = frame;
    }
    // The extents are freed whenever they were returned, even alongside an error.
    if (extents) g_free(extents);
  }
  return focused;
}

}  // namespace brindlet::platform
