#pragma once

#include "base/Bytes.h"

namespace brindlet::platform {

class Folder;

// A file written from its start, one piece after another, through the descriptor it was
// created with (Folder::createFile): what is written lands in that file whatever happens to
// its name meanwhile. Results are 0 or an errno value.
class FileWriter {
 public:
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends all of `bytes` (a full disk or a file-size limit is an error, never a short write).
  int write(ByteView bytes);
  // Closes the descriptor; an error here can mean data never reached the disk.
  int close();

 private:
  friend class Folder;
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace brindlet::platform
