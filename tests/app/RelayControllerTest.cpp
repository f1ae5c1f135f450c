// The host's remote-access state: the relay settings and their deny list, the provisioner,
// and the relay controller's join, reconcile and account handling.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host/app/AppModel.h"
#include "host/app/RelayController.h"
#include "host/app/RelayMenuSection.h"
#include "host/app/RelayProvisioner.h"
#include "host/app/RelaySettings.h"
#include "kit/relay/RelayJoinGrant.h"
#include "kit/relay/RelaySigner.h"
#include "kit/support/UUID.h"
#include "platform/crypto/Base64.h"
#include "platform/storage/UserDefaults.h"
#include "relay/FakeHTTPSession.h"
#include "support/TestLoop.h"

namespace brindlet::host {
namespace {

using namespace std::chrono_literals;
using Date = RelaySettings::Date;

// Each test gets its own temporary folder, named after a random UUID, holding a settings.json that
// the destructor deletes. Tests write raw keys through defaults and read them back through
// RelaySettings, since both use the same store.
class RelayStateTest : public ::testing::Test {
 protected:
  RelayStateTest() {
    folder = std::filesystem::temp_directory_path() / ("relay-state-" + UUID::random().uuidString());
    std::filesystem::create_directories(folder);
    defaults = std::make_shared<platform::UserDefaults>(folder / "settings.json");
  }
  ~RelayStateTest() override { std::filesystem::remove_all(folder); }

  std::shared_ptr<RelaySettings> makeSettings() {
    return std::make_shared<RelaySettings>(
        defaults, [this] { ++secretDeletions; }, "https://default.test");
  }

  // Dates count from a fixed 1,700,000,000 Unix seconds, so ages are exact: day(31) is 2,678,400 s
  // after day(0).
  Date day(int n) const { return Date(std::chrono::seconds(1'700'000'000)) + std::chrono::days(n); }

  std::filesystem::path folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  int secretDeletions = 0;
};

// The old relay keys make construction run the migration: the secret is deleted once, the switch
// reads off, and baseURL and accountID are removed.
TEST_F(RelayStateTest, MigrationRunsOnce) {
  defaults->set("relay.enabled", true);
  defaults->set("relay.baseURL", "https://old.test");
  defaults->set("relay.accountID", "42");
  auto settings = makeSettings();
  EXPECT_EQ(secretDeletions, 1);
  EXPECT_FALSE(settings->enabled());
  EXPECT_FALSE(defaults->object("relay.baseURL"));
  EXPECT_FALSE(defaults->object("relay.accountID"));
  settings->setEnabled(true);
  // The second construction finds nothing to migrate. There is no second deletion, and the switch
  // turned on after the first migration stays on.
  auto again = makeSettings();
  EXPECT_EQ(secretDeletions, 1);
  EXPECT_TRUE(again->enabled());
}

TEST_F(RelayStateTest, CoordinatorAddressAndAccount) {
  auto settings = makeSettings();
  defaults->set("relay.coordinatorURL", "  \n");
  EXPECT_EQ(settings->coordinatorURL(), "https://default.test");
  settings->setAccount("Family", "https://default.test");
  EXPECT_EQ(settings->account(), (RelayAccount{"https://default.test", "Family"}));
  defaults->set("relay.coordinatorURL", " https://other.test ");
  EXPECT_EQ(settings->coordinatorURL(), "https://other.test");
  EXPECT_FALSE(settings->account());  // enrolled with another coordinator
  // After removeAccount, going back to the default coordinator no longer shows an account, so the
  // removal is real and not just hidden by the address.
  settings->removeAccount();
  defaults->remove("relay.coordinatorURL");
  EXPECT_FALSE(settings->account());
}

TEST_F(RelayStateTest, DenyListKeepsThirtyOneDaysAndPrunesOnWrite) {
  auto settings = makeSettings();
  int changes = 0;
  settings->setDeniedChangeHandler([&] { ++changes; });
  // 65-byte keys filled with 4, 5 and 6 sort as a < b < c. b is denied first yet listed after a.
  Bytes a(65, 4), b(65, 5), c(65, 6);
  settings->deny(b, day(0));
  settings->deny(a, day(1));
  EXPECT_EQ(settings->deniedKeys(day(30)), (std::vector<Bytes>{a, b}));  // sorted, b denied 30 days ago
  EXPECT_EQ(settings->deniedKeys(day(31)), (std::vector<Bytes>{a}));     // b: exactly 31 days
  settings->deny(c, day(31));                                            // prunes b
  // Both remaining keys show even at day(0), before either was denied. Only old entries are
  // filtered, and b is gone from storage, not just from the view.
  EXPECT_EQ(settings->deniedKeys(day(0)).size(), 2u);
  // Each of the three deny calls notifies once.
  EXPECT_EQ(changes, 3);
  // liftDenial reports whether the key was there, and only a real removal notifies, so the count
  // goes to 4, not 5.
  EXPECT_TRUE(settings->liftDenial(a));
  EXPECT_FALSE(settings->liftDenial(a));
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(settings->deniedKeys(day(31)), (std::vector<Bytes>{c}));

  // Raw JSON replaces the whole stored list. An entry whose date is text is ignored on read. The
  // next deny then writes a list that holds only a.
  defaults->setJSON("relay.denied", R"({"BAQE":"yesterday"})");
  EXPECT_TRUE(settings->deniedKeys(day(31)).empty());
  settings->deny(a, day(40));
  EXPECT_EQ(settings->deniedKeys(day(40)), (std::vector<Bytes>{a}));
}

// Only device keys are kept: an entry that is not one (left by an earlier removal that lost
// the device's key) is dropped when the settings are read, and none is ever written.
TEST_F(RelayStateTest, EntriesThatAreNotDeviceKeysAreDroppedAndNeverWritten) {
  // Only the 65-byte entry is kept. The empty name, the short key and the text that is not base64
  // are all dropped.
  const Bytes key(65, 4);
  const std::string stored = platform::base64Encode(key);
  defaults->setJSON("relay.denied", R"({"": 1700000000, "AAAA": 1700000000, "not base64!": 1700000000, ")" + stored +
                                        R"(": 1700000000})");
  auto settings = makeSettings();
  EXPECT_EQ(settings->deniedKeys(day(0)), std::vector<Bytes>{key});
  // The stored list is compared as parsed JSON, so key order and spacing do not matter. Reading
  // the settings has already rewritten it without the dropped entries.
  EXPECT_EQ(nlohmann::json::parse(*defaults->object("relay.denied")), nlohmann::json::parse(R"({")" + stored +
                                                                                                  R"(": 1700000000})"));

  int changes = 0;
  settings->setDeniedChangeHandler([&] { ++changes; });
  // An empty key and a 64-byte key are refused outright: nothing is written and the handler is not
  // called.
  settings->deny(Bytes{}, day(1));
  settings->deny(Bytes(64, 4), day(1));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(settings->deniedKeys(day(1)), std::vector<Bytes>{key});
}

TEST_F(RelayStateTest, ProvisionNeedsAnActiveServiceRelaysAndASigner) {
  auto settings = makeSettings();
  auto clock = std::make_shared<ManualClock>();
  RelayProvisioner provisioner(settings, clock);
  auto host = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  Bytes device = P256RelaySigner(platform::P256PrivateKey::generate()).publicKey();
  settings->deny(device, clock->wallNow());
  int changes = 0;
  settings->setDeniedChangeHandler([&] { ++changes; });

  std::uint64_t generation = provisioner.deactivate();
  // activate succeeds before any signer is set. It is provision that needs both a signer and at
  // least one relay.
  EXPECT_TRUE(provisioner.activate(generation, {{"relay.test", 7000}}));
  EXPECT_FALSE(provisioner.provision(device));  // no signer
  provisioner.setSigner(host);
  EXPECT_TRUE(provisioner.activate(generation, {}));
  EXPECT_FALSE(provisioner.provision(device));  // no relays
  std::uint64_t newer = provisioner.deactivate();
  EXPECT_FALSE(provisioner.activate(generation, {{"relay.test", 7000}}));  // a superseded service's report
  // A failed provision leaves the device's denial in place and does not notify.
  EXPECT_FALSE(provisioner.provision(device));
  EXPECT_EQ(settings->deniedKeys(clock->wallNow()).size(), 1u);  // still denied
  EXPECT_EQ(changes, 0);

  EXPECT_TRUE(provisioner.activate(newer, {{"relay.test", 7000}}));
  auto provision = provisioner.provision(device);
  ASSERT_TRUE(provision);
  EXPECT_EQ(provision->relays, (std::vector<RelayEndpoint>{{"relay.test", 7000}}));
  EXPECT_TRUE(RelayJoinGrant::verify(provision->grant, host->publicKey()));
  // 2,592,000 s is 30 × 86,400, so the grant expires 30 days after the clock's wall time.
  EXPECT_EQ(RelayJoinGrant::parse(provision->grant)->expiresAt, unixSeconds(clock->wallNow()) + 2'592'000u);
  EXPECT_TRUE(settings->deniedKeys(clock->wallNow()).empty());  // given access: no longer denied
  EXPECT_EQ(changes, 1);                                        // and the running service is told
}

class RelayControllerTest : public RelayStateTest {
 protected:
  RelayControllerTest() {
    settings = makeSettings();
    provisioner = std::make_shared<RelayProvisioner>(settings, loop.clock);
  }
  ~RelayControllerTest() override {
    controller.reset();
    loop.settle();
  }

  void makeController() {
    auto factory = [this](const RelayAccount& account, std::shared_ptr<RelaySigner> signer,
                          std::optional<std::uint16_t> port, std::vector<Bytes> denied) {
      ++servicesMade;
      lastDenied = denied;
      auto client = CoordinatorClient::make(loop.io.get_executor(), account.baseURL, signer, http, loop.clock);
      return RelayHostService::make(loop.io.get_executor(), loop.clock, client, signer, port, std::move(denied), {});
    };
    // Each enrolment's address and code are recorded. The answer depends on enrolResult: unset
    // answers the label "Family", set throws that CoordinatorError case.
    auto enroll = [this](std::string url, std::string code, std::shared_ptr<RelaySigner>) {
      enrolments.push_back({url, code});
      return answer(enrolResult);
    };
    controller = RelayController::make(loop.strand(), settings, provisioner, factory, enroll, loop.clock);
    controller->onConfigChanged = [this] { ++configChanges; };
  }

  // The throw sits in a coroutine body, so the error reaches whoever awaits the enrolment.
  static asio::awaitable<std::string> answer(std::optional<CoordinatorError::Case> failure) {
    if (failure) throw CoordinatorError(*failure);
    co_return "Family";
  }

  testing::TestLoop loop;
  std::shared_ptr<RelaySettings> settings;
  std::shared_ptr<RelayProvisioner> provisioner;
  std::shared_ptr<testing::FakeHTTPSession> http = std::make_shared<testing::FakeHTTPSession>();
  std::shared_ptr<RelayController> controller;
  std::shared_ptr<RelaySigner> signer = std::make_shared<P256RelaySigner>(platform::P256PrivateKey::generate());
  std::vector<std::pair<std::string, std::string>> enrolments;
  std::optional<CoordinatorError::Case> enrolResult;
  int servicesMade = 0;
  int configChanges = 0;
  std::vector<Bytes> lastDenied;
};

TEST_F(RelayControllerTest, JoinRefusesMalformedCodesWithoutARequest) {
  makeController();
  controller->setSigner(signer);
  // "abc" fails the code check before any enrolment is attempted.
  controller->join("abc");
  loop.settle();
  EXPECT_TRUE(enrolments.empty());
  EXPECT_EQ(controller->statusLine(), "That invite is not valid. It has 10 letters and digits.");
  EXPECT_TRUE(controller->statusIsError());
}

TEST_F(RelayControllerTest, JoinWithoutTheHostKeyAsksNothing) {
  makeController();
  // No signer was set, so join stops at the missing host identity.
  controller->join("ABCDE-FGHJK");
  loop.settle();
  EXPECT_TRUE(enrolments.empty());
  EXPECT_EQ(controller->notice(), "The host identity is not available");
}

// As shipped there is no coordinator: Join says where to name one instead of trying an empty address.
TEST_F(RelayControllerTest, JoinWithoutACoordinatorSaysWhereToSetOne) {
  // An empty default coordinator and no secret-deletion callback. The status line names the
  // settings file's full path and the key to set.
  settings = std::make_shared<RelaySettings>(defaults, nullptr, "");
  makeController();
  controller->setSigner(signer);
  controller->join("ABCDE-FGHJK");
  loop.settle();
  EXPECT_TRUE(enrolments.empty());
  EXPECT_FALSE(controller->joining());
  EXPECT_EQ(controller->statusLine(), "No coordinator is set: set \"relay.coordinatorURL\" to its address in " +
                                          (folder / "settings.json").string() + ", then join.");
  EXPECT_TRUE(controller->statusIsError());

  // Once the key is set, its surrounding spaces are trimmed and join uses it.
  defaults->set("relay.coordinatorURL", " https://coordinator.test ");
  controller->join("ABCDE-FGHJK");
  loop.settle();
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].first, "https://coordinator.test");
}

TEST_F(RelayControllerTest, SuccessfulJoinEnrolsOnceTurnsOnAndStartsTheService) {
  makeController();
  controller->setSigner(signer);
  controller->setInviteDraft("abcde-fghjk");
  controller->join("abcde-fghjk");
  controller->join("abcde-fghjk");  // pressed twice
  EXPECT_EQ(controller->statusLine(), "Joining\u2026");
  loop.settle();
  ASSERT_EQ(enrolments.size(), 1u);
  // The code reaches the coordinator upper-cased and without its dash: "abcde-fghjk" becomes
  // "ABCDEFGHJK".
  EXPECT_EQ(enrolments[0], (std::pair<std::string, std::string>{"https://default.test", "ABCDEFGHJK"}));
  EXPECT_TRUE(settings->enabled());
  EXPECT_EQ(settings->account(), (RelayAccount{"https://default.test", "Family"}));
  EXPECT_EQ(controller->accountLabel(), "Family");
  EXPECT_EQ(controller->inviteDraft(), "");
  EXPECT_FALSE(controller->joining());
  EXPECT_EQ(servicesMade, 1);
  ASSERT_TRUE(controller->service());
  // The service's own status shows: here it cannot reach the coordinator.
  EXPECT_EQ(controller->statusLine(), "Can't reach the relay");
  EXPECT_TRUE(controller->statusIsError());
  // At least one config change, since joining both turns the switch on and stores the account.
  EXPECT_GE(configChanges, 1);
}

TEST_F(RelayControllerTest, FailedJoinShowsTheCoordinatorsTextAndKeepsTheSettings) {
  makeController();
  controller->setSigner(signer);
  enrolResult = CoordinatorError::Case::invalidInvite;
  controller->join("ABCDEFGHJK");
  loop.settle();
  // A refused invite leaves both the switch and the account as they were, and no service is made.
  EXPECT_FALSE(settings->enabled());
  EXPECT_FALSE(settings->account());
  EXPECT_EQ(controller->statusLine(), "That invite is invalid, used or expired");
  EXPECT_TRUE(controller->statusIsError());
  EXPECT_EQ(servicesMade, 0);
}

TEST_F(RelayControllerTest, ReconcileFollowsSwitchAccountAndSigner) {
  settings->setEnabled(true);
  settings->setAccount("Family", "https://default.test");
  makeController();
  controller->reconcile();
  // The switch is on and an account is present, but without a signer reconcile only sets an error
  // status.
  EXPECT_EQ(controller->status(), RelayHostService::Status::error("The host identity is not available"));
  EXPECT_TRUE(controller->statusIsError());
  EXPECT_EQ(servicesMade, 0);

  Bytes removed(65, 9);
  settings->deny(removed, loop.clock->wallNow());
  controller->setSigner(signer);
  controller->setListenerPort(4242);
  controller->reconcile();
  EXPECT_EQ(servicesMade, 1);
  // The service is handed the deny list as it stands when it is made.
  EXPECT_EQ(lastDenied, (std::vector<Bytes>{removed}));
  // The provisioner stays inactive right after the service is made.
  EXPECT_FALSE(provisioner->isActive());

  controller->setSwitch(false);
  EXPECT_FALSE(controller->service());
  EXPECT_EQ(controller->status(), RelayHostService::Status::stopped());
  // When stopped, statusLine is empty and not an error, although status() holds stopped.
  EXPECT_FALSE(controller->statusLine());
  EXPECT_FALSE(controller->statusIsError());
}

TEST_F(RelayControllerTest, ABadCoordinatorAddressBecomesTheStatus) {
  settings->setEnabled(true);
  defaults->set("relay.coordinatorURL", "http://coordinator.test");  // plain http off this machine
  settings->setAccount("Family", "http://coordinator.test");
  makeController();
  controller->setSigner(signer);
  controller->reconcile();
  EXPECT_EQ(controller->statusLine(), "The relay address is not valid.");
}

TEST_F(RelayControllerTest, AFatalCoordinatorAnswerDropsTheAccount) {
  settings->setEnabled(true);
  settings->setAccount("Family", "https://default.test");
  makeController();
  controller->setSigner(signer);
  controller->reconcile();
  // A revoked answer removes the stored account and stops the service. The switch stays on.
  controller->forgetAccount(CoordinatorError(CoordinatorError::Case::revoked));
  EXPECT_FALSE(settings->account());
  EXPECT_TRUE(settings->enabled());
  EXPECT_FALSE(controller->service());
  EXPECT_EQ(controller->statusLine(), "Remote access for this computer was removed");
}

// Opened URLs: invite links offer to join (the code in the menu's field while the user is
// asked); every other URL is ignored; an enrolled host only says so.
class InviteLinkTest : public RelayControllerTest {
 protected:
  // The model gets only a clock, the relay controller and the two dialogs. The two nullptr
  // arguments and the other services stay unset. The destructor drops the model before settling
  // the loop.
  InviteLinkTest() {
    makeController();
    controller->setSigner(signer);
    AppModel::Services s;
    s.clock = loop.clock;
    s.relay = controller;
    s.confirmInvite = [this](std::string code) { return ask(code); };
    s.informAlreadyJoined = [this](std::string label) { return inform(label); };
    model = AppModel::make(loop.io.get_executor(), loop.strand(), nullptr, nullptr, std::move(s));
  }
  ~InviteLinkTest() override {
    model.reset();
    loop.settle();
  }

  // The questions' windows: answered at once, or, while `held`, each when the test gives an
  // answer (true: Join, or the notice dismissed).
  asio::awaitable<bool> ask(std::string code) {
    // The field's content is recorded at the moment of asking. This is how tests see that the code
    // sits in the menu field while the question is open.
    asked.push_back(code);
    draftWhileAsked = controller->inviteDraft();
    if (!held) co_return answer;
    auto given = co_await answers.next();
    // value_or(false) treats a stream that ends without an answer as a decline.
    co_return given.value_or(false);
  }
  asio::awaitable<void> inform(std::string label) {
    alreadyJoined.push_back(label);
    if (held) co_await answers.next();
  }

  std::shared_ptr<AppModel> model;
  bool answer = true;
  bool held = false;
  AsyncStream<bool> answers;
  std::vector<std::string> asked;
  std::string draftWhileAsked;
  std::vector<std::string> alreadyJoined;
};

TEST_F(InviteLinkTest, JoiningFromALinkEnrolsWithItsCode) {
  // Scheme and host are accepted in upper case. The question gets the bare code, while the field
  // shows it grouped as "ABCDE-FGHJK".
  model->handleOpenURL("NOLU://INVITE?code=abcde-fghjk");
  loop.settle();
  EXPECT_EQ(asked, std::vector<std::string>{"ABCDEFGHJK"});
  EXPECT_EQ(draftWhileAsked, "ABCDE-FGHJK");
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].second, "ABCDEFGHJK");
  EXPECT_EQ(controller->accountLabel(), "Family");
  EXPECT_TRUE(alreadyJoined.empty());
}

TEST_F(InviteLinkTest, DecliningEmptiesTheFieldAndJoinsNothing) {
  answer = false;
  // A second scheme is accepted too. Declining empties the field.
  model->handleOpenURL("brindlet://invite?code=ABCDEFGHJK");
  loop.settle();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(controller->inviteDraft(), "");
  EXPECT_TRUE(enrolments.empty());
}

// A thousand links opened at once make one question; the last of those opened while it is
// asked waits behind it, and is asked about once the first was cancelled (not after a Join).
TEST_F(InviteLinkTest, OneQuestionIsOpenAtATimeAndOnlyTheLatestLinkWaits) {
  held = true;
  for (int i = 0; i < 1000; ++i) {
    // The first link (i = 0, even) carries "ABCDE-FGHJ0" and opens the question. Links 1 to 998
    // each replace the waiting one, so only link 999, "ZZZZZ-ZZZZZ", is left waiting.
    model->handleOpenURL(i == 999 ? "nolu://invite?code=ZZZZZ-ZZZZZ" : "nolu://invite?code=ABCDE-" +
                                                                            std::string(i % 2 ? "FGHJK" : "FGHJ0"));
  }
  loop.settle();
  EXPECT_EQ(asked, std::vector<std::string>{"ABCDEFGHJ0"});
  answers.yield(false);
  loop.settle();
  EXPECT_EQ(asked, (std::vector<std::string>{"ABCDEFGHJ0", "ZZZZZZZZZZ"}));
  EXPECT_EQ(draftWhileAsked, "ZZZZZ-ZZZZZ");
  // Declining the second question leaves nothing waiting, so no third question follows.
  answers.yield(false);
  loop.settle();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(enrolments.empty());

  // Answered: the next link is asked about again; one that came while it was open and joined
  // is dropped.
  model->handleOpenURL("nolu://invite?code=ABCDE-FGHJK");
  loop.settle();
  model->handleOpenURL("nolu://invite?code=ZZZZZ-ZZZZZ");
  loop.settle();
  ASSERT_EQ(asked.size(), 3u);
  answers.yield(true);
  loop.settle();
  // The "ZZZZZ" link came while the third question was open. After that question ended in Join, it
  // is dropped rather than asked about.
  EXPECT_EQ(asked.size(), 3u);
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].second, "ABCDEFGHJK");
}

TEST_F(InviteLinkTest, OtherURLsAreIgnored) {
  controller->setInviteDraft("typed");
  // Ignored in turn: another host, a web scheme, a parameter named "Code" in another case, a
  // repeated code whose first value is empty, a U (not in the code alphabet), text that is not a
  // URL, and an empty string.
  for (const char* url :
       {"nolu://pair?host=x&token=y", "https://invite?code=ABCDEFGHJK", "nolu://invite?Code=ABCDEFGHJK",
        "nolu://invite?code=&code=ABCDEFGHJK", "nolu://invite?code=ABCDEFGHJU", "not a url", ""}) {
    model->handleOpenURL(url);
    loop.settle();
    EXPECT_TRUE(asked.empty()) << url;
  }
  EXPECT_EQ(controller->inviteDraft(), "typed");
  EXPECT_TRUE(enrolments.empty());
}

TEST_F(InviteLinkTest, AnEnrolledHostOnlySaysSoAndKeepsTheField) {
  settings->setAccount("Family", "https://default.test");
  // With an account stored, reconcile brings the controller in line before any link arrives.
  controller->reconcile();
  controller->setInviteDraft("typed");
  held = true;
  for (int i = 0; i < 100; ++i) model->handleOpenURL("nolu://invite?code=ABCDEFGHJK");
  loop.settle();
  EXPECT_EQ(alreadyJoined, std::vector<std::string>{"Family"});  // one notice while it is shown
  answers.yield(true);
  loop.settle();
  // The 99 links that came while the notice was shown are not kept. Dismissing it brings no second
  // notice.
  EXPECT_EQ(alreadyJoined, std::vector<std::string>{"Family"});
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(controller->inviteDraft(), "typed");
  EXPECT_TRUE(enrolments.empty());
}

TEST(RelayStatusTest, Texts) {
  using Status = RelayHostService::Status;
  EXPECT_EQ(Status::registered("").text(), "Ready");
  EXPECT_EQ(Status::registered("SIN").text(), "Ready \u00B7 Singapore");
  EXPECT_EQ(Status::registered("fra").text(), "Ready \u00B7 fra");
  EXPECT_EQ(Status::error("relay refused (error 10)").text(), "relay refused (error 10)");
  EXPECT_EQ(Status::stopped().text(), "Remote access off");
  EXPECT_EQ(Status::connecting().text(), "Connecting\u2026");
}

}  // namespace
}  // namespace brindlet::host

namespace brindlet::host {
namespace {

// The panel's remote-access section over the real controller: the switch, the invite row and
// its Join, the status line.
TEST_F(RelayControllerTest, ThePanelSectionDrivesTheController) {
  // RelaySection::render takes a View snapshot of the section each time. The test re-renders after
  // every action to read the switch, the invite row, Join's state and the status line.
  makeController();
  controller->setSigner(signer);
  RelayMenuSection section(controller);
  int changes = 0;
  controller->onChange = [&] { ++changes; };

  EXPECT_FALSE(RelaySection::render(section).switchOn);
  section.setSwitch(true);
  EXPECT_TRUE(settings->enabled());
  RelaySection::View view = RelaySection::render(section);
  EXPECT_TRUE(view.switchOn);
  EXPECT_TRUE(view.showsInviteRow);
  EXPECT_FALSE(view.joinEnabled);
  // Switching on with no account makes no service: there is nothing to connect as.
  EXPECT_EQ(servicesMade, 0);  // not enrolled yet

  // A space instead of the dash and a trailing newline still count as a valid code.
  section.setInviteDraft("abcde fghjk\n");  // typed loosely: still a code
  EXPECT_TRUE(RelaySection::render(section).joinEnabled);
  section.setInviteDraft("abcde-fghju");  // no U in the alphabet
  EXPECT_FALSE(RelaySection::render(section).joinEnabled);
  section.join(section.inviteDraft());  // Return in the field: the controller says why
  view = RelaySection::render(section);
  EXPECT_EQ(view.statusLine, "That invite is not valid. It has 10 letters and digits.");
  EXPECT_TRUE(view.statusIsError);

  section.setInviteDraft("abcde-fghjk");
  section.join(section.inviteDraft());
  view = RelaySection::render(section);
  EXPECT_EQ(view.statusLine, "Joining\u2026");
  // Join is disabled while a join is in flight, which guards against a second press.
  EXPECT_FALSE(view.joinEnabled);
  loop.settle();
  view = RelaySection::render(section);
  // Once enrolled, the invite row is hidden.
  EXPECT_FALSE(view.showsInviteRow);
  EXPECT_EQ(view.statusLine, "Can't reach the relay");
  EXPECT_TRUE(view.statusIsError);
  EXPECT_EQ(servicesMade, 1);

  int configBefore = configChanges;
  section.setSwitch(false);
  view = RelaySection::render(section);
  EXPECT_FALSE(view.switchOn);
  EXPECT_FALSE(view.statusLine);
  EXPECT_FALSE(controller->service());
  // Switching off reports a config change and fires onChange.
  EXPECT_GT(configChanges, configBefore);
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace brindlet::host
