/*
 * Receives one file transfer at a time from the device. handleOffer validates the offer, makes a
 * fresh folder and an open writer per file before it accepts. handleChunk appends each chunk to
 * the first file still short of its declared size, closing the previous writer as it moves on. The
 * end runs as beginEnd, prepareEnd and completeEnd: checks, conversion into clipboard items, and
 * placement, tied together by a serial number. fail replies and then calls cancel, which closes
 * the writers and removes the folder.
 */
#include "host/control/FileReceiver.h"

#include <cerrno>
#include <utility>

#include "host/HostLog.h"
#include "kit/protocol/WireReader.h"
#include "platform/storage/FileWriter.h"
#include "platform/storage/Folder.h"

namespace brindlet::host {

namespace {

// These texts are the details sent to the device in rejected or failed statuses.
constexpr const char* saveFailed = "Couldn't save files on this computer";
constexpr const char* writeFailed = "Couldn't write the file on this computer";
constexpr const char* noRoom = "Not enough free disk space on this computer";
// Transfer folders older than this are removed after a completed transfer.
constexpr double inboxMaxAge = 86'400;
// How many folders a reused transfer ID may have beside its first.
constexpr int maxFolderAttempts = 1000;

bool isUTF8(const std::string& text) {
  return isValidUTF8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

FileReceiver::Active::Active() = default;
FileReceiver::Active::Active(Active&&) noexcept = default;
FileReceiver::Active& FileReceiver::Active::operator=(Active&&) noexcept = default;
FileReceiver::Active::~Active() = default;

FileReceiver::FileReceiver(HostInbox inbox, std::shared_ptr<Clock> clock, Reply reply, Finish finish)
    : inbox_(std::move(inbox)), clock_(std::move(clock)), reply_(std::move(reply)), finish_(std::move(finish)) {}

FileReceiver::~FileReceiver() = default;

void FileReceiver::handleOffer(std::uint32_t transferID, const std::vector<FileMeta>& files, FileTransferKind kind) {
  // A second offer is refused while one is active, even one with the same ID, and the active
  // transfer is left untouched.
  if (active_) return reject(transferID, "Another transfer is in progress");
  if (auto refusal = FileTransferLimits::validateOffer(files)) return reject(transferID, std::move(*refusal));
  std::vector<std::string> offered;
  std::uint64_t bytes = 0;
  for (const FileMeta& file : files) {
    // The offer's texts come as the device sent them: one that is not UTF-8 names nothing
    // that can be saved.
    if (!isUTF8(file.name) || !isUTF8(file.typeID)) return reject(transferID, saveFailed);
    offered.push_back(file.name);
    bytes += file.size;  // within the limits: no overflow
  }
  auto inbox = inbox_.open(true);
  if (!inbox) return reject(transferID, saveFailed);
  // The room asked for is the sum of the declared sizes: files of 10, 0 and 5 bytes ask for 15.
  if (!inbox_.makeRoom(*inbox, bytes)) return reject(transferID, noRoom);

  Active active;
  active.folder = makeTransferFolder(*inbox, transferID, active.folderName);
  if (!active.folder) return reject(transferID, saveFailed);
  active.id = transferID;
  active.files = files;
  // Every file is created up front, so a failing create refuses the offer before any chunk; urls
  // and handles are pushed together, in the order of the returned names.
  for (const std::string& name : uniqueFileNames(offered)) {
    int error = 0;
    auto handle = active.folder->createFile(name, error);
    if (!handle) {
      // The writers made so far are released before their folder is removed, so none stays open in
      // it.
      active.handles.clear();
      inbox->removeChild(active.folderName, active.folder.get());
      return reject(transferID, saveFailed);
    }
    active.urls.push_back(active.folder->path() / name);
    active.handles.push_back(std::move(handle));
  }
  active.inbox = std::move(inbox);
  active.received.assign(files.size(), 0);
  // serial_ only grows, so an Ending kept across a cancel and a new offer of the same ID no longer
  // matches.
  active.serial = ++serial_;
  // The progress timer starts at acceptance, so no progress report is sent in the first 0.25 s.
  active.lastProgress = clock_->uptimeNow();
  active_ = std::move(active);
  sessionLog().info("file offer %u files=%ld bytes=%llu kind=%hhu", transferID, static_cast<long>(files.size()),
                    static_cast<unsigned long long>(bytes), static_cast<unsigned char>(kind));
  reply_(msg::FileStatus{transferID, FileTransferState::accepted, 0, ""});
}

void FileReceiver::handleChunk(std::uint32_t transferID, std::uint16_t fileIndex, std::uint64_t offset, ByteView data) {
  if (!active_ || active_->id != transferID) return;
  Active& a = *active_;
  // Files are written strictly in order: the one expected is the first that still lacks bytes
  // (an empty file is complete from the start).
  std::size_t expected = 0;
  while (expected < a.files.size() && a.received[expected] >= a.files[expected].size) ++expected;
  // When expected equals the file count, every file is complete and any further chunk fails the
  // transfer.
  if (expected == a.files.size() || fileIndex != expected || offset != a.received[expected]) {
    return fail("Chunk out of order");
  }
  if (data.empty() || data.size() > FileTransferLimits::chunkSize) return fail("Bad chunk size");
  // offset equals received, which is below the declared size, so size minus offset cannot wrap.
  if (data.size() > a.files[expected].size - offset) return fail("Chunk past the declared size");

  // The previous writer is closed only when the first chunk of the next file arrives.
  if (a.handleIndex != expected) {
    if (a.handleIndex) {
      // The file before is complete: its last bytes must reach the disk.
      const int closed = a.handles[*a.handleIndex]->close();
      a.handles[*a.handleIndex].reset();
      a.handleIndex.reset();
      // The writer is released even when its close failed; fail then closes the rest.
      if (closed != 0) return fail(writeFailed);
    }
    a.handleIndex = expected;
  }
  if (a.handles[expected]->write(data) != 0) return fail(writeFailed);
  a.received[expected] += data.size();
  a.total += data.size();

  const Clock::Duration at = clock_->uptimeNow();
  // Progress carries the total over all files; with reports 0.1 s and 0.3 s after the last one,
  // only the second is sent.
  if (at - a.lastProgress >= Clock::seconds(progressInterval)) {
    a.lastProgress = at;
    reply_(msg::FileStatus{transferID, FileTransferState::progress, a.total, ""});
  }
}

void FileReceiver::handleEnd(std::uint32_t transferID) {
  auto ending = beginEnd(transferID);
  // All three steps run here on the calling thread; completeEnd still rechecks the transfer.
  if (ending) completeEnd(*ending, prepareEnd(*ending));
}

std::optional<FileReceiver::Ending> FileReceiver::beginEnd(std::uint32_t transferID) {
  // ending already set means an end is in flight, so a repeated end is ignored.
  if (!active_ || active_->id != transferID || active_->ending) return std::nullopt;
  Active& a = *active_;
  // A file whose last bytes may not have reached the disk is no complete file.
  if (closeHandles(a) != 0) {
    fail(writeFailed);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    // Chunk checks already stop a file from exceeding its size, so only a file left short fails
    // here.
    if (a.received[i] != a.files[i].size) {
      fail("Size mismatch");
      return std::nullopt;
    }
  }
  a.ending = true;
  // The Ending carries copies of the paths and type IDs, so the static prepareEnd needs nothing
  // from the receiver.
  Ending ending{a.id, a.serial, a.urls, {}};
  for (const FileMeta& file : a.files) ending.typeIDs.push_back(file.typeID);
  return ending;
}

FileReceiver::Prepared FileReceiver::prepareEnd(const Ending& ending) {
  Prepared prepared;
  for (std::size_t i = 0; i < ending.urls.size(); ++i) {
    // Checked before anything is decoded.
    if (auto refusal = PasteboardFile::refusal(ending.urls[i], ending.typeIDs[i])) {
      prepared.refusal = std::move(refusal);
      prepared.items.clear();
      return prepared;
    }
    prepared.items.push_back(PasteboardFile::make(ending.urls[i], ending.typeIDs[i]));
  }
  return prepared;
}

void FileReceiver::completeEnd(const Ending& ending, Prepared prepared) {
  // Cancelled, failed or ended with the session meanwhile.
  if (!active_ || active_->serial != ending.serial || !active_->ending) return;
  if (prepared.refusal) return fail(std::move(*prepared.refusal));
  // A missing finish callback counts as a clipboard that could not be set.
  if (!finish_ || !finish_(std::move(prepared.items))) return fail("Couldn't set this computer's clipboard");

  const std::uint32_t transferID = active_->id;
  const std::uint64_t total = active_->total;
  // active_ is reset directly rather than through cancel, so the completed folder stays in the
  // inbox.
  active_.reset();
  reply_(msg::FileStatus{transferID, FileTransferState::done, total, ""});
  sessionLog().info("file transfer %u done", transferID);
  inbox_.prune(inboxMaxAge, clock_->wallNow(), {transferID});
}

void FileReceiver::handleCancel(std::uint32_t transferID) {
  if (active_ && active_->id == transferID) cancel();
}

void FileReceiver::cancel() {
  if (!active_) return;
  closeHandles(*active_);  // the folder goes anyway
  active_->inbox->removeChild(active_->folderName, active_->folder.get());
  active_.reset();
}

void FileReceiver::reject(std::uint32_t transferID, std::string detail) {
  reply_(msg::FileStatus{transferID, FileTransferState::rejected, 0, std::move(detail)});
}

void FileReceiver::fail(std::string detail) {
  if (!active_) return;
  // The log and reply come before cancel, since cancel clears active_, whose ID and total they
  // need.
  sessionLog().info("file transfer %u failed: %s", active_->id, detail.c_str());
  reply_(msg::FileStatus{active_->id, FileTransferState::failed, active_->total, std::move(detail)});
  cancel();
}

int FileReceiver::closeHandles(Active& active) {
  int first = 0;
  for (auto& handle : active.handles) {
    if (!handle) continue;
    const int closed = handle->close();
    // Only the first non-zero result is kept, but every writer is still closed and released.
    if (first == 0) first = closed;
    handle.reset();
  }
  active.handleIndex.reset();
  return first;
}

std::unique_ptr<platform::Folder> FileReceiver::makeTransferFolder(const platform::Folder& inbox,
                                                                   std::uint32_t transferID, std::string& name) const {
  // A device may use an ID again: the earlier transfer's files may still be on the clipboard,
  // so they are never replaced; the new transfer gets a folder of its own beside them.
  const std::string id = std::to_string(transferID);
  for (int attempt = 1; attempt <= maxFolderAttempts; ++attempt) {
    name = attempt == 1 ? id : id + "-" + std::to_string(attempt);
    int error = 0;
    if (auto folder = inbox.makeChild(name, 0700, error)) return folder;
    // Only an existing name moves on to the next suffix; any other error gives up at once.
    if (error != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace brindlet::host
