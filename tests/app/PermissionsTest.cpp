#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/Permissions.h"
#include "platform/log/Log.h"

namespace brindlet::host {
namespace {

struct FakeSystem final : Permissions::System {
  bool screen = false;
  bool trusted = false;
  std::vector<std::string> calls;
  std::vector<std::string> opened;

  bool preflightScreenCapture() override { return screen; }
  bool requestScreenCapture() override {
    calls.push_back("requestScreenCapture");
    return screen;
  }
  bool isTrusted(bool prompt) override {
    // The label keeps the prompt flag, so a prompting check and a quiet read are told apart:
    // "isTrusted(prompt)" against "isTrusted".
    calls.push_back(prompt ? "isTrusted(prompt)" : "isTrusted");
    return trusted;
  }
  void openURL(const std::string& url) override { opened.push_back(url); }
};

// This computer has no settings pane for either grant: a refused request opens nothing and
// says so, once; a granted one says nothing.
TEST(Permissions, ARefusedRequestOpensNoPaneAndSaysThereIsNone) {
  struct Case {
    Permissions::Kind kind;
    bool granted;
    std::vector<std::string> calls;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {Permissions::Kind::screenRecording, true, {"requestScreenCapture"}, {}},
      {Permissions::Kind::screenRecording,
       false,
       {"requestScreenCapture"},
       {"Nolu: Screen Recording is not granted, and this computer has no settings pane for it"}},
      {Permissions::Kind::accessibility, true, {"isTrusted(prompt)"}, {}},
      {Permissions::Kind::accessibility,
       false,
       {"isTrusted(prompt)"},
       {"Nolu: Accessibility is not granted, and this computer has no settings pane for it"}},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    // One flag answers both grants, so each case only needs its granted column.
    system.screen = system.trusted = c.granted;
    std::vector<std::string> said;
    auto previous = platform::setLogObserver([&](const platform::LogRecord& r) { said.push_back(r.message); });
    Permissions::request(c.kind, system);
    platform::setLogObserver(previous);
    EXPECT_EQ(system.calls, c.calls);
    // Nothing is opened in any of the four cases, granted or refused.
    EXPECT_TRUE(system.opened.empty());
    EXPECT_EQ(said, c.said);
  }
  // settingsURL gives nothing for either kind, which is why no case above opens a pane.
  EXPECT_FALSE(Permissions::settingsURL(Permissions::Kind::screenRecording));
  EXPECT_FALSE(Permissions::settingsURL(Permissions::Kind::accessibility));
}

TEST(Permissions, StatusesAreEqualOnlyWhenBothFlagsAre) {
  using S = Permissions::Status;
  EXPECT_EQ((S{true, false}), (S{true, false}));
  EXPECT_NE((S{true, false}), (S{true, true}));
  EXPECT_NE((S{false, false}), (S{true, false}));
  FakeSystem system;
  system.trusted = true;
  EXPECT_EQ(Permissions::current(system), (S{false, true}));
  EXPECT_EQ(system.calls, std::vector<std::string>{"isTrusted"});  // reading never prompts
}

}  // namespace
}  // namespace brindlet::host
