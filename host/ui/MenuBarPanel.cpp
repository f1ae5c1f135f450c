/*
 * Builds and updates the menu-bar panel window on the UI thread. update runs on the main strand:
 * it renders a MenuBarView and the relay section's view, drops a pair equal to the last one, and
 * posts the rest to Toolkit::apply. apply builds the window on first use and writes only the
 * values that changed. User input goes through act or actRelay, which post the action to the main
 * strand and reach the models only while they are alive. Switch actions then post a resync, which
 * redraws the last drawing so each switch shows the model's value. The invite field tracks the
 * drafts it sent, so that a drawing does not overwrite text the user is still typing.
 */
#include "host/ui/MenuBarPanel.h"

#include <gtkmm.h>

#include <asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <deque>

#include "host/ui/PanelStyle.h"
#include "platform/ui/UIThread.h"

namespace brindlet::host {

// Whole units, rounded down. Examples: 59 s gives "just now", 7200 s gives "2 h ago", 90000 s
// gives "1 day ago" and 172800 s gives "2 days ago".
std::string relativeAge(std::chrono::seconds elapsed) {
  long long s = elapsed.count();
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  if (s < 86400) return std::to_string(s / 3600) + " h ago";
  long long days = s / 86400;
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

namespace {

Gtk::Label* text(const std::string& value, std::initializer_list<const char*> classes = {}) {
  auto* label = Gtk::make_managed<Gtk::Label>(value);
  for (const char* name : classes) label->add_css_class(name);
  label->set_xalign(0);
  label->set_wrap(true);
  return label;
}

Gtk::Label* heading(const std::string& value) {
  std::string upper = value;
  // Uppercases byte by byte with std::toupper.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text(upper, {"nolu-section", "nolu-secondary"});
}

Gtk::Separator* divider() {
  auto* line = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
  line->add_css_class("nolu-divider");
  return line;
}

Gtk::Box* row(int spacing = 6) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, spacing);
  box->set_valign(Gtk::Align::CENTER);
  return box;
}

Gtk::Widget* spacer() {
  auto* space = Gtk::make_managed<Gtk::Box>();
  space->set_hexpand(true);
  return space;
}

// Each shown value is written only when it differs from what the widget shows: a value that
// did not change costs no layout and no drawing.
void setText(Gtk::Label& label, const std::string& value) {
  if (label.get_text().raw() != value) label.set_text(value);
}

void setShown(Gtk::Widget& widget, bool shown) {
  if (widget.get_visible() != shown) widget.set_visible(shown);
}

void setEnabled(Gtk::Widget& widget, bool enabled) {
  if (widget.get_sensitive() != enabled) widget.set_sensitive(enabled);
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
  if (widget.has_css_class(name) == on) return;
  if (on) {
    widget.add_css_class(name);
  } else {
    widget.remove_css_class(name);
  }
}

void setAccessibleLabel(Gtk::Widget& widget, const std::string& value) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, value.c_str(), -1);
}

}  // namespace

// The panel's widgets are made once, with the window; each drawing writes the values that
// changed into them. A widget is never replaced under the user's hands: the text field keeps
// its focus and cursor while the user types, and a button being pressed stays the button.
struct MenuBarPanel::Toolkit {
  // One shown device row. id lets applyDevices tell whether the device list is unchanged.
  struct DeviceRow {
    UUID id;
    Gtk::Box* box = nullptr;
    Gtk::Label* name = nullptr;
    Gtk::Label* age = nullptr;
    Gtk::Label* removingText = nullptr;
    Gtk::Button* undo = nullptr;
    Gtk::Button* remove = nullptr;
    std::optional<Date> lastSeen;
    std::string removeLabel;
    // What the remove button hands on: the device as stored, kept current by each drawing.
    std::shared_ptr<PairedDevice> record;
  };
  struct PermissionRow {
    Gtk::Label* granted = nullptr;
    Gtk::Button* grant = nullptr;
  };

  std::shared_ptr<Gtk::Window> window;
  // Runs an action on the main strand; `thenResync` draws the last drawing again afterwards
  // (a switch that the model did not follow returns to the model's value).
  std::function<void(std::function<void(MenuBarActions&)>, bool thenResync)> act;
  std::function<void(std::function<void(RelaySectionModel&)>, bool thenResync)> actRelay;
  // True when the panel opens from the tray. The window is then undecorated, Escape hides it, and
  // ownWindow reports no window.
  bool fromTray = false;
  // Set while a drawing writes into the widgets: their change signals are then not the user's.
  bool applying = false;
  sigc::connection ageTimer;

  Gtk::Box* dot = nullptr;
  Gtk::Label* status = nullptr;
  Gtk::Label* discovery = nullptr;
  Gtk::Box* card = nullptr;
  Gtk::Label* displayLine = nullptr;
  Gtk::Label* stats = nullptr;
  Gtk::Label* footnote = nullptr;
  Gtk::Button* disconnect = nullptr;
  Gtk::Label* noDevices = nullptr;
  Gtk::Box* deviceList = nullptr;
  std::vector<DeviceRow> rows;
  Gtk::Button* pair = nullptr;
  Gtk::Label* securityError = nullptr;
  PermissionRow screenRecording, accessibility;
  Gtk::Switch* relaySwitch = nullptr;
  Gtk::Box* inviteRow = nullptr;
  Gtk::Entry* inviteField = nullptr;
  Gtk::Button* join = nullptr;
  Gtk::Label* relayStatus = nullptr;
  Gtk::Button* updates = nullptr;
  Gtk::Switch* keepAwake = nullptr;
  Gtk::Switch* startAtLogin = nullptr;

  // What the invite field told the model and the model has not yet drawn back, oldest first.
  std::deque<std::string> unechoedDrafts;
  // The last drawing, drawn again after a switch's action.
  std::optional<MenuBarView> lastView;
  // lastView and lastRelay are both written by each apply; resync uses them together.
  std::optional<RelaySection::View> lastRelay;

  // Runs on the UI thread; stopping the age timer first keeps it from calling refreshAges after
  // the rows are gone.
  void teardown() {
    ageTimer.disconnect();
    if (window) window->hide();
    window.reset();
    rows.clear();
  }

  void ensureWindow() {
    // The window is built once and reused; teardown resets it, so a later drawing builds a new
    // one.
    if (window) return;
    installPanelStyle();
    window = std::make_shared<Gtk::Window>();
    window->set_title(MenuBarPanel::title);
    window->set_default_size(340, -1);
    makeFixedDialog(*window);
    window->set_decorated(!fromTray);
    window->add_css_class("nolu-window");
    window->add_css_class("nolu-panel");
    // Closing hides it; the tray item or a second start shows it again.
    window->set_hide_on_close(true);
    auto keys = Gtk::ShortcutController::create();
    keys->set_scope(Gtk::ShortcutScope::GLOBAL);
    // Ctrl+Q quits through the actions with no resync; the shortcut scope is GLOBAL.
    keys->add_shortcut(
        Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Control>q"),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                act([](MenuBarActions& a) { a.quit(); }, false);
                                return true;
                              })));
    keys->add_shortcut(
        Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("Escape"),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                // Returning false when the panel is a normal window lets Escape
                                // pass on unhandled.
                                if (!fromTray) return false;
                                window->hide();
                                return true;
                              })));
    window->add_controller(keys);
    build();
    // The devices' "last seen" ages move on by themselves.
    ageTimer = Glib::signal_timeout().connect_seconds(
        [this] {
          refreshAges();
          return true;
        },
        30);
  }

  // A managed button whose click posts action to the main strand, with no resync after it.
  Gtk::Button* button(const std::string& label, std::function<void(MenuBarActions&)> action) {
    auto* made = Gtk::make_managed<Gtk::Button>(label);
    made->set_size_request(-1, 30);
    made->signal_clicked().connect([this, action] { act(action, false); });
    return made;
  }

  // A switch shows the model's value: a flip asks the model, and the switch then shows what
  // the model holds.
  Gtk::Switch* toggle(Gtk::Box& column, const std::string& label, std::function<void(bool)> flipped) {
    auto* line = row();
    line->append(*text(label));
    line->append(*spacer());
    auto* sw = Gtk::make_managed<Gtk::Switch>();
    setAccessibleLabel(*sw, label);
    // Connected before the default handler. Returning true stops the default handler, so the
    // switch's state stays until a drawing sets it. During a drawing it returns false and the
    // default handler takes the new state.
    sw->signal_state_set().connect(
        [this, flipped](bool state) {
          if (applying) return false;
          flipped(state);
          return true;
        },
        false);
    line->append(*sw);
    column.append(*line);
    return sw;
  }

  void setSwitch(Gtk::Switch& sw, bool on) {
    // Both active and state are written under applying, so that the state-set handler sends
    // nothing to the model.
    if (sw.get_active() == on && sw.get_state() == on) return;
    applying = true;
    sw.set_active(on);
    sw.set_state(on);
    applying = false;
  }

  // Builds a "Granted" label and a Grant button side by side; apply shows exactly one of them.
  PermissionRow permission(Gtk::Box& column, const char* name, MenuBarActions::Grant kind) {
    auto* line = row();
    line->append(*text(name));
    line->append(*spacer());
    PermissionRow made;
    made.granted = text(menuBarText::granted, {"nolu-green"});
    made.grant = Gtk::make_managed<Gtk::Button>(menuBarText::grant);
    made.grant->signal_clicked().connect([this, kind] { act([kind](MenuBarActions& a) { a.grant(kind); }, false); });
    line->append(*made.granted);
    line->append(*made.grant);
    column.append(*line);
    return made;
  }

  // Widgets are created in display order, and the pointers kept here are what apply writes into
  // later. Sections that may be absent start hidden until the first drawing.
  void build() {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    column->set_margin(12);
    column->set_size_request(316, -1);

    auto* titleBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    titleBox->append(*text(MenuBarPanel::title, {"nolu-title"}));
    auto* statusRow = row();
    dot = Gtk::make_managed<Gtk::Box>();
    dot->add_css_class("nolu-dot");
    dot->set_valign(Gtk::Align::CENTER);
    statusRow->append(*dot);
    status = text("", {"nolu-status"});
    statusRow->append(*status);
    titleBox->append(*statusRow);
    discovery = text("", {"nolu-11", "nolu-secondary"});
    discovery->set_visible(false);
    titleBox->append(*discovery);
    column->append(*titleBox);

    card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    card->add_css_class("nolu-card-dark");
    card->append(*heading(menuBarText::streaming));
    displayLine = text("");
    card->append(*displayLine);
    stats = text("", {"nolu-figures"});
    card->append(*stats);
    footnote = text("", {"nolu-11", "nolu-secondary"});
    card->append(*footnote);
    card->set_visible(false);
    column->append(*card);
    disconnect = button(menuBarText::disconnect, [](MenuBarActions& a) { a.disconnect(); });
    column->append(*disconnect);
    column->append(*divider());

    column->append(*heading(menuBarText::pairedDevices));
    noDevices = text(menuBarText::noDevices, {"nolu-secondary"});
    column->append(*noDevices);
    deviceList = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    deviceList->set_visible(false);
    column->append(*deviceList);
    pair = button(menuBarText::pairNewDevice, [](MenuBarActions& a) { a.showPairingQR(); });
    column->append(*pair);
    securityError = text("", {"nolu-11", "nolu-error"});
    securityError->set_visible(false);
    column->append(*securityError);
    column->append(*divider());

    column->append(*heading(menuBarText::permissions));
    screenRecording = permission(*column, menuBarText::screenRecording, MenuBarActions::Grant::screenRecording);
    accessibility = permission(*column, menuBarText::accessibility, MenuBarActions::Grant::accessibility);
    column->append(*divider());

    buildRelay(*column);
    column->append(*divider());

    column->append(*button(menuBarText::setup, [](MenuBarActions& a) { a.showSetup(); }));
    updates = button(menuBarText::checkForUpdates, [](MenuBarActions& a) { a.checkForUpdates(); });
    column->append(*updates);
    keepAwake = toggle(*column, menuBarText::keepDisplayAwake, [this](bool on) {
      act([on](MenuBarActions& a) { a.setKeepDisplayAwake(on); }, true);
    });
    startAtLogin = toggle(*column, menuBarText::startAtLogin, [this](bool on) {
      act([on](MenuBarActions& a) { a.setLaunchAtLogin(on); }, true);
    });
    auto* quit = Gtk::make_managed<Gtk::Button>(menuBarText::quit);
    quit->add_css_class("nolu-plain");
    quit->set_halign(Gtk::Align::FILL);
    if (auto* label = dynamic_cast<Gtk::Label*>(quit->get_child())) label->set_xalign(0);
    quit->signal_clicked().connect([this] { act([](MenuBarActions& a) { a.quit(); }, false); });
    column->append(*quit);
    window->set_child(*column);
  }

  void buildRelay(Gtk::Box& column) {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    section->append(*text(RelaySection::heading, {"nolu-section", "nolu-secondary"}));
    auto* line = row();
    line->append(*text(RelaySection::switchLabel));
    line->append(*spacer());
    relaySwitch = Gtk::make_managed<Gtk::Switch>();
    setAccessibleLabel(*relaySwitch, RelaySection::switchLabel);
    // The relay switch and Join stay disabled until a drawing brings a relay view.
    relaySwitch->set_sensitive(false);
    relaySwitch->signal_state_set().connect(
        [this](bool state) {
          if (applying) return false;
          actRelay([state](RelaySectionModel& r) { r.setSwitch(state); }, true);
          return true;
        },
        false);
    line->append(*relaySwitch);
    section->append(*line);

    inviteRow = row();
    inviteField = Gtk::make_managed<Gtk::Entry>();
    inviteField->set_placeholder_text(RelaySection::invitePlaceholder);
    inviteField->set_input_hints(Gtk::InputHints::NO_SPELLCHECK | Gtk::InputHints::NO_EMOJI);
    inviteField->set_hexpand(true);
    setAccessibleLabel(*inviteField, RelaySection::invitePlaceholder);
    // Each edit records its text before telling the model, so applyRelay can tell the model's echo
    // from a value of the model's own.
    inviteField->signal_changed().connect([this] {
      if (applying) return;
      std::string typed = inviteField->get_text();
      unechoedDrafts.push_back(typed);
      actRelay([typed](RelaySectionModel& r) { r.setInviteDraft(typed); }, false);
    });
    inviteField->signal_activate().connect(
        [this] { actRelay([](RelaySectionModel& r) { r.join(r.inviteDraft()); }, false); });
    join = Gtk::make_managed<Gtk::Button>(RelaySection::joinLabel);
    join->set_sensitive(false);
    join->signal_clicked().connect(
        [this] { actRelay([](RelaySectionModel& r) { r.join(r.inviteDraft()); }, false); });
    inviteRow->append(*inviteField);
    inviteRow->append(*join);
    inviteRow->set_visible(false);
    section->append(*inviteRow);

    relayStatus = text("", {"nolu-11", "nolu-secondary"});
    relayStatus->set_visible(false);
    section->append(*relayStatus);
    column.append(*section);
  }

  void apply(const MenuBarView& view, const std::optional<RelaySection::View>& relay) {
    // The first drawing also builds the window, so update can run before the panel was ever shown.
    ensureWindow();
    lastView = view;
    lastRelay = relay;
    setClass(*dot, "nolu-live", view.live);
    setText(*status, view.statusText);
    setShown(*discovery, view.discoveryNote.has_value());
    if (view.discoveryNote) setText(*discovery, *view.discoveryNote);

    setShown(*card, view.card.has_value());
    if (view.card) {
      setText(*displayLine, view.card->displayLine);
      setText(*stats, view.card->statsLine);
      setShown(*footnote, view.card->footnote.has_value());
      if (view.card->footnote) {
        setText(*footnote, *view.card->footnote);
        setClass(*footnote, "nolu-error", view.card->footnoteIsError);
        // The two classes are switched as a pair, so the footnote carries exactly one of error or
        // secondary.
        setClass(*footnote, "nolu-secondary", !view.card->footnoteIsError);
      }
    }
    setEnabled(*disconnect, view.disconnectEnabled);

    setShown(*noDevices, view.showsNoDevices);
    applyDevices(view.devices);
    setEnabled(*pair, view.pairEnabled);
    setShown(*securityError, view.securityError.has_value());
    if (view.securityError) setText(*securityError, *view.securityError);

    setShown(*screenRecording.granted, view.screenRecordingGranted);
    setShown(*screenRecording.grant, !view.screenRecordingGranted);
    setShown(*accessibility.granted, view.accessibilityGranted);
    setShown(*accessibility.grant, !view.accessibilityGranted);

    applyRelay(relay);

    setEnabled(*updates, view.checkForUpdatesEnabled);
    // Switches are set last from the view, which also takes back a flip the model did not follow.
    setSwitch(*keepAwake, view.keepDisplayAwake);
    setSwitch(*startAtLogin, view.launchAtLogin);
  }

  // Rows are kept while the same devices stand in the same order; otherwise the list is
  // made again (a device paired or forgotten).
  void applyDevices(const std::vector<MenuBarView::DeviceRow>& devices) {
    bool same = devices.size() == rows.size();
    // Example: shown rows [A, B] and a view of [A, C] differ at index 1, so every row is removed
    // and rebuilt. A view of [A, B] updates both rows in place.
    for (std::size_t i = 0; same && i < devices.size(); ++i) same = devices[i].deviceID == rows[i].id;
    if (!same) {
      for (DeviceRow& made : rows) deviceList->remove(*made.box);
      rows.clear();
      for (const MenuBarView::DeviceRow& device : devices) rows.push_back(makeRow(device));
    }
    setShown(*deviceList, !rows.empty());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const MenuBarView::DeviceRow& device = devices[i];
      DeviceRow& shown = rows[i];
      *shown.record = device.record;
      shown.lastSeen = device.lastSeen;
      setText(*shown.name, device.name);
      if (shown.removeLabel != device.removeLabel) {
        shown.removeLabel = device.removeLabel;
        setAccessibleLabel(*shown.remove, device.removeLabel);
      }
      setShown(*shown.remove, !device.removing);
      setShown(*shown.removingText, device.removing);
      setShown(*shown.undo, device.removing);
    }
    // Ages are recomputed here too, because lastSeen may just have changed.
    refreshAges();
  }

  DeviceRow makeRow(const MenuBarView::DeviceRow& device) {
    DeviceRow made;
    made.id = device.deviceID;
    made.record = std::make_shared<PairedDevice>(device.record);
    made.box = row();
    made.name = text(device.name);
    made.box->append(*made.name);
    made.age = text("", {"nolu-11", "nolu-secondary"});
    made.age->set_visible(false);
    made.box->append(*made.age);
    made.box->append(*spacer());
    made.removingText = text("Removing…", {"nolu-11", "nolu-secondary"});
    made.box->append(*made.removingText);
    UUID id = device.deviceID;
    made.undo = Gtk::make_managed<Gtk::Button>("Undo");
    made.undo->signal_clicked().connect(
        [this, id] { act([id](MenuBarActions& a) { a.undoRemoval(id); }, false); });
    made.box->append(*made.undo);
    made.remove = Gtk::make_managed<Gtk::Button>(menuBarText::removeButton);
    made.remove->add_css_class("nolu-plain");
    // The handler copies the record at click time and posts the copy.
    std::shared_ptr<PairedDevice> record = made.record;
    made.remove->signal_clicked().connect([this, record] {
      PairedDevice stored = *record;
      act([stored](MenuBarActions& a) { a.removeDevice(stored); }, false);
    });
    made.box->append(*made.remove);
    deviceList->append(*made.box);
    return made;
  }

  void refreshAges() {
    auto now = std::chrono::system_clock::now();
    for (DeviceRow& shown : rows) {
      setShown(*shown.age, shown.lastSeen.has_value());
      if (!shown.lastSeen) continue;
      auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *shown.lastSeen);
      // A lastSeen later than now is treated as zero and shows "just now".
      setText(*shown.age, relativeAge(std::max(age, std::chrono::seconds(0))));
    }
  }

  void applyRelay(const std::optional<RelaySection::View>& relay) {
    setSwitch(*relaySwitch, relay && relay->switchOn);
    setEnabled(*relaySwitch, relay.has_value());
    bool inviting = relay && relay->showsInviteRow;
    setShown(*inviteRow, inviting);
    std::string draft = relay ? relay->inviteDraft : std::string();
    // The model's draft is what the field told it (its echo, while the user types on), or a
    // value of the model's own (cleared when the switch goes off): only the latter is written.
    auto echo = std::find(unechoedDrafts.begin(), unechoedDrafts.end(), draft);
    // Example: the user types "a" and then "ab", so the queue is ["a", "ab"]. A drawing with "a"
    // drops "a" and leaves the field alone. A drawing with "" that is not in the queue clears the
    // queue and writes "" into the field.
    if (echo != unechoedDrafts.end()) {
      unechoedDrafts.erase(unechoedDrafts.begin(), echo + 1);
    } else if (inviteField->get_text().raw() != draft) {
      unechoedDrafts.clear();
      applying = true;
      inviteField->set_text(draft);
      // The cursor moves to the end of the text the model wrote.
      inviteField->set_position(-1);
      applying = false;
    }
    setEnabled(*join, relay && relay->joinEnabled);
    bool hasStatus = relay && relay->statusLine;
    setShown(*relayStatus, hasStatus);
    if (hasStatus) {
      setText(*relayStatus, *relay->statusLine);
      setClass(*relayStatus, "nolu-error", relay->statusIsError);
      setClass(*relayStatus, "nolu-secondary", !relay->statusIsError);
    }
  }

  // Nothing happens before the first drawing.
  void resync() {
    if (lastView) apply(*lastView, lastRelay);
  }
};

MenuBarPanel::MenuBarPanel(std::shared_ptr<platform::UIThread> ui, Strand main, std::shared_ptr<MenuBarActions> actions,
                           std::shared_ptr<RelaySectionModel> relay)
    : ui_(std::move(ui)),
      main_(std::move(main)),
      actions_(std::move(actions)),
      relay_(std::move(relay)),
      toolkit_(std::make_shared<Toolkit>()) {
  std::weak_ptr<MenuBarActions> weakActions = actions_;
  std::weak_ptr<RelaySectionModel> weakRelay = relay_;
  std::weak_ptr<Toolkit> weakToolkit = toolkit_;
  std::weak_ptr<platform::UIThread> weakUI = ui_;
  Strand strand = main_;
  // After a switch's action (on the main strand, where the model answers at once) the last
  // drawing is drawn again: it then holds the model's answer, or the value the model kept.
  auto resync = [weakToolkit, weakUI] {
    if (auto toolkitThread = weakUI.lock()) {
      toolkitThread->post([weakToolkit] {
        if (auto toolkit = weakToolkit.lock()) toolkit->resync();
      });
    }
  };
  toolkit_->act = [weakActions, strand, resync](std::function<void(MenuBarActions&)> action, bool thenResync) {
    asio::post(strand, [weakActions, action, thenResync, resync] {
      if (auto alive = weakActions.lock()) action(*alive);
      // Runs on the main strand after the action, so the redraw is posted only once the model has
      // answered.
      if (thenResync) resync();
    });
  };
  toolkit_->actRelay = [weakRelay, strand, resync](std::function<void(RelaySectionModel&)> action, bool thenResync) {
    asio::post(strand, [weakRelay, action, thenResync, resync] {
      if (auto alive = weakRelay.lock()) action(*alive);
      if (thenResync) resync();
    });
  };
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  // When the UI thread exits, the window and its timer are torn down there.
  ui_->atExit([toolkit] { toolkit->teardown(); });
}

MenuBarPanel::~MenuBarPanel() {
  std::shared_ptr<Toolkit> toolkit = std::move(toolkit_);
  // The toolkit is moved into the posted teardown, so its widgets are released on the UI thread.
  ui_->post([toolkit] { toolkit->teardown(); });
}

void MenuBarPanel::update(const MenuBarSnapshot& snapshot) {
  std::optional<RelaySection::View> relay;
  // The relay view is rendered here on the calling thread; without a relay model it stays empty.
  if (relay_) relay = RelaySection::render(*relay_);
  MenuBarView view = MenuBarView::render(snapshot);
  if (last_ && *last_ == view && lastRelay_ && *lastRelay_ == relay) return;
  last_ = view;
  lastRelay_ = relay;
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  ui_->post([toolkit, view, relay] { toolkit->apply(view, relay); });
}

void MenuBarPanel::show(bool byUser) {
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  ui_->post([toolkit, byUser] {
    toolkit->ensureWindow();
    if (!byUser) {
      // A show not started by the user uses showWithoutFocus instead of present.
      showWithoutFocus(*toolkit->window);
      return;
    }
    toolkit->window->present();
  });
}

void MenuBarPanel::toggle() {
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  ui_->post([toolkit] {
    toolkit->ensureWindow();
    // The panel builds itself if needed, then hides when visible and presents itself otherwise.
    if (toolkit->window->is_visible()) {
      toolkit->window->hide();
    } else {
      toolkit->window->present();
    }
  });
}

std::function<Gtk::Window*()> MenuBarPanel::ownWindow() const {
  std::weak_ptr<Toolkit> weak = toolkit_;
  // The returned function holds the toolkit weakly. It gives the window only when it exists, is
  // visible and is not opened from the tray, and null in every other case.
  return [weak]() -> Gtk::Window* {
    auto toolkit = weak.lock();
    if (!toolkit || !toolkit->window || toolkit->fromTray || !toolkit->window->get_visible()) return nullptr;
    return toolkit->window.get();
  };
}

void MenuBarPanel::setOpensFromTray(bool fromTray) {
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  ui_->post([toolkit, fromTray] {
    toolkit->fromTray = fromTray;
    // A window already built changes its decoration now; a window built later reads fromTray in
    // ensureWindow.
    if (toolkit->window) toolkit->window->set_decorated(!fromTray);
  });
}

}  // namespace brindlet::host
