// Sends everything the process writes to standard output and standard error
// into one existing file, for as long as the object lives.
//
// The redirection is process-wide (file descriptors 1 and 2), so only one may
// be active at a time; create and destroy it on one thread, before and after
// the work whose output it captures. Not thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace zarn::platform {

class StdioRedirect {
 public:
  // Opens `path` write-only in append mode without creating it; an open
  // failure is returned with the system's text ("open PATH: ...").
  static Result<StdioRedirect> toExistingFile(const std::string& path);

  // Flushes what was buffered, puts the previous streams back, then closes the file.
  ~StdioRedirect();
  StdioRedirect(StdioRedirect&& other) noexcept;
  StdioRedirect& operator=(StdioRedirect&&) = delete;
  StdioRedirect(const StdioRedirect&) = delete;
  StdioRedirect& operator=(const StdioRedirect&) = delete;

 private:
  StdioRedirect(int file, int savedOut, int savedErr)
      : file_(file), savedOut_(savedOut), savedErr_(savedErr) {}

  int file_ = -1;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace zarn::platform
