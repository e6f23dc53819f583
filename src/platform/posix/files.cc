/*
 * Implements the file operations as POSIX calls. Every system failure goes through systemError, or
 * the same "<op> <path>: " prefix, followed by the errno text. writeFileAtomically chains
 * createTemp, writeAll, fsync, closeFd, rename and syncDirectory, and keeps the first failure so
 * that the temporary file is unlinked whenever the rename did not happen. The path helpers all end
 * in cleanPath, so joinPath, directoryOf and absolutePath return cleaned text.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/random.h"

namespace zarn::platform {

namespace {

// For example, ("open", "/x/a", ENOENT) gives "open /x/a: No such file or directory".
Error systemError(std::string_view op, std::string_view path, int code) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  prefix += ": ";
  return Error::fromErrno(prefix, code);
}

// Writes all of `data`, retrying short writes and interruptions.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// close(2) must not be retried on Linux: the descriptor is gone either way.
Status closeFd(int fd, const std::string& path) {
  // EINTR counts as success because the descriptor is released either way.
  if (::close(fd) != 0 && errno != EINTR) {
    return systemError("close", path, errno);
  }
  return {};
}

// Flushes the directory entry so that a completed rename survives a crash.
Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open", dir, errno);
  }
  Status result;
  // Some file systems cannot sync a directory (EINVAL); the rename itself has
  // still happened, so that is not a failure of the write.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    result = systemError("sync", dir, errno);
  }
  ::close(fd);
  return result;
}

struct TempFile {
  int fd;
  std::string path;
};

Result<TempFile> createTemp(const std::string& dir) {
  // An EEXIST collision tries another random name, up to 10000 times. Any other error stops at
  // once. The error names the pattern with "*", because the failed name is of no use to the
  // reader.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name =
        ".zarn-connect-" + std::to_string(static_cast<std::uint32_t>(randomU64() & 0xffffffffu));
    std::string path = joinPath(dir, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return TempFile{fd, std::move(path)};
    }
    if (errno != EEXIST) {
      return systemError("open", joinPath(dir, ".zarn-connect-*"), errno);
    }
  }
  return systemError("open", joinPath(dir, ".zarn-connect-*"), EEXIST);
}

}  // namespace

// Reads in 64 KiB chunks, each capped at what the limit still allows, so nothing past the limit is
// requested. For a limit of 102403, the reads ask for 65536 and then 36867 bytes. A limit of 0
// opens and closes the file and returns an empty string.
Result<std::string> readFilePrefix(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < limit) {
    std::size_t want = std::min(buf.size(), limit - out.size());
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved first because close may overwrite it.
      int code = errno;
      ::close(fd);
      return systemError("read", path, code);
    }
    if (n == 0) {
      break;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFileAtomically(const std::string& path, std::string_view data) {
  const std::string dir = directoryOf(path);
  // The temporary file goes in the target's own directory, so the rename stays within one file
  // system.
  ZARN_ASSIGN(TempFile temp, createTemp(dir));

  // The first failure among permission, write, flush and close wins; the
  // descriptor is closed regardless.
  std::optional<Error> failure;
  // open's 0600 has already been reduced by the umask. fchmod sets exactly 0600 whatever mode the
  // replaced file had.
  if (::fchmod(temp.fd, 0600) != 0) {
    failure = systemError("chmod", temp.path, errno);
  }
  if (!failure) {
    if (Status s = writeAll(temp.fd, data, temp.path); !s.ok()) {
      failure = s.error();
    }
  }
  if (!failure && ::fsync(temp.fd) != 0) {
    failure = systemError("sync", temp.path, errno);
  }
  // Close runs even after an earlier failure. Its own error is kept only when nothing failed
  // before it.
  if (Status s = closeFd(temp.fd, temp.path); !s.ok() && !failure) {
    failure = s.error();
  }
  if (!failure && ::rename(temp.path.c_str(), path.c_str()) != 0) {
    failure = Error::fromErrno("rename " + temp.path + " " + path + ": ", errno);
  }
  if (failure) {
    ::unlink(temp.path.c_str());
    return *failure;
  }
  return syncDirectory(dir);
}

Status createFileExclusively(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  Status written = writeAll(fd, data, path);
  Status closed = closeFd(fd, path);
  // When both fail, the result is built from the write error, with its text replaced by the two
  // messages joined by a line break.
  if (!written.ok() && !closed.ok()) {
    return Error::replaceText(written.error().message() + "\n" + closed.error().message(), written.error());
  }
  if (!written.ok()) {
    return written;
  }
  return closed;
}

Result<PathState> lstatPath(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as existing. Only ENOENT means
  // missing; ENOTDIR and others are errors.
  if (::lstat(path.c_str(), &st) == 0) {
    return PathState::kExists;
  }
  if (errno == ENOENT) {
    return PathState::kMissing;
  }
  return systemError("lstat", path, errno);
}

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return systemError("stat", path, errno);
  }
  // Whole seconds times 1e9 plus the nanoseconds: 2 s and 5 ns give 2000000005.
  const auto nanoseconds = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Recurses towards the root until it finds a path that exists. For "a/b/c" with only "a" present,
// it creates "a/b" and then "a/b/c". The recursion stops at "/" or "." because both exist, and the
// parent != clean check keeps it from calling itself on the same path.
Status makeDirectories(const std::string& path) {
  const std::string clean = cleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    // An existing non-directory, or a non-directory part anywhere in the path, is reported as
    // ENOTDIR.
    return systemError("mkdir", clean, ENOTDIR);
  }
  // Create parents first, from the outermost missing one inwards.
  std::string parent = directoryOf(clean);
  if (parent != clean) {
    ZARN_TRY(makeDirectories(parent));
  }
  if (::mkdir(clean.c_str(), 0700) != 0) {
    int code = errno;
    // Someone else may have created it in the meantime.
    if (code == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return systemError("mkdir", clean, code);
  }
  return {};
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) {
    return cleanPath(path);
  }
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE while the buffer is too small. The buffer doubles from 4096 until the
  // working directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Error::fromErrno("getwd: ", errno);
    }
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Splits on '/' and drops empty and "." parts. A ".." removes the previous real part. When there
// is nothing to remove, it is kept in a relative path and dropped at the root. For example,
// "a/b/../../../c" removes a and b and keeps one "..", giving "../c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // Checking for ".." keeps leading runs intact, so "../.." is not reduced to nothing.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    // With no directory, the name is cleaned on its own. An empty name stays empty rather than
    // becoming ".".
    return name.empty() ? std::string() : cleanPath(name);
  }
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that "/config.json" gives "/", not an empty string. A path with no slash
  // at all gives ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace zarn::platform
