/*
 * Checks how the session routes device messages. A standalone test walks every case of Message
 * through SessionDispatch::standard() and confirms that only the 29 device messages have a handler
 * or an "unavailable" notice. Another standalone test feeds fixed bursts to dropSuperseded. The
 * remaining tests use SessionFixture: each calls startAccepted before send, then checks the fake
 * injector, pasteboard, power service, captured log and the replies collected in received.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "host/session/MessageCoalescing.h"
#include "host/session/SessionDispatch.h"
#include "platform/log/Log.h"
#include "session/core/SessionFixture.h"

namespace brindlet::host::testing {
namespace {

using namespace std::chrono_literals;

// The 29 messages a device sends after its hello.
const std::set<std::string_view> deviceMessages{"selectDisplay",
                                                "viewport",
                                                "setThumbnails",
                                                "feedback",
                                                "requestCursorShape",
                                                "setAppListUpdates",
                                                "activateApp",
                                                "focus",
                                                "windowThumbnails",
                                                "setVideoEnabled",
                                                "setAudio",
                                                "requestAppIcons",
                                                "launchApp",
                                                "launchControl",
                                                "quitApp",
                                                "fileOffer",
                                                "fileChunk",
                                                "fileEnd",
                                                "fileCancel",
                                                "watchActions",
                                                "performAction",
                                                "clipboardText",
                                                "key",
                                                "pointer",
                                                "text",
                                                "ping",
                                                "focusBack",
                                                "unfocus",
                                                "requestInstalledApps"};

// Expands the pack over every alternative of Message::Value into (type code, name) pairs. Called
// with make_index_sequence<Message::caseCount>, it visits each case, so a new alternative is
// checked by the table test below without editing this list.
template <std::size_t... I>
std::vector<std::pair<std::uint8_t, std::string_view>> allCases(std::index_sequence<I...>) {
  return {
      {std::variant_alternative_t<I, Message::Value>::type, std::variant_alternative_t<I, Message::Value>::name}...};
}

// A name in deviceMessages must have exactly one place, either a handler or an unavailable notice.
// Any other case must have neither.
TEST(SessionDispatchTable, EveryDeviceMessageHasItsPlaceAndNothingElseHasOne) {
  const auto& table = SessionDispatch::standard();
  int placed = 0;
  for (auto [type, name] : allCases(std::make_index_sequence<Message::caseCount>{})) {
    SCOPED_TRACE(std::string(name));
    const auto& entry = table.entry(type);
    // An entry counts as placed when it has a handler or a non-empty unavailable text.
    bool hasPlace = entry.handler != nullptr || !entry.unavailable.empty();
    EXPECT_EQ(hasPlace, deviceMessages.count(name) == 1);
    // Having both a handler and a notice is treated as a misconfigured entry.
    EXPECT_FALSE(entry.handler != nullptr && !entry.unavailable.empty());
    placed += hasPlace;
  }
  // This must equal the size of deviceMessages. A listed name that matches no Message case lowers
  // the count and fails here.
  EXPECT_EQ(placed, 29);
  // These six must have a real handler, not just a notice. The later tests rely on them reaching
  // the injector, pasteboard or reply path.
  for (auto name : {"feedback", "clipboardText", "key", "pointer", "text", "ping"}) {
    bool found = false;
    for (auto [type, caseName] : allCases(std::make_index_sequence<Message::caseCount>{})) {
      // The loop does not stop at a match, and found comes from the matching case. A name with no
      // case leaves it false.
      if (caseName == name) found = table.entry(type).handler != nullptr;
    }
    EXPECT_TRUE(found) << name;
  }
}

using SessionDispatchTest = SessionFixture;

// Which earlier messages a later one makes pointless, in a burst: settings keep their newest
// value, a repeated request its last copy, and nothing is dropped across a hello or for a
// message of another kind or another content where content matters.
TEST(MessageCoalescing, ABurstKeepsTheNewestOfEachSettingAndEverythingElse) {
  // Each burst below is built from these values. Equality of Message compares content, which the
  // "launches" and "icons" cases depend on.
  const Message key = msg::Key{KeyEvent{HIDUsage::n, true, ModifierFlags{}}};
  const Message audioOn = msg::SetAudio{AudioMode::both};
  const Message audioOff = msg::SetAudio{AudioMode::off};
  const Message launchA = msg::LaunchApp{"a.desktop", true};
  const Message launchB = msg::LaunchApp{"b.desktop", true};
  const Message launchAUnfocused = msg::LaunchApp{"a.desktop", false};
  const Message icons = msg::RequestAppIcons{{"a.desktop"}};
  const Message videoOff = msg::SetVideoEnabled{false};
  const Message videoOn = msg::SetVideoEnabled{true};
  const Message hello = msg::Hello{};
  struct Case {
    const char* name;
    std::vector<Message> burst;
    std::vector<Message> kept;
  };
  // Worked case "switches": in {audioOn, key, audioOff, audioOn}, the last audioOn supersedes both
  // earlier audio settings, while key keeps its place, giving {key, audioOn}. In "launches", the
  // first launchA gives way to the later identical one. launchAUnfocused differs only in its focus
  // flag, so it stays beside launchA, and its last copy is kept.
  const std::vector<Case> cases{
      {"switches", {audioOn, key, audioOff, audioOn}, {key, audioOn}},
      {"lists and watches",
       {msg::SetAppListUpdates{true}, msg::WatchActions{true}, msg::SetAppListUpdates{false},
        msg::WatchActions{false}, msg::WindowThumbnails{true, {1}}, msg::WindowThumbnails{true, {2}},
        msg::SetThumbnails{true}, msg::SetThumbnails{false}},
       {msg::SetAppListUpdates{false}, msg::WatchActions{false}, msg::WindowThumbnails{true, {2}},
        msg::SetThumbnails{false}}},
      {"repeated requests", {msg::RequestInstalledApps{}, key, msg::RequestInstalledApps{}}, {key, msg::RequestInstalledApps{}}},
      {"launches", {launchA, launchB, launchA, launchAUnfocused, launchAUnfocused}, {launchB, launchA, launchAUnfocused}},
      {"icons are each asked for", {icons, icons}, {icons, icons}},
      {"a hello parts them", {videoOff, hello, videoOn, videoOff}, {videoOff, hello, videoOff}},
      {"one alone", {audioOn}, {audioOn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> burst = c.burst;
    // dropSuperseded edits the vector in place, so the copy keeps c.burst intact for the trace.
    dropSuperseded(burst);
    EXPECT_EQ(burst, c.kept);
  }
}

// What arrived while the session was busy is taken up as one burst: the audio switched on five
// times is tried once (there is no audio here, so each try fails and says so), and the ping among
// the requests is answered as before.
TEST_F(SessionDispatchTest, ABurstOfTheSameSwitchIsCarriedOutOnceForItsNewest) {
  startAccepted();
  // The messages are queued with device->send and nothing settles in between, so the session meets
  // all six as one burst.
  device->send(msg::SetAudio{AudioMode::both});
  device->send(msg::Ping{4});
  for (int i = 0; i < 4; ++i) device->send(msg::SetAudio{AudioMode::both});
  loop.settle();
  // Only one audioStatus comes back for the five SetAudio messages. It follows the pong because
  // the copy kept is the last one, which came after the ping.
  EXPECT_EQ(receivedNames(), (std::vector<std::string_view>{"pong", "audioStatus"}));
}

TEST_F(SessionDispatchTest, InputReachesTheInjectorAndPingIsAnswered) {
  // The position is set before the session starts, so the click recorded for the button press
  // carries it.
  services.injector->position = Point{640, 360};
  startAccepted();
  send(msg::Key{KeyEvent{HIDUsage::a, true, ModifierFlags::shift}});
  send(msg::Text{"héllo"});
  // Sequence numbers 11 to 13 tag the pointer events. Display 3 is in the fake display list;
  // display 99 is not.
  send(msg::Pointer{PointerEvent::MoveAbsolute{3, 0.5f, 0.25f}, 11});
  send(msg::Pointer{PointerEvent::MoveAbsolute{99, 0.5f, 0.5f}, 12});
  send(msg::Pointer{PointerEvent::Button{PointerButton::left, true, 1}, 13});
  send(msg::Ping{0xFEEDFACECAFEBEEF});

  EXPECT_EQ(services.injector->keys, (std::vector<KeyEvent>{{HIDUsage::a, true, ModifierFlags::shift}}));
  EXPECT_EQ(services.injector->texts, (std::vector<std::string>{"héllo"}));
  ASSERT_EQ(services.injector->pointers.size(), 3u);
  ASSERT_TRUE(services.injector->pointers[0].display);
  EXPECT_EQ(services.injector->pointers[0].display->name, "Main");  // the display of the list by its ID
  EXPECT_FALSE(services.injector->pointers[1].display);             // an unknown display: none
  EXPECT_FALSE(services.injector->pointers[2].display);
  // The left-button press is recorded as a click at the injector's current position, not at the
  // normalized move target.
  auto click = services.clicks->peek();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->point, (Point{640, 360}));
  // Each pointer event is answered by where the cursor is now (the first at once, the rest
  // within the same 1/120 s not), then the ping.
  ASSERT_EQ(received.size(), 2u);
  ASSERT_TRUE(received[0].is<msg::CursorState>());
  EXPECT_EQ(received[0].as<msg::CursorState>()->seq, 11u);
  EXPECT_EQ(received[1], Message(msg::Pong{0xFEEDFACECAFEBEEF}));
}

TEST_F(SessionDispatchTest, HandleTakesAMessageFromOutsideTheReceiveLoop) {
  startAccepted();
  bool done = false;
  // perform runs the lambda as a task on the session's strand and sets done when it finishes. The
  // Pong shows handle replies exactly as the receive loop would.
  Task handling = perform([](HostSession& s) { return s.handle(msg::Ping{77}); }, &done);
  EXPECT_TRUE(done);
  EXPECT_EQ(received, (std::vector<Message>{msg::Pong{77}}));
}

TEST_F(SessionDispatchTest, ARelativeMoveWakesASleepingDisplay) {
  startAccepted();
  // Wake requests made while the session started are cleared, so only the ones made by the moves
  // below are counted.
  services.wakeRequests.clear();
  int wakes = services.power->wakes;
  send(msg::Pointer{PointerEvent::MoveRelative{3, 4}, 1});
  // While the display is awake, a relative move causes no wake.
  EXPECT_EQ(services.power->wakes, wakes);
  services.displayAsleep = true;
  send(msg::Pointer{PointerEvent::MoveRelative{3, 4}, 2});
  // Once the display is marked asleep, the same move causes exactly one wake, and the move is
  // still injected, making two pointers in all.
  EXPECT_EQ(services.power->wakes, wakes + 1);
  EXPECT_EQ(services.wakeRequests, (std::vector<bool>{true}));
  EXPECT_EQ(services.injector->pointers.size(), 2u);
}

TEST_F(SessionDispatchTest, ClipboardTextFromTheDeviceGoesOnTheClipboard) {
  startAccepted();
  send(msg::ClipboardText{"from the phone"});
  EXPECT_EQ(services.pasteboard->text, "from the phone");
  // Clipboard text is applied silently; nothing is sent back to the device.
  EXPECT_TRUE(received.empty());
}

TEST_F(SessionDispatchTest, FeedbackAdaptsTheBitrateAndIsLoggedSparingly) {
  LogCapture log;
  startAccepted();
  // Only a key-frame request: logged, bitrate unchanged.
  send(msg::Feedback{Feedback{0, 0, 0, true}});
  // A report that only asks for a key frame is logged once and publishes no status, so the bitrate
  // target is untouched.
  EXPECT_EQ(log.containing("feedback received=0 dropped=0 jitter=0.0ms keyframe=true").size(), 1u);
  EXPECT_TRUE(statuses.empty());

  // Clean reports 1 s apart: at most the first is logged.
  loop.advance(5s);
  // Two identical clean reports one second apart produce a single log line between them.
  send(msg::Feedback{Feedback{60, 0, 2.5f, false}});
  loop.advance(1s);
  send(msg::Feedback{Feedback{60, 0, 2.5f, false}});
  EXPECT_EQ(log.containing("feedback received=60 dropped=0 jitter=2.5ms keyframe=false").size(), 1u);

  // Dropped frames: always logged, and the bitrate comes down.
  send(msg::Feedback{Feedback{50, 10, 40, false}});
  EXPECT_EQ(log.containing("feedback received=50 dropped=10 jitter=40.0ms keyframe=false").size(), 1u);
  ASSERT_FALSE(statuses.empty());
  EXPECT_LT(statuses.back().targetBitrateMbps, 16.0);
  EXPECT_GE(statuses.back().targetBitrateMbps, 4.0);
}

TEST_F(SessionDispatchTest, AMessageOfAFeatureNotBuiltYetIsIgnoredWithOneNotice) {
  LogCapture log;
  startAccepted();
  send(msg::SetAppListUpdates{true});
  send(msg::SetAppListUpdates{false});
  send(msg::QuitApp{42});
  // The two SetAppListUpdates produce one log line between them: the notice is given once per
  // message kind, not once per message.
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(log.containing("setAppListUpdates ignored: app lists not available on this host yet").size(), 1u);
  EXPECT_EQ(log.containing("quitApp ignored: quitting apps not available on this host yet").size(), 1u);
  send(msg::Ping{9});
  EXPECT_EQ(received, (std::vector<Message>{msg::Pong{9}}));
}

// A request whose feature this host does not have yet gets that feature's failure answer,
// every time it comes.
TEST_F(SessionDispatchTest, ARequestOfAFeatureNotBuiltYetGetsItsFailureAnswer) {
  // The answer expected for Focus on an unknown window: desktop mode with a notice saying that
  // window is gone.
  const msg::StreamMode desktopWithNotice{
      StreamModeInfo{StreamMode::desktop(), false, "That window is no longer available", NormalizedRect::full, {}}};
  struct Case {
    Message request;
    std::vector<Message> answers;
    const char* logged;  // a line the answer comes with, or none
  };
  const std::vector<Case> cases{
      {msg::SetAudio{AudioMode::phoneOnly},
       {msg::AudioStatus{AudioStatus::failed, "Audio capture is not available"}},
       "audio failed: Audio capture is not available"},
      {msg::SetAudio{AudioMode::both}, {msg::AudioStatus{AudioStatus::failed, "Audio capture is not available"}}, {}},
      {msg::Focus{501, 7, true, true}, {desktopWithNotice}, "focus: window 7 not found"},
      {msg::LaunchApp{"com.example.notes", true},
       {msg::LaunchStatus{LaunchStatus{"com.example.notes", LaunchState::launching, 0, ""}},
        msg::LaunchStatus{LaunchStatus{"com.example.notes", LaunchState::failed, 0, "Couldn\u2019t open the app"}}},
       {}},
      {msg::RequestInstalledApps{}, {msg::InstalledApps{}}, {}},
      {msg::PerformAction{3, {"File", "Copy"}},
       {msg::ActionResult{false, "Not available right now"}},
       "actions: File/Copy failed: Not available right now"},
  };
  startAccepted();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request.name()));
    LogCapture log;
    // Each request is sent twice, and both times must draw the same full answer. Requests never
    // fall back to the once-only notice.
    for (int time = 0; time < 2; ++time) {
      received.clear();
      send(c.request);
      EXPECT_EQ(received, c.answers);
    }
    if (c.logged) {
      // The log line, when a case has one, comes with every answer, so it appears twice.
      EXPECT_EQ(log.containing(c.logged).size(), 2u);
    }
    // None of these requests may take the notice path used for messages that expect no answer.
    EXPECT_TRUE(log.containing("not available on this host yet").empty());
  }
  EXPECT_FALSE(deviceClosed);
}

// A message of a feature not built yet that expects no answer gets none: one notice a session.
TEST_F(SessionDispatchTest, AMessageThatExpectsNoAnswerGetsOneNoticeASession) {
  // Each of these messages is sent twice below. The two sends together must produce no reply and
  // exactly one matching log line.
  const std::vector<std::pair<Message, const char*>> cases{
      {msg::SetThumbnails{true}, "setThumbnails ignored: display thumbnails not available"},
      {msg::ActivateApp{501, 7, true}, "activateApp ignored: app activation not available"},
      {msg::WindowThumbnails{true, {7, 9}}, "windowThumbnails ignored: window thumbnails not available"},
      {msg::LaunchControl{"com.example.notes", LaunchAction::keepWaiting},
       "launchControl ignored: launching apps not available"},
      {msg::WatchActions{true}, "watchActions ignored: menu actions not available"},
  };
  LogCapture log;
  startAccepted();
  for (const auto& [message, notice] : cases) {
    SCOPED_TRACE(std::string(message.name()));
    send(message);
    send(message);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(log.containing(notice).size(), 1u);
  }
  // After all the notices, the session still answers a ping normally.
  send(msg::Ping{9});
  EXPECT_EQ(received, (std::vector<Message>{msg::Pong{9}}));
}

TEST_F(SessionDispatchTest, WithoutAPasteboardClipboardTextIsNoticedOnce) {
  LogCapture log;
  // Only the environment loses its pasteboard. The fake in services stays, so the test can later
  // check that nothing was written to it.
  adjustEnvironment = [](HostEnvironment& env) { env.pasteboard = nullptr; };
  startAccepted();
  send(msg::ClipboardText{"from the phone"});
  send(msg::ClipboardText{"again"});
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(log.containing("clipboardText ignored: the clipboard not available on this host yet").size(), 1u);
  EXPECT_FALSE(services.pasteboard->text);
}

TEST_F(SessionDispatchTest, WithoutDisplaysAFocusRequestIsNotAnswered) {
  // With no displays, Focus gets no answer at all, unlike the unknown-window case above, which is
  // answered with desktop mode.
  services.displays->list.clear();
  startAccepted();
  send(msg::Focus{501, 7, false, false});
  EXPECT_TRUE(received.empty());
}

TEST_F(SessionDispatchTest, AServiceThatFailsEndsOnlyThatMessage) {
  LogCapture log;
  // The fake injector fails every call with this text. The key handler's failure is logged under
  // the message name, and the session keeps running and answers the next ping.
  services.injector->failure = "no keyboard";
  startAccepted();
  send(msg::Key{KeyEvent{HIDUsage::b, true, {}}});
  EXPECT_EQ(log.containing("key failed: no keyboard").size(), 1u);
  send(msg::Ping{2});
  EXPECT_EQ(received, (std::vector<Message>{msg::Pong{2}}));
  EXPECT_FALSE(deviceClosed);
}

}  // namespace
}  // namespace brindlet::host::testing
