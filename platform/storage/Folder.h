#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet::platform {

class FileWriter;

// A folder held open by its descriptor. Whatever is made, listed or removed through it stays
// inside this folder even when its path is renamed or swapped for a symbolic link meanwhile,
// and no symbolic link inside it is ever followed. Results are 0 or an errno value.
class Folder {
 public:
  struct Entry {
    std::string name;
    bool isFolder = false;     // a folder itself, not a link to one
    bool ownedByUser = false;  // owned by the user this process runs as
    std::chrono::system_clock::time_point modified;
  };

  // Opens the folder at `path`. Links among its parents are followed; the folder itself must
  // not be a link (ELOOP) and must belong to this process's user (EPERM).
  static std::unique_ptr<Folder> open(const std::filesystem::path& path, int& error);
  // As `open`, making what is missing first: parents owner-only, the folder itself with
  // `mode`, which an existing folder is given as well.
  static std::unique_ptr<Folder> make(const std::filesystem::path& path, mode_t mode, int& error);

  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The path the folder was opened at.
  const std::filesystem::path& path() const { return path_; }

  // A new folder `name` in this one, with `mode`; EEXIST when anything has that name.
  std::unique_ptr<Folder> makeChild(const std::string& name, mode_t mode, int& error) const;
  // A new empty file `name` in this one, read and written by its owner only, open for
  // writing; EEXIST when anything (a file, a folder, a link) has that name.
  std::unique_ptr<FileWriter> createFile(const std::string& name, int& error) const;

  // The entries of this folder.
  int list(std::vector<Entry>& entries) const;
  // The sizes of the files in the folder `name` of this one, and in its folders, added up;
  // links are not followed and what cannot be read counts nothing.
  std::uint64_t childBytes(const std::string& name) const;
  // Removes the folder `name` of this one and everything in it; a link is removed, never
  // followed. With `expected`, the contents are taken from that open folder, and the name is
  // removed only while it still is that folder.
  int removeChild(const std::string& name, const Folder* expected = nullptr) const;

  // The bytes this process's user may still write on the folder's file system.
  std::optional<std::uint64_t> availableBytes() const;

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
};

}  // namespace brindlet::platform
