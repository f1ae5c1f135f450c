/*
 * Builds and runs the first-run guide's window, with the GTK widgets living on the toolkit's
 * thread and the OnboardingModel living on the main strand. The shared Toolkit holds the window
 * and the callbacks; every task posted to the toolkit's thread holds the Toolkit through a
 * shared_ptr, and every task posted to the main strand reaches the model only through a weak_ptr.
 * show() hooks the model's onChange to redraw(). redraw() renders an OnboardingPage on the main
 * strand and posts a copy of it to draw(). Button clicks go back to the model through act,
 * relaunch or finish, and the destructor unhooks onChange before it hands the window's teardown to
 * the toolkit's thread.
 */
#include "host/ui/OnboardingWindow.h"

#include <gtkmm.h>

#include <asio/post.hpp>

#include "host/ui/PanelStyle.h"
#include "platform/ui/UIThread.h"

namespace brindlet::host {

namespace {

// What the page says besides its title and rows, by step.
struct PageTexts {
  std::vector<std::string> lines;      // in white
  std::vector<std::string> secondary;  // in grey
  // What stands in for the system's settings pane, which X11 does not have.
  std::string settingsNote;
};

// The done step returns empty texts, so draw adds no extra lines and no settings note for it. The
// return after the switch covers a step value outside the enumeration.
PageTexts pageTexts(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::welcome:
      return {{"Nolu Host lets your iPhone or iPad see and control this computer over your local network."},
              {"Three quick things to check. This takes about a minute."},
              ""};
    case OnboardingStep::localNetwork:
      return {{"Devices on your local network find this computer through Avahi, or reach it by its address and "
               "port."},
              {"If your iPhone cannot find this computer, make sure avahi-daemon is running on it and that no "
               "firewall blocks Nolu Host’s UDP port."},
              "On this computer nothing needs allowing."};
    case OnboardingStep::screenRecording:
      return {{"Needed to stream this computer’s screen to your device."},
              {},
              "On this computer there is no setting to open: the screen can be recorded while the X display can be "
              "reached."};
    case OnboardingStep::accessibility:
      return {{"Needed so touches, trackpad moves and keystrokes from your device can control this computer."},
              {},
              "On this computer there is no setting to open: input works when the X server offers the XTest "
              "extension."};
    case OnboardingStep::done:
      return {};
  }
  return {};
}

// Makes a managed, left-aligned label that wraps at about 52 characters, with each given CSS class
// added in order.
Gtk::Label* line(const std::string& value, std::initializer_list<const char*> classes = {}) {
  auto* label = Gtk::make_managed<Gtk::Label>(value);
  for (const char* name : classes) label->add_css_class(name);
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_max_width_chars(52);
  return label;
}

}  // namespace

// Everything in the Toolkit is used from the toolkit's thread. The callbacks are filled by the
// constructor, and parent is set through a posted task in setParent.
struct OnboardingWindow::Toolkit {
  std::shared_ptr<Gtk::Window> window;
  // Runs an action on the model, on the main strand.
  std::function<void(std::function<void(OnboardingModel&)>)> act;
  std::function<void()> relaunch;
  std::function<void()> finish;
  std::function<void()> closed;
  std::function<Gtk::Window*()> parent;

  // Builds the window on the first call only. Later calls return at once, so the same window is
  // hidden and shown again rather than remade. Equal default and minimum sizes, together with
  // makeFixedDialog, keep the window at 460 by 440.
  void ensureWindow() {
    if (window) return;
    installPanelStyle();
    window = std::make_shared<Gtk::Window>();
    window->set_title(OnboardingWindow::title);
    window->set_default_size(460, 440);
    window->set_size_request(460, 440);
    makeFixedDialog(*window);
    window->add_css_class("nolu-window");
    window->add_css_class("nolu-guide");
    window->set_hide_on_close(true);
    // Closing stops the grant poll; "Setup…" starts it again.
    window->signal_hide().connect([this] {
      if (closed) closed();
    });
  }

  // Makes a button 28 pixels high; the accent class gives it the amber fill from the style sheet.
  Gtk::Button* button(const std::string& label, bool accent, std::function<void()> action) {
    auto* made = Gtk::make_managed<Gtk::Button>(label);
    if (accent) made->add_css_class("nolu-accent");
    made->set_size_request(-1, 28);
    made->signal_clicked().connect(action);
    return made;
  }

  // A click posts the action through act, so it runs on the main strand against the model and
  // never on the toolkit's thread.
  Gtk::Button* modelButton(const std::string& label, bool accent, std::function<void(OnboardingModel&)> action) {
    return button(label, accent, [this, action] { act(action); });
  }

  // Rebuilds the whole page on each call and replaces the window's child, so the widgets of the
  // previous page are dropped. The step bar has one capsule per entry of onboardingSteps. An
  // "after" step gets no extra class and keeps the plain grey .nolu-step colour.
  void draw(const OnboardingPage& page, OnboardingStep step, PermissionChecking::Kind kind) {
    ensureWindow();
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    column->set_margin(24);

    auto* marks = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    marks->set_homogeneous(true);
    for (OnboardingStep mark : onboardingSteps) {
      auto* capsule = Gtk::make_managed<Gtk::Box>();
      capsule->set_size_request(-1, 4);
      capsule->add_css_class("nolu-step");
      switch (OnboardingPage::tone(mark, step)) {
        case OnboardingPage::MarkTone::current:
          capsule->add_css_class("nolu-step-current");
          break;
        case OnboardingPage::MarkTone::before:
          capsule->add_css_class("nolu-step-before");
          break;
        case OnboardingPage::MarkTone::after:
          break;
      }
      marks->append(*capsule);
    }
    column->append(*marks);

    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    body->set_vexpand(true);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header->append(*line(page.title, {"nolu-page-title"}));
    if (page.mark != OnboardingPage::Mark::none) {
      bool granted = page.mark == OnboardingPage::Mark::granted;
      // The accessible label gives screen readers "Granted" or "Not granted" instead of the bare
      // glyph.
      auto* mark = line(granted ? "✓" : "○", {granted ? "nolu-green" : "nolu-secondary"});
      const char* name = granted ? "Granted" : "Not granted";
      gtk_accessible_update_property(GTK_ACCESSIBLE(mark->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
      header->append(*mark);
    }
    body->append(*header);
    PageTexts texts = pageTexts(step);
    for (const std::string& text : texts.lines) body->append(*line(text));
    for (const std::string& text : texts.secondary) body->append(*line(text, {"nolu-secondary"}));
    // When both flags are set, the Grant button wins over the "✓ Granted" label.
    if (page.showsGrant || page.showsGranted) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      if (page.showsGrant) {
        // The kind is copied into the action, so it is the kind redraw chose for this page, even
        // if the step changes before the click runs.
        row->append(*modelButton("Grant", true, [kind](OnboardingModel& m) { m.request(kind); }));
      } else {
        row->append(*line("✓ Granted", {"nolu-green"}));
      }
      body->append(*row);
    }
    // The welcome step's note is empty, so no note row is added for it.
    if (!texts.settingsNote.empty()) body->append(*line(texts.settingsNote, {"nolu-secondary", "nolu-12"}));
    if (page.relaunchNote) body->append(*line(*page.relaunchNote, {"nolu-accent-text", "nolu-12"}));
    if (page.showsRelaunch) {
      auto* relaunchButton = button("Relaunch Nolu Host", true, [this] { relaunch(); });
      relaunchButton->set_halign(Gtk::Align::START);
      body->append(*relaunchButton);
    }
    if (page.readyLine) body->append(*line(*page.readyLine));
    if (page.missingLine) {
      body->append(*line(*page.missingLine, {"nolu-accent-text"}));
      body->append(*line("Open Nolu on your iPhone or iPad once these are granted.", {"nolu-secondary"}));
    }
    column->append(*body);

    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    footer->set_valign(Gtk::Align::CENTER);
    if (page.showsBack) footer->append(*modelButton("Back", false, [](OnboardingModel& m) { m.back(); }));
    // The expanding spacer keeps Back on the left and pushes Skip, Continue and Finish to the
    // right.
    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_hexpand(true);
    footer->append(*space);
    if (page.showsSkip) {
      auto* skip = modelButton("Skip for now", false, [](OnboardingModel& m) { m.advance(); });
      skip->add_css_class("nolu-plain");
      footer->append(*skip);
    }
    if (page.showsContinue) {
      auto* next = modelButton("Continue", true, [](OnboardingModel& m) { m.advance(); });
      // Continue stays visible but cannot be clicked while the page says it is not enabled.
      next->set_sensitive(page.continueEnabled);
      footer->append(*next);
    }
    if (page.showsFinish) {
      // Finish does not go through act, because besides the model's finish it must also hide the
      // window afterwards.
      footer->append(*button("Finish", true, [this] { finish(); }));
    }
    column->append(*footer);
    window->set_child(*column);
  }
};

// Each callback captures the model weakly, so a task that runs after the model is gone does
// nothing.
OnboardingWindow::OnboardingWindow(std::shared_ptr<platform::UIThread> ui, Strand main,
                                   std::shared_ptr<OnboardingModel> model, std::function<void()> relaunch)
    : ui_(std::move(ui)), main_(std::move(main)), model_(std::move(model)), toolkit_(std::make_shared<Toolkit>()) {
  std::weak_ptr<OnboardingModel> weak = model_;
  Strand strand = main_;
  toolkit_->act = [weak, strand](std::function<void(OnboardingModel&)> action) {
    asio::post(strand, [weak, action] {
      if (auto alive = weak.lock()) action(*alive);
    });
  };
  // A null relaunch makes the button do nothing.
  toolkit_->relaunch = [strand, relaunch = std::move(relaunch)] {
    if (relaunch) asio::post(strand, relaunch);
  };
  // Finish is stored before the window closes.
  std::weak_ptr<Toolkit> weakToolkit = toolkit_;
  // Weak: the toolkit's own objects must not keep its thread alive.
  std::weak_ptr<platform::UIThread> thread = ui_;
  // On the main strand the model finishes first; only then is the hide posted back to the
  // toolkit's thread. It is skipped when that thread or the Toolkit is already gone. Hiding then
  // fires closed, which stops the poll.
  toolkit_->finish = [weak, strand, weakToolkit, thread] {
    asio::post(strand, [weak, weakToolkit, thread] {
      if (auto alive = weak.lock()) alive->finish();
      auto running = thread.lock();
      if (!running) return;
      running->post([weakToolkit] {
        auto toolkit = weakToolkit.lock();
        if (toolkit && toolkit->window) toolkit->window->hide();
      });
    });
  };
  toolkit_->closed = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->stopPolling();
    });
  };
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  // Clearing closed before the window is dropped means the hide handler has nothing to call once
  // the toolkit's thread exits.
  ui_->atExit([toolkit] {
    toolkit->closed = nullptr;
    toolkit->window.reset();
  });
}

OnboardingWindow::~OnboardingWindow() {
  // Cleared first so the model no longer calls redraw on this object once it is destroyed.
  model_->onChange = nullptr;
  // The Toolkit moves into the posted task, so the window is hidden and released on the toolkit's
  // thread. Because closed is cleared first, that hide does not stop the poll.
  std::shared_ptr<Toolkit> toolkit = std::move(toolkit_);
  ui_->post([toolkit] {
    toolkit->closed = nullptr;
    if (toolkit->window) toolkit->window->hide();
    toolkit->window.reset();
  });
}

void OnboardingWindow::redraw() {
  OnboardingPage page = OnboardingPage::render(*model_);
  OnboardingStep step = model_->step();
  // Only the accessibility step asks for accessibility; every other step, welcome included, passes
  // screenRecording. The Grant button appears only where page.showsGrant is set.
  PermissionChecking::Kind kind = step == OnboardingStep::accessibility ? PermissionChecking::Kind::accessibility
                                                                        : PermissionChecking::Kind::screenRecording;
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  // The page is copied into the task, so drawing never reads the model from the toolkit's thread.
  ui_->post([toolkit, page, step, kind] { toolkit->draw(page, step, kind); });
}

void OnboardingWindow::show(bool byUser) {
  // Each change of the guide redraws the page.
  model_->onChange = [this] { redraw(); };
  model_->prepareForShowing();
  redraw();
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  ui_->post([toolkit, byUser] {
    toolkit->ensureWindow();
    // Above the panel, where the panel is a window of its own: both open at the first start.
    Gtk::Window* parent = toolkit->parent ? toolkit->parent() : nullptr;
    if (parent) {
      toolkit->window->set_transient_for(*parent);
    } else {
      toolkit->window->unset_transient_for();
    }
    // A show the user asked for presents the window and takes the focus. A show started by the
    // host maps the window without taking the focus.
    if (byUser) {
      toolkit->window->present();
    } else {
      showWithoutFocus(*toolkit->window);
    }
  });
}

void OnboardingWindow::setParent(std::function<Gtk::Window*()> parent) {
  std::shared_ptr<Toolkit> toolkit = toolkit_;
  // Stored through a posted task, so parent is only touched on the toolkit's thread.
  ui_->post([toolkit, parent = std::move(parent)] { toolkit->parent = parent; });
}

}  // namespace brindlet::host
