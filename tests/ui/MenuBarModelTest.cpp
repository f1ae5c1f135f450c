/*
 * Checks that MenuBarView::render turns a MenuBarSnapshot into what the menu-bar panel shows
 * (status line, session card, discovery note, device rows and permission flags), and that
 * displayLine, statsLine and profileLabel format a session's card lines. Each test fills only the
 * snapshot fields it needs and renders again after each change, so a view reflects the snapshot as
 * it was at that render. The session helper gives every test the same fully filled status, which
 * tests then vary one field at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/ui/MenuBarModel.h"

namespace brindlet::host {
namespace {

// Every card field is set so a test can clear one and see its fallback; 11.6 ms and 18.2 Mbps show
// up as 12 ms and 18 Mbps in statsLine.
SessionStatus session(SessionStatus::Phase phase) {
  SessionStatus status;
  status.phase = phase;
  status.deviceName = "Ada’s iPad";
  status.displayName = "Studio";
  status.width = 2560;
  status.height = 1440;
  status.profile = CodecProfile::hevcMain444;
  status.encodeLatencyMs = 11.6;
  status.bitrateMbps = 18.2;
  return status;
}

TEST(MenuBarModelTest, StatusLineFollowsSessionEncoderAndListener) {
  // An absent phase leaves the snapshot without a session; live must agree with whether a card
  // exists and whether Disconnect is enabled.
  struct Case {
    std::optional<SessionStatus::Phase> phase;
    bool encoderReady;
    bool retrying;
    std::string text;
    bool live;
  };
  // A held session in any phase but ended reads Connected, even while the encoder is not ready.
  // Without one, an encoder that is not ready reads Checking, a retrying listener reads Not
  // advertising, and only with neither is it Waiting.
  const Case cases[] = {
      {std::nullopt, false, false, "Checking video encoder…", false},
      {std::nullopt, true, true, "Not advertising — retrying…", false},
      {std::nullopt, true, false, "Waiting for connections", false},
      {SessionStatus::Phase::negotiating, false, true, "Connected — Ada’s iPad", true},
      {SessionStatus::Phase::streaming, true, false, "Connected — Ada’s iPad", true},
      // An ended session still held counts as no session.
      {SessionStatus::Phase::ended, true, true, "Not advertising — retrying…", false},
  };
  // Each case renders a new snapshot, so no field carries over from the case before.
  for (const Case& c : cases) {
    MenuBarSnapshot snapshot;
    if (c.phase) snapshot.status = session(*c.phase);
    snapshot.encoderReady = c.encoderReady;
    snapshot.listenerRetrying = c.retrying;
    MenuBarView view = MenuBarView::render(snapshot);
    EXPECT_EQ(view.statusText, c.text);
    EXPECT_EQ(view.live, c.live) << c.text;
    EXPECT_EQ(view.card.has_value(), c.live) << c.text;
    EXPECT_EQ(view.disconnectEnabled, c.live) << c.text;
  }
}

// The note is absent until a problem is set and is then prefixed. The status line still reads
// Waiting, so the note is shown beside it and does not replace it.
TEST(MenuBarModelTest, SaysWhyDevicesCannotFindThisComputer) {
  MenuBarSnapshot snapshot;
  snapshot.encoderReady = true;
  EXPECT_EQ(MenuBarView::render(snapshot).discoveryNote, std::nullopt);
  snapshot.discoveryProblem = "avahi-daemon is not running";
  MenuBarView view = MenuBarView::render(snapshot);
  EXPECT_EQ(view.statusText, "Waiting for connections");
  EXPECT_EQ(view.discoveryNote, "Devices cannot find this computer on the network: avahi-daemon is not running");
}

TEST(MenuBarModelTest, StreamingCardLines) {
  SessionStatus status = session(SessionStatus::Phase::streaming);
  EXPECT_EQ(displayLine(status), "Studio · 2560×1440");
  EXPECT_EQ(statsLine(status), "HEVC 4:4:4 · 12 ms · 18 Mbps");

  // With the latency gone, its segment is dropped from the stats line entirely, while a missing
  // profile becomes a dash below.
  status.displayName.clear();
  status.encodeLatencyMs.reset();
  status.profile = CodecProfile::hevcMain;
  status.bitrateMbps = 25;
  EXPECT_EQ(displayLine(status), "No display");
  EXPECT_EQ(statsLine(status), "HEVC 4:2:0 · 25 Mbps");
  status.profile.reset();
  EXPECT_EQ(statsLine(status), "— · 25 Mbps");
  EXPECT_EQ(profileLabel(CodecProfile::hevcMain10), "HEVC 4:2:0 10-bit");
  EXPECT_EQ(profileLabel(CodecProfile::hevcMain44410), "HEVC 4:4:4 10-bit");
}

// The note shows as a plain footnote until a capture error is set; the error then takes the
// footnote and marks it as an error, even though the note is still there.
TEST(MenuBarModelTest, CaptureErrorHidesTheNote) {
  MenuBarSnapshot snapshot;
  snapshot.status = session(SessionStatus::Phase::streaming);
  snapshot.status->note = "This computer is locked";
  MenuBarView view = MenuBarView::render(snapshot);
  EXPECT_EQ(view.card->footnote, "This computer is locked");
  EXPECT_FALSE(view.card->footnoteIsError);

  snapshot.status->captureError = "Capture failed";
  view = MenuBarView::render(snapshot);
  EXPECT_EQ(view.card->footnote, "Capture failed");
  EXPECT_TRUE(view.card->footnoteIsError);
}

// With nothing set there are no rows, the empty-list state shows, and pairing stays disabled.
TEST(MenuBarModelTest, DevicesPairingAndPermissions) {
  MenuBarSnapshot snapshot;
  MenuBarView view = MenuBarView::render(snapshot);
  EXPECT_TRUE(view.showsNoDevices);
  EXPECT_TRUE(view.devices.empty());
  EXPECT_FALSE(view.pairEnabled);  // before the security bootstrap

  // Only the first device has a last-seen date (one hour after its other date), so the rows show
  // that lastSeen is optional.
  PairedDevice seen{UUID::random(), "Phone", Bytes(65, 4), Date{}, Date{} + std::chrono::hours(1)};
  PairedDevice never{UUID::random(), "Tablet", Bytes(65, 4), Date{}, std::nullopt};
  snapshot.pairedDevices = {seen, never};
  snapshot.securityReady = true;
  snapshot.securityError = "Could not load the host identity: denied";
  snapshot.accessibility = true;
  view = MenuBarView::render(snapshot);
  EXPECT_FALSE(view.showsNoDevices);
  ASSERT_EQ(view.devices.size(), 2u);
  EXPECT_EQ(view.devices[0].name, "Phone");
  EXPECT_EQ(view.devices[0].record, seen);  // what a removal is handed: the stored device, key and all
  EXPECT_TRUE(view.devices[0].lastSeen.has_value());
  EXPECT_FALSE(view.devices[1].lastSeen.has_value());
  EXPECT_EQ(view.devices[1].removeLabel, "Remove Tablet");
  EXPECT_FALSE(view.devices[1].removing);
  // Only the row whose device ID is in the removing set shows as being removed.
  snapshot.removing = {never.deviceID};
  EXPECT_TRUE(MenuBarView::render(snapshot).devices[1].removing);
  EXPECT_FALSE(MenuBarView::render(snapshot).devices[0].removing);
  // Pairing follows securityReady even while a security error is also reported.
  EXPECT_TRUE(view.pairEnabled);
  EXPECT_EQ(view.securityError, snapshot.securityError);
  EXPECT_FALSE(view.screenRecordingGranted);
  EXPECT_TRUE(view.accessibilityGranted);
}

}  // namespace
}  // namespace brindlet::host
