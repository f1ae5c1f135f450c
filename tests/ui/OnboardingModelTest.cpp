/*
 * Drives OnboardingModel on a TestLoop whose clock moves only when a test advances it, so each
 * one-second permission poll happens at an exact tick. A FakeChecker records reads, requests and
 * opened URLs and returns whatever grants a test sets, and settings persist to a UserDefaults file
 * in a per-test temporary folder. The tests cover step navigation and its ends, polling that moves
 * only the Accessibility page on to done, requests, the stored completed flag and the buttons and
 * lines OnboardingPage::render picks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/ui/OnboardingModel.h"
#include "platform/storage/UserDefaults.h"
#include "support/TestLoop.h"

namespace brindlet::host {
namespace {

using brindlet::testing::TestLoop;
using Kind = PermissionChecking::Kind;

// read counts each call and returns grants as set. openURL records every URL and reports success
// for one without '?'; one with '?' succeeds only while acceptsPanes is true.
class FakeChecker : public PermissionChecking {
 public:
  Grants read() override {
    ++reads;
    return grants;
  }
  void request(Kind kind) override { requests.push_back(kind); }
  bool openURL(const std::string& url) override {
    opened.push_back(url);
    return url.find('?') == std::string::npos || acceptsPanes;
  }

  // In brace form the first grant is Screen Recording and the second Accessibility, as the tests
  // below use them.
  Grants grants;
  int reads = 0;
  bool acceptsPanes = true;
  std::vector<Kind> requests;
  std::vector<std::string> opened;
};

class OnboardingModelTest : public ::testing::Test {
 protected:
  // The process ID and test name keep runs and tests from sharing a settings file. Removing the
  // folder first means a file left from an earlier run cannot mark onboarding completed.
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("onboarding-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    defaults = std::make_shared<platform::UserDefaults>(folder / "settings.json");
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // The one-second poll interval is what the polling tests advance the loop by.
  std::shared_ptr<OnboardingModel> make() {
    return OnboardingModel::make(loop.strand(), loop.clock, checker, defaults, std::chrono::seconds(1));
  }

  TestLoop loop;
  std::filesystem::path folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
};

TEST_F(OnboardingModelTest, StepsMoveOneAtATimeAndStopAtTheEnds) {
  auto model = make();
  model->back();
  EXPECT_EQ(model->step(), OnboardingStep::welcome);
  // Reaching the Local Network page does not acknowledge it; only leaving it forward does, and
  // going back later keeps the acknowledgement.
  model->advance();
  EXPECT_FALSE(model->localNetworkAcknowledged());
  model->advance();  // past the Local Network page
  EXPECT_TRUE(model->localNetworkAcknowledged());
  model->back();
  model->back();
  model->advance();
  model->advance();
  EXPECT_TRUE(model->localNetworkAcknowledged());
  model->advance();
  model->advance();
  EXPECT_EQ(model->step(), OnboardingStep::done);
  model->advance();
  EXPECT_EQ(model->step(), OnboardingStep::done);
  model->back();
  EXPECT_EQ(model->step(), OnboardingStep::accessibility);
  // Valid step indices run from 0 (welcome) to 4 (done); anything outside maps to nothing.
  EXPECT_EQ(onboardingStep(5), std::nullopt);
  EXPECT_EQ(onboardingStep(-1), std::nullopt);
  EXPECT_EQ(onboardingStep(4), OnboardingStep::done);
}

TEST_F(OnboardingModelTest, PollMovesOnlyTheAccessibilityPageToDone) {
  auto model = make();
  model->prepareForShowing();
  model->advance();
  model->advance();  // Screen Recording
  // On the Screen Recording page a poll that finds the grant marks the step satisfied but stays on
  // the page.
  checker->grants = {true, true};
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(model->step(), OnboardingStep::screenRecording);
  EXPECT_TRUE(model->currentStepSatisfied());

  checker->grants = {true, false};
  loop.advance(std::chrono::seconds(1));
  model->advance();  // Accessibility, missing
  EXPECT_FALSE(model->currentStepSatisfied());
  checker->grants = {true, true};
  // The last poll ran on the previous whole second, so at 999 ms the page has not moved; the poll
  // 1 ms later moves it to done.
  loop.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(model->step(), OnboardingStep::accessibility);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(model->step(), OnboardingStep::done);
}

TEST_F(OnboardingModelTest, RequestReadsAgainWithoutTheStepRule) {
  auto model = make();
  for (int i = 0; i < 3; ++i) model->advance();
  checker->grants = {true, true};
  // request reads again at once, so the grant shows without a poll tick, yet the step does not
  // move: only a poll does that.
  model->request(Kind::accessibility);
  EXPECT_FALSE(model->screenRecordingRequested());
  EXPECT_TRUE(model->permissions().accessibility);
  EXPECT_EQ(model->step(), OnboardingStep::accessibility);
  model->request(Kind::screenRecording);  // already granted: still recorded
  EXPECT_TRUE(model->screenRecordingRequested());
  EXPECT_EQ(checker->requests, (std::vector<Kind>{Kind::accessibility, Kind::screenRecording}));
}

TEST_F(OnboardingModelTest, PollingStartsOnceAndRestartsAfterStopping) {
  auto model = make();
  int readsAtStart = checker->reads;
  model->startPolling();
  // The second call is ignored, leaving the single immediate read from the first.
  model->startPolling();
  EXPECT_EQ(checker->reads, readsAtStart + 1);
  loop.advance(std::chrono::seconds(3));
  EXPECT_EQ(checker->reads, readsAtStart + 4);  // one read a second, from one poll
  model->stopPolling();
  // The stop takes effect once the loop settles, and no reads follow it.
  loop.settle();
  EXPECT_FALSE(model->isPolling());
  loop.advance(std::chrono::seconds(3));
  EXPECT_EQ(checker->reads, readsAtStart + 4);
  model->startPolling();
  EXPECT_EQ(checker->reads, readsAtStart + 5);  // at once
  EXPECT_TRUE(model->isPolling());
}

TEST_F(OnboardingModelTest, CompletedIsStoredAndDecidesTheStartUpShowing) {
  auto first = make();
  EXPECT_FALSE(first->completed());
  checker->grants = {true, true};
  EXPECT_TRUE(first->shouldShowAtStart());  // never finished
  first->finish();
  // finish stores the flag under this key, and a second model on the same defaults reads it back.
  EXPECT_EQ(defaults->boolean("onboardingCompleted"), true);

  auto next = make();
  EXPECT_TRUE(next->completed());
  EXPECT_FALSE(next->shouldShowAtStart());
  checker->grants = {true, false};  // a grant revoked since
  // The model shows at start when onboarding was never finished or when any grant is missing.
  EXPECT_TRUE(next->shouldShowAtStart());
}

TEST_F(OnboardingModelTest, ShowingAgainGoesBackToWelcome) {
  auto model = make();
  model->prepareForShowing();
  model->advance();
  model->advance();
  // Showing again returns to welcome from wherever the steps had reached.
  model->prepareForShowing();
  EXPECT_EQ(model->step(), OnboardingStep::welcome);
}

// openSettings opens no URL for any pane, whether or not the checker would accept one.
TEST_F(OnboardingModelTest, NoSettingsPaneIsOpenedOnThisComputer) {
  auto model = make();
  for (bool accepts : {true, false}) {
    checker->acceptsPanes = accepts;
    for (PermissionPane pane : {PermissionPane::localNetwork, PermissionPane::screenRecording,
                                PermissionPane::accessibility}) {
      model->openSettings(pane);
    }
  }
  EXPECT_TRUE(checker->opened.empty());
}

TEST_F(OnboardingModelTest, PagesShowWhatTheStateAllows) {
  auto model = make();
  // The welcome page has no Back, and its Continue is enabled from the start.
  OnboardingPage page = OnboardingPage::render(*model);
  EXPECT_FALSE(page.showsBack);
  EXPECT_TRUE(page.showsContinue);
  EXPECT_TRUE(page.continueEnabled);

  model->advance();
  model->advance();  // Screen Recording, missing, not yet requested
  page = OnboardingPage::render(*model);
  EXPECT_EQ(page.mark, OnboardingPage::Mark::notGranted);
  EXPECT_TRUE(page.showsSkip);
  EXPECT_FALSE(page.continueEnabled);
  EXPECT_TRUE(page.showsGrant);
  EXPECT_FALSE(page.relaunchNote);
  // Once Screen Recording is requested, the page adds the relaunch note and a Relaunch button.
  model->request(Kind::screenRecording);
  page = OnboardingPage::render(*model);
  EXPECT_EQ(page.relaunchNote,
            "Screen Recording needs an X display that Nolu Host can reach. Once there is one, relaunch.");
  EXPECT_TRUE(page.showsRelaunch);
  checker->grants = {true, false};
  // refreshPermissions reads the grants again, so the next render sees the change without a poll
  // tick.
  model->refreshPermissions();
  page = OnboardingPage::render(*model);
  EXPECT_EQ(page.mark, OnboardingPage::Mark::granted);
  EXPECT_FALSE(page.showsSkip);
  EXPECT_TRUE(page.continueEnabled);
  EXPECT_TRUE(page.showsGranted);
  EXPECT_EQ(page.relaunchNote, "If the stream shows a black screen, relaunch Nolu Host.");

  // The done page offers Finish instead of Continue and names each missing permission, in step
  // order.
  model->advance();
  model->advance();
  page = OnboardingPage::render(*model);
  EXPECT_TRUE(page.showsFinish);
  EXPECT_FALSE(page.showsContinue);
  EXPECT_EQ(page.missingLine, "Still missing: Accessibility. Nolu Host will keep asking from its panel.");
  checker->grants = {false, false};
  model->refreshPermissions();
  EXPECT_EQ(OnboardingPage::render(*model).missingLine,
            "Still missing: Screen Recording, Accessibility. Nolu Host will keep asking from its panel.");
  EXPECT_TRUE(model->missingPermissionNames().size() == 2);
  checker->grants = {true, true};
  model->refreshPermissions();
  EXPECT_EQ(OnboardingPage::render(*model).readyLine, "Ready — open Nolu on your iPhone or iPad.");
  EXPECT_TRUE(model->missingPermissionNames().empty());

  using Tone = OnboardingPage::MarkTone;
  // Each step's tone compares its position with the current step: earlier steps are before, the
  // current one is current, later ones are after.
  std::vector<Tone> tones;
  for (OnboardingStep step : onboardingSteps)
    tones.push_back(OnboardingPage::tone(step, OnboardingStep::accessibility));
  EXPECT_EQ(tones, (std::vector<Tone>{Tone::before, Tone::before, Tone::before, Tone::current, Tone::after}));
}

}  // namespace
}  // namespace brindlet::host
