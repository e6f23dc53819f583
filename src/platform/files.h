// The operating system's file facilities as the rest of the program needs them.
//
// Stateless free functions; thread-safe as the underlying system calls are.
// Every system failure is an Error with the system's own text in the form
// "<operation> <path>: <strerror>" (for example "open /x/config.json: No such
// file or directory") and a SystemError payload carrying errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::platform {

// Reads at most `limit` bytes from the start of the file; anything beyond is
// never read, as if the file ended there.
Result<std::string> readFilePrefix(const std::string& path, std::size_t limit);

// Replaces `path` with `data` so that readers see either the old or the new
// content, never a mix, and a crash never leaves a truncated file: a temporary
// file ".zarn-connect-<random decimal>" in the same directory, mode 0600,
// written and flushed to disk, then renamed over `path`, then the directory
// flushed. The temporary file is removed on every failure path.
Status writeFileAtomically(const std::string& path, std::string_view data);

// Creates `path` with mode 0600, failing if anything (a symbolic link
// included) already exists there, and writes `data`. A write error and a close
// error are both reported, joined by a line break.
Status createFileExclusively(const std::string& path, std::string_view data);

// What lstat (which does not follow a final symbolic link) says about a path.
enum class PathState { kMissing, kExists };
Result<PathState> lstatPath(const std::string& path);

// What identifies one version of a file's content: equal stamps mean the file
// was neither replaced (an atomic write gives a new inode) nor written in place
// (size, modification and change times) since the first was taken.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file `path` names (symbolic links followed).
Result<FileStamp> fileStamp(const std::string& path);

// Creates the directory and any missing parents with mode 0700 (before the
// umask); existing directories are left as they are.
Status makeDirectories(const std::string& path);

// `path` joined to the working directory unless already absolute, then
// cleaned lexically (".", ".." and repeated separators resolved).
Result<std::string> absolutePath(std::string_view path);

// Lexical path helpers with the usual cleaning rules (no file-system access).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
std::string directoryOf(std::string_view path);
bool isAbsolutePath(std::string_view path);

}  // namespace zarn::platform
