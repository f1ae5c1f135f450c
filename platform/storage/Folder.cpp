#include "platform/storage/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/storage/FileWriter.h"

namespace brindlet::platform {
namespace {

// Deeper than this, a tree is not walked: folders the host makes are flat.
constexpr int maxDepth = 16;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name that stays inside the folder it is looked up in.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// The names in the folder `fd`, without "." and "..". Reading goes through a descriptor of its
// own, so `fd`'s position is never moved.
int names(int fd, std::vector<std::string>& out) {
  out.clear();
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int rc = errno;
    ::close(own);
    return rc;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
    errno = 0;
  }
  const int rc = errno;
  ::closedir(dir);
  return rc;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::uint64_t treeBytes(int fd, int depth) {
  std::vector<std::string> entries;
  names(fd, entries);
  std::uint64_t total = 0;
  for (const std::string& name : entries) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode) && depth < maxDepth) {
      Descriptor child(::openat(fd, name.c_str(), folderFlags));
      if (child.fd >= 0) total += treeBytes(child.fd, depth + 1);
    }
  }
  return total;
}

// Removes everything in the folder `fd`; the first error, after trying every entry.
int removeContents(int fd, int depth) {
  std::vector<std::string> entries;
  int rc = names(fd, entries);
  for (const std::string& name : entries) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && rc == 0) rc = errno;
      continue;
    }
    int removed = 0;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= maxDepth) {
        removed = ELOOP;
      } else if (Descriptor child(::openat(fd, name.c_str(), folderFlags)); child.fd < 0) {
        removed = errno;
      } else {
        removed = removeContents(child.fd, depth + 1);
        if (removed == 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) removed = errno;
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      removed = errno;
    }
    if (removed != 0 && removed != ENOENT && rc == 0) rc = removed;
  }
  return rc;
}

}  // namespace

std::unique_ptr<Folder> Folder::open(const std::filesystem::path& path, int& error) {
  const int fd = ::open(path.c_str(), folderFlags);
  if (fd < 0) {
    error = errno;
    // A link to a folder fails as no folder (ENOTDIR): it is told apart as a link.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
    return nullptr;
  }
  struct stat st {};
  error = ::fstat(fd, &st) != 0 ? errno : st.st_uid != ::geteuid() ? EPERM : 0;
  if (error != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Folder>(new Folder(fd, path));
}

std::unique_ptr<Folder> Folder::make(const std::filesystem::path& path, mode_t mode, int& error) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return nullptr;
    }
  }
  auto folder = open(path, error);
  if (!folder) return nullptr;
  struct stat st {};
  if (::fstat(folder->fd_, &st) != 0 || ((st.st_mode & 07777) != mode && ::fchmod(folder->fd_, mode) != 0)) {
    error = errno;
    return nullptr;
  }
  return folder;
}

Folder::~Folder() { ::close(fd_); }

std::unique_ptr<Folder> Folder::makeChild(const std::string& name, mode_t mode, int& error) const {
  if (!isPlainName(name)) {
    error = EINVAL;
    return nullptr;
  }
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
    error = errno;
    return nullptr;
  }
  const int fd = ::openat(fd_, name.c_str(), folderFlags);
  if (fd < 0 || ::fchmod(fd, mode) != 0) {
    error = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);  // still empty: nothing else was made in it
    return nullptr;
  }
  error = 0;
  return std::unique_ptr<Folder>(new Folder(fd, path_ / name));
}

std::unique_ptr<FileWriter> Folder::createFile(const std::string& name, int& error) const {
  if (!isPlainName(name)) {
    error = EINVAL;
    return nullptr;
  }
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::unique_ptr<FileWriter>(new FileWriter(fd));
}

int Folder::list(std::vector<Entry>& entries) const {
  entries.clear();
  std::vector<std::string> found;
  if (int rc = names(fd_, found); rc != 0) return rc;
  const uid_t user = ::geteuid();
  for (std::string& name : found) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Entry entry;
    entry.name = std::move(name);
    entry.isFolder = S_ISDIR(st.st_mode);
    entry.ownedByUser = st.st_uid == user;
    entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    entries.push_back(std::move(entry));
  }
  return 0;
}

std::uint64_t Folder::childBytes(const std::string& name) const {
  if (!isPlainName(name)) return 0;
  Descriptor child(::openat(fd_, name.c_str(), folderFlags));
  return child.fd < 0 ? 0 : treeBytes(child.fd, 1);
}

int Folder::removeChild(const std::string& name, const Folder* expected) const {
  if (!isPlainName(name)) return EINVAL;
  Descriptor opened(expected ? -1 : ::openat(fd_, name.c_str(), folderFlags));
  const int fd = expected ? expected->fd_ : opened.fd;
  if (fd < 0) return errno;
  int rc = removeContents(fd, 1);
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return rc != 0 ? rc : errno;
  }
  if (!sameFile(held, named)) return rc != 0 ? rc : ENOENT;  // the name is something else now
  if (rc == 0 && ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) rc = errno;
  return rc;
}

std::optional<std::uint64_t> Folder::availableBytes() const {
  struct statvfs st {};
  if (::fstatvfs(fd_, &st) != 0) return std::nullopt;
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

}  // namespace brindlet::platform
