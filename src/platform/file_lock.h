// Exclusive, non-blocking locks on lock files, shared between processes.
//
// The lock belongs to the open file description, so a second attempt on the
// same file conflicts even inside one process (and threads of it), not only
// across processes. A lock file is never deleted.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zarn::platform {

// A held lock on byte 0 of a lock file. Owned by whoever took it; releasing it
// (explicitly or by destruction) unlocks the byte and closes the file. Not
// thread-safe: one owner at a time.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Unlocks and closes; later calls do nothing.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<std::optional<FileLock>> tryLockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens (creating with mode 0600 if missing) and tries to lock `path` without
// waiting. A lock held by another holder gives nullopt without error; an open
// or any other lock failure gives the error.
Result<std::optional<FileLock>> tryLockFile(const std::string& path);

}  // namespace zarn::platform
