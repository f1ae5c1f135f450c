#include "host/session/MessageCoalescing.h"

namespace brindlet::host {

namespace {

template <class Case>
bool both(const Message& a, const Message& b) {
  return a.as<Case>() && b.as<Case>();
}

}  // namespace

bool supersedes(const Message& later, const Message& earlier) {
  // Settings: the newest value is the one that holds.
  if (both<msg::SetAudio>(later, earlier) || both<msg::SetAppListUpdates>(later, earlier) ||
      both<msg::WatchActions>(later, earlier) || both<msg::WindowThumbnails>(later, earlier) ||
      both<msg::SetThumbnails>(later, earlier) || both<msg::SetVideoEnabled>(later, earlier)) {
    return true;
  }
  // Requests the later one's answer serves as well.
  if (both<msg::RequestInstalledApps>(later, earlier)) return true;
  // The same launch asked for again: one launch, one series of statuses.
  if (both<msg::LaunchApp>(later, earlier)) return later == earlier;
  return false;
}

void dropSuperseded(std::vector<Message>& messages) {
  std::vector<Message> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool superseded = false;
    for (std::size_t j = i + 1; j < messages.size() && !superseded; ++j) {
      if (messages[j].as<msg::Hello>()) break;
      superseded = supersedes(messages[j], messages[i]);
    }
    if (!superseded) kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
}

}  // namespace brindlet::host
