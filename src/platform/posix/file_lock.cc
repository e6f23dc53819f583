/*
 * Takes an exclusive, non-blocking lock on byte zero of a lock file, creating the file with mode
 * 0600 when needed. tryLockFile returns a FileLock that owns the descriptor, an empty optional
 * when another holder already has the byte, or an Error for open and lock failures. Moves hand the
 * descriptor over and set the source to -1, so release, which the destructor also calls, unlocks
 * and closes only once.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {

namespace {

// Only byte 0 is locked and the file's content is never read or written, so an empty lock file is
// enough.
struct flock byteZero(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for open file description locks
  return fl;
}

}  // namespace

// The source is left at -1, so its own destructor does nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) {
    return;
  }
  struct flock fl = byteZero(F_UNLCK);
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  ::close(fd_);
  fd_ = -1;
}

Result<std::optional<FileLock>> tryLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::fromErrno("open " + path + ": ", errno);
  }
  struct flock fl = byteZero(F_WRLCK);
  // F_OFD_SETLK never waits. EINTR is retried. EAGAIN or EACCES mean the byte is already held,
  // even through another open in this process, and come back as an empty optional rather than an
  // error.
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int code = errno;
    if (code == EINTR) {
      continue;
    }
    ::close(fd);
    if (code == EAGAIN || code == EACCES) {
      return std::optional<FileLock>();
    }
    return Error::fromErrno("lock " + path + ": ", code);
  }
  return std::optional<FileLock>(FileLock(fd));
}

}  // namespace zarn::platform
