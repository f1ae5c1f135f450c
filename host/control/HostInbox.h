#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/Folder.h"

namespace brindlet::host {

// The folder where files received from devices are kept, one subfolder per transfer. Only
// the host's own transfer folders in it are ever removed: folders of this user, named after a
// transfer ID ("42", or "42-2" for an ID used again). An inbox that is a symbolic link is not
// used at all (logged): what it points to is not the host's to fill, change or prune.
struct HostInbox {
  std::filesystem::path root;
  // Most bytes the transfer folders may hold together, a new offer counted in: the oldest
  // make room for a new one.
  std::uint64_t maxTotalBytes = 1ull << 30;
  // Bytes an offer must leave free on the inbox's disk.
  std::uint64_t diskReserve = 1ull << 30;
  // The bytes still free for this user on the inbox's disk; when empty, the file system
  // is asked.
  std::function<std::optional<std::uint64_t>()> freeSpace = {};

  // The user's cache folder, then "io.tavix.nolu.host", then "Inbox".
  static std::filesystem::path defaultRoot();

  // The inbox folder, open; with `create`, made (owner-only) when missing and given the mode
  // 0700. Nothing when it cannot be opened, and when it is a symbolic link.
  std::unique_ptr<platform::Folder> open(bool create) const;

  // Removes every transfer folder last modified more than `maxAgeSeconds` before `now`, except
  // those named after a kept transfer ID. Nothing is reported (a missing inbox or a folder
  // that cannot be read or removed is skipped).
  void prune(double maxAgeSeconds, std::chrono::system_clock::time_point now,
             const std::set<std::uint64_t>& keeping) const;

  // Room for `bytes` more in the opened inbox `folder`: the oldest transfer folders are
  // removed while the inbox would hold more than `maxTotalBytes`. False, with nothing
  // removed, when the disk would be left with less than `diskReserve` free.
  bool makeRoom(const platform::Folder& folder, std::uint64_t bytes) const;
};

// A name a device offered, made safe to use as one file in a transfer folder: separators and
// the characters drawn like them become "_", control and invisible format characters go (the
// joiner inside an emoji stays), blanks around it and leading dots are trimmed, an empty result
// is "file", and it is shortened to 200 UTF-8 bytes. Always valid UTF-8. Any bytes may be given.
std::string sanitizedFileName(std::string_view name);

// `name` within `maxBytes` UTF-8 bytes: whole characters are taken off the end of the stem, so
// an extension shorter than 21 bytes survives whole ("file" stands for a stem cut away
// entirely). A longer extension is cut away whole: no piece of it is left to read as another.
std::string limitFileNameLength(std::string_view name, std::size_t maxBytes);

// One safe name per offered name, in order, none equal to another when compared in lower
// case: a repeat gets " 2", " 3" ... before its extension.
std::vector<std::string> uniqueFileNames(const std::vector<std::string>& names);

}  // namespace brindlet::host
