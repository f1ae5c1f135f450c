/*
 * Turns a MenuBarSnapshot into the panel's MenuBarView and its text lines. It uses pure functions
 * only, with no toolkit and no shared state. render checks session liveness once, builds the
 * streaming card only for a live session, and copies the plain flags through. Paired devices are
 * marked as removing when their id is in the snapshot's removal list.
 */
#include "host/ui/MenuBarModel.h"

#include <algorithm>
#include <cstdio>

#include "kit/protocol/MediaRecords.h"

namespace brindlet::host {

namespace {

// Formats one double into a 64-byte buffer; "%.0f" rounds to a whole number, so 12.6 becomes "13
// ms".
std::string formatWhole(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

bool isLive(const std::optional<SessionStatus>& status) {
  return status && status->phase != SessionStatus::Phase::ended;
}

// The checks are taken in order of precedence. A live session wins even while the encoder check is
// pending, and retrying is reported only once the encoder is ready.
std::string statusText(const MenuBarSnapshot& snapshot) {
  if (isLive(snapshot.status)) return "Connected — " + snapshot.status->deviceName;
  if (!snapshot.encoderReady) return "Checking video encoder…";
  if (snapshot.listenerRetrying) return "Not advertising — retrying…";
  return "Waiting for connections";
}

std::string profileLabel(const std::optional<CodecProfile>& profile) {
  return profile ? std::string(displayName(*profile)) : "—";
}

std::string displayLine(const SessionStatus& status) {
  if (status.displayName.empty()) return "No display";
  return status.displayName + " · " + std::to_string(status.width) + "×" + std::to_string(status.height);
}

std::string statsLine(const SessionStatus& status) {
  std::string line = profileLabel(status.profile);
  // The latency is left out when unknown, so the line reads, for example, "HEVC 4:4:4 · 40 Mbps".
  if (status.encodeLatencyMs) line += " · " + formatWhole("%.0f ms", *status.encodeLatencyMs);
  line += " · " + formatWhole("%.0f Mbps", status.bitrateMbps);
  return line;
}

MenuBarView MenuBarView::render(const MenuBarSnapshot& snapshot) {
  MenuBarView view;
  view.statusText = host::statusText(snapshot);
  view.live = isLive(snapshot.status);
  if (snapshot.discoveryProblem) {
    view.discoveryNote = "Devices cannot find this computer on the network: " + *snapshot.discoveryProblem;
  }
  if (view.live) {
    const SessionStatus& status = *snapshot.status;
    Card card;
    card.displayLine = displayLine(status);
    card.statsLine = statsLine(status);
    // A capture error replaces the session's note as the footnote and marks it as an error.
    if (status.captureError) {
      card.footnote = status.captureError;
      card.footnoteIsError = true;
    } else {
      card.footnote = status.note;
    }
    view.card = std::move(card);
  }
  view.disconnectEnabled = view.live;
  view.showsNoDevices = snapshot.pairedDevices.empty();
  for (const PairedDevice& device : snapshot.pairedDevices) {
    // A linear search per device, so n devices and m pending removals cost n·m comparisons.
    bool removing =
        std::find(snapshot.removing.begin(), snapshot.removing.end(), device.deviceID) != snapshot.removing.end();
    view.devices.push_back({device.deviceID, device.name, device.lastSeen, "Remove " + device.name, removing, device});
  }
  view.pairEnabled = snapshot.securityReady;
  view.securityError = snapshot.securityError;
  view.screenRecordingGranted = snapshot.screenRecording;
  view.accessibilityGranted = snapshot.accessibility;
  view.checkForUpdatesEnabled = snapshot.canCheckForUpdates;
  view.keepDisplayAwake = snapshot.keepDisplayAwake;
  view.launchAtLogin = snapshot.launchAtLogin;
  return view;
}

}  // namespace brindlet::host
