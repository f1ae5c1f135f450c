/*
 * Reports whether the X server has put its monitors to sleep through DPMS: MonitorPower asks the
 * server on a connection of its own, and DisplaySleep keeps the last answer in an atomic state
 * that follow refreshes every refreshInterval, so asleep() never waits on the server.
 */
#include "platform/screen/DisplayPower.h"
#include "platform/screen/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace brindlet::platform {

struct MonitorPower::Server {
  Display* display = nullptr;
};

MonitorPower::MonitorPower(const std::string& displayName) : server_(std::make_unique<Server>()) {
  {
    std::lock_guard opening(XConnection::openingLock());
    server_->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  }
  int event = 0, error = 0;
  // Without a display or DPMS support capable_ stays false, and asleep() answers nullopt without
  // touching the server.
  capable_ = server_->display && DPMSQueryExtension(server_->display, &event, &error) && DPMSCapable(server_->display);
}

MonitorPower::~MonitorPower() {
  if (server_->display) XCloseDisplay(server_->display);
}

std::optional<bool> MonitorPower::asleep() {
  if (!capable_) return std::nullopt;
  std::lock_guard lock(mutex_);
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(server_->display, &level, &enabled)) return std::nullopt;
  // Asleep means DPMS is enabled and the level is anything but on.
  return enabled && level != DPMSModeOn;
}

std::shared_ptr<DisplaySleep> DisplaySleep::open(const std::string& displayName) {
  auto monitors = std::make_shared<MonitorPower>(displayName);
  return std::make_shared<DisplaySleep>([monitors] { return monitors->asleep(); });
}

std::optional<bool> DisplaySleep::asleep() const {
  switch (state_.load()) {
    case awake:
      return false;
    case sleeping:
      return true;
    case unknown:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> DisplaySleep::follow(std::shared_ptr<DisplaySleep> sleep, std::shared_ptr<Clock> clock) {
  for (;;) {
    std::optional<bool> now = sleep->probe_();
    // A failed probe stores unknown, so a stale answer is not reported.
    sleep->state_ = !now ? unknown : *now ? sleeping : awake;
    co_await clock->sleep(refreshInterval);
  }
}

}  // namespace brindlet::platform
