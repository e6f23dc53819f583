/*
 * Points descriptors 1 and 2 at an existing file opened for append, and keeps duplicates of their
 * previous targets. toExistingFile saves those duplicates, flushes the C and C++ streams, then
 * uses dup2. The destructor flushes again, puts the saved descriptors back and closes all three. A
 * moved-from object has file_ at -1 and restores nothing.
 */
#include "platform/stdio_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace zarn::platform {

namespace {

// Both the C and the C++ streams may hold bytes meant for the current target.
void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void closeIfOpen(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace

Result<StdioRedirect> StdioRedirect::toExistingFile(const std::string& path) {
  // Without O_CREAT a missing file is an error. O_APPEND keeps the existing content and adds after
  // it.
  const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0) {
    return Error::fromErrno("open " + path + ": ", errno);
  }
  // The minimum of 3 keeps the saved copies off descriptors 0 to 2.
  const int savedOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int savedErr = savedOut < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (savedOut < 0 || savedErr < 0) {
    const int code = errno;
    closeIfOpen(savedOut);
    close(file);
    return Error::fromErrno("save standard streams: ", code);
  }
  // Flushing first sends bytes that are already buffered to the old target.
  flushStandardStreams();
  if (dup2(file, STDOUT_FILENO) < 0 || dup2(file, STDERR_FILENO) < 0) {
    const int code = errno;
    // Puts stdout back in case only the stderr dup2 failed.
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(savedErr);
    close(file);
    return Error::fromErrno("redirect standard streams: ", code);
  }
  return StdioRedirect(file, savedOut, savedErr);
}

StdioRedirect::StdioRedirect(StdioRedirect&& other) noexcept
    : file_(other.file_), savedOut_(other.savedOut_), savedErr_(other.savedErr_) {
  other.file_ = other.savedOut_ = other.savedErr_ = -1;
}

StdioRedirect::~StdioRedirect() {
  if (file_ < 0) {
    return;  // moved from
  }
  // Output buffered during the redirection reaches the file before the descriptors switch back.
  flushStandardStreams();
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  close(savedOut_);
  close(savedErr_);
  close(file_);
}

}  // namespace zarn::platform
