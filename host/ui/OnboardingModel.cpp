/*
 * Holds the first-run guide's step, grants and flags, and turns them into the page to show. Every
 * change goes through setStep, setFlag or readGrants, and each calls onChange only when a value
 * really differs. Grants are re-read after a request, at start-up, when showing begins, and on
 * each tick of the poll. The poll runs on the main strand and holds only a weak pointer, so it
 * ends once the model is gone. OnboardingPage::render works only from the step, the grants and the
 * requested flag.
 */
#include "host/ui/OnboardingModel.h"

#include "platform/storage/UserDefaults.h"

namespace brindlet::host {

std::optional<OnboardingStep> onboardingStep(int raw) {
  // The range covers the five enumerators, so -1 or 5 give nothing.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<OnboardingStep>(raw);
}

// No pane has a link here, so openSettings returns at once without calling openURL.
std::optional<std::string> PermissionChecking::settingsURL(PermissionPane) { return std::nullopt; }

std::optional<std::string> PermissionChecking::fallbackURL() { return std::nullopt; }

std::shared_ptr<OnboardingModel> OnboardingModel::make(Strand main, std::shared_ptr<Clock> clock,
                                                       std::shared_ptr<PermissionChecking> checker,
                                                       std::shared_ptr<platform::UserDefaults> defaults,
                                                       Clock::Duration pollInterval) {
  return std::make_shared<OnboardingModel>(std::move(main), std::move(clock), std::move(checker), std::move(defaults),
                                           pollInterval);
}

OnboardingModel::OnboardingModel(Strand main, std::shared_ptr<Clock> clock, std::shared_ptr<PermissionChecking> checker,
                                 std::shared_ptr<platform::UserDefaults> defaults, Clock::Duration pollInterval)
    : main_(std::move(main)),
      clock_(std::move(clock)),
      checker_(std::move(checker)),
      defaults_(std::move(defaults)),
      pollInterval_(pollInterval) {
  // These are assigned directly rather than through readGrants or setFlag, so construction never
  // calls onChange. A setting that was never stored counts as not completed.
  permissions_ = checker_->read();
  completed_ = defaults_->boolean(completedKey).value_or(false);
}

bool OnboardingModel::currentStepSatisfied() const {
  // Welcome and Local Network need no grant. Done is never satisfied, and render only consults
  // this on the two permission pages.
  switch (step_) {
    case OnboardingStep::welcome:
    case OnboardingStep::localNetwork:
      return true;
    case OnboardingStep::screenRecording:
      return permissions_.screenRecording;
    case OnboardingStep::accessibility:
      return permissions_.accessibility;
    case OnboardingStep::done:
      return false;
  }
  return false;
}

std::vector<std::string> OnboardingModel::missingPermissionNames() const {
  std::vector<std::string> names;
  if (!permissions_.screenRecording) names.emplace_back("Screen Recording");
  if (!permissions_.accessibility) names.emplace_back("Accessibility");
  return names;
}

void OnboardingModel::advance() {
  // Done is the last step. Leaving Local Network records the acknowledgement first, so observers
  // get two onChange calls.
  if (step_ == OnboardingStep::done) return;
  if (step_ == OnboardingStep::localNetwork) setFlag(localNetworkAcknowledged_, true);
  setStep(static_cast<OnboardingStep>(static_cast<int>(step_) + 1));
}

void OnboardingModel::back() {
  if (step_ == OnboardingStep::welcome) return;
  setStep(static_cast<OnboardingStep>(static_cast<int>(step_) - 1));
}

void OnboardingModel::request(PermissionChecking::Kind kind) {
  // Only a Screen Recording request is remembered; it makes render add the relaunch note. Grants
  // are read right after, so an answer the checker returns at once shows immediately.
  if (kind == PermissionChecking::Kind::screenRecording) setFlag(screenRecordingRequested_, true);
  checker_->request(kind);
  readGrants();
}

void OnboardingModel::refreshPermissions() {
  readGrants();
  // The guide only moves on by itself from the Accessibility page. For example, with both grants
  // present on the Screen Recording page, the step stays.
  if (step_ == OnboardingStep::accessibility && permissions_.screenRecording && permissions_.accessibility) {
    setStep(OnboardingStep::done);
  }
}

void OnboardingModel::startPolling() {
  // If the poll is already running it is kept, so showing the guide again starts no second loop.
  if (pollTask_.isRunning()) return;
  readGrants();
  pollTask_ = Task::spawn(main_, poll(weak_from_this(), clock_, pollInterval_));
}

// Assigning an empty Task drops the running one; isPolling reports that task's isRunning.
void OnboardingModel::stopPolling() { pollTask_ = Task{}; }

void OnboardingModel::openSettings(PermissionPane pane) {
  auto url = PermissionChecking::settingsURL(pane);
  // The fallback link is tried only after a link existed and failed to open.
  if (!url || checker_->openURL(*url)) return;
  if (auto fallback = PermissionChecking::fallbackURL()) checker_->openURL(*fallback);
}

void OnboardingModel::finish() {
  setFlag(completed_, true);
  // The flag is first set in memory, which notifies observers, and only then stored.
  defaults_->set(completedKey, true);
}

bool OnboardingModel::shouldShowAtStart() {
  readGrants();
  // For example, if the guide was finished but Accessibility was later revoked, this returns true
  // and the guide opens again.
  return !(completed_ && permissions_.screenRecording && permissions_.accessibility);
}

void OnboardingModel::prepareForShowing() {
  setStep(OnboardingStep::welcome);
  startPolling();
}

void OnboardingModel::readGrants() {
  PermissionChecking::Grants grants = checker_->read();
  // The defaulted == compares both grants, so a poll read that matches the current grants notifies
  // nobody.
  if (grants == permissions_) return;
  permissions_ = grants;
  changed();
}

void OnboardingModel::setStep(OnboardingStep step) {
  if (step == step_) return;
  step_ = step;
  changed();
}

void OnboardingModel::setFlag(bool& field, bool value) {
  if (field == value) return;
  field = value;
  changed();
}

void OnboardingModel::changed() {
  if (onChange) onChange();
}

asio::awaitable<void> OnboardingModel::poll(std::weak_ptr<OnboardingModel> weak, std::shared_ptr<Clock> clock,
                                            Clock::Duration interval) {
  // A cancelled sleep ends the loop (the window closed).
  for (;;) {
    co_await clock->sleep(interval);
    // The lock happens after each sleep; once the model is released, the loop ends.
    auto model = weak.lock();
    if (!model) co_return;
    model->refreshPermissions();
  }
}

OnboardingPage::MarkTone OnboardingPage::tone(OnboardingStep mark, OnboardingStep current) {
  if (mark == current) return MarkTone::current;
  // Steps are ordered by their raw values: a mark below the current step is before, one above is
  // after.
  return static_cast<int>(mark) < static_cast<int>(current) ? MarkTone::before : MarkTone::after;
}

OnboardingPage OnboardingPage::render(const OnboardingModel& model) {
  OnboardingPage page;
  const auto& grants = model.permissions();
  auto markFor = [](bool granted) { return granted ? Mark::granted : Mark::notGranted; };
  bool permissionPage = false;
  bool pageGranted = false;
  switch (model.step()) {
    case OnboardingStep::welcome:
      page.title = "Welcome to Nolu Host";
      break;
    case OnboardingStep::localNetwork:
      page.title = "Local Network";
      break;
    case OnboardingStep::screenRecording:
      page.title = "Screen Recording";
      permissionPage = true;
      pageGranted = grants.screenRecording;
      page.mark = markFor(pageGranted);
      // The note's text depends on whether the grant is now present.
      if (model.screenRecordingRequested()) {
        page.relaunchNote = pageGranted ? "If the stream shows a black screen, relaunch Nolu Host."
                                        : "Screen Recording needs an X display that Nolu Host can reach. Once there "
                                          "is one, relaunch.";
        page.showsRelaunch = true;
      }
      break;
    case OnboardingStep::accessibility:
      page.title = "Accessibility";
      permissionPage = true;
      pageGranted = grants.accessibility;
      page.mark = markFor(pageGranted);
      break;
    case OnboardingStep::done: {
      page.title = "Ready";
      page.mark = markFor(grants.screenRecording && grants.accessibility);
      std::vector<std::string> missing = model.missingPermissionNames();
      if (missing.empty()) {
        page.readyLine = "Ready — open Nolu on your iPhone or iPad.";
      } else {
        std::string names;
        // For example, both missing joins to "Screen Recording, Accessibility".
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        page.missingLine = "Still missing: " + names + ". Nolu Host will keep asking from its panel.";
      }
      break;
    }
  }
  // Grant and Granted never show together, and neither shows off the permission pages.
  page.showsGrant = permissionPage && !pageGranted;
  page.showsGranted = permissionPage && pageGranted;
  page.showsBack = model.step() != OnboardingStep::welcome;
  // Skip lets the user pass a permission page that has no grant while Continue is disabled. For
  // example, on Accessibility without the grant: Skip shown, Continue disabled.
  page.showsSkip = permissionPage && !model.currentStepSatisfied();
  page.showsContinue = model.step() != OnboardingStep::done;
  page.continueEnabled = !permissionPage || model.currentStepSatisfied();
  page.showsFinish = model.step() == OnboardingStep::done;
  return page;
}

}  // namespace brindlet::host
