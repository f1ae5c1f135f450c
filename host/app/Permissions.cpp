/*
 * Gives the X11 answers to the grant questions and carries out a grant request. current() reads
 * both grants without asking for anything, and request() asks for one. When that is refused, it
 * opens the settings pane if there is one and otherwise writes to the system log; on X11
 * settingsURL() always gives nothing, so a refused request only logs.
 */
#include "host/app/Permissions.h"

#include "platform/input/EventPoster.h"
#include "platform/log/Log.h"
#include "platform/screen/XConnection.h"

namespace brindlet::host {

namespace {

class X11Permissions final : public Permissions::System {
 public:
  // Screen capture counts as available when an X connection opens without failing; an exception
  // thrown while opening reads as not available.
  bool preflightScreenCapture() override {
    try {
      return !platform::XConnection::open()->failed();
    } catch (const std::exception&) {
      return false;
    }
  }
  bool requestScreenCapture() override { return preflightScreenCapture(); }
  bool isTrusted(bool) override { return platform::EventPoster().isAvailable(); }
  void openURL(const std::string& url) override { platform::systemLog("Nolu: cannot open %s", url.c_str()); }
};

}  // namespace

std::shared_ptr<Permissions::System> Permissions::system() { return std::make_shared<X11Permissions>(); }

Permissions::Status Permissions::current(System& system) {
  return {system.preflightScreenCapture(), system.isTrusted(false)};
}

void Permissions::request(Kind kind, System& system) {
  const bool granted = kind == Kind::screenRecording ? system.requestScreenCapture() : system.isTrusted(true);
  if (granted) return;
  if (auto url = settingsURL(kind)) {
    system.openURL(*url);
  } else {
    platform::systemLog("Nolu: %s is not granted, and this computer has no settings pane for it",
                        kind == Kind::screenRecording ? "Screen Recording" : "Accessibility");
  }
}

std::optional<std::string> Permissions::settingsURL(Kind) {
  // X11 has no settings for either grant: the guide says what stands instead.
  return std::nullopt;
}

}  // namespace brindlet::host
