#include "host/host_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "platform/files.h"
#include "profile/loopback.h"

namespace zarn::host {

namespace {

// Closes the descriptor on every exit path.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The protective descriptor (owner and group administrators, full access for
// the system and administrators, read for authenticated users) as it is
// realised on POSIX: a regular file owned by root:root with mode 0644 and no
// access list beyond the mode bits. Anything else could have been written by
// an ordinary account.
Status checkAuthorizationProtection(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return Error::fromErrno("stat host authorization: ", errno);
  }
  const bool expectedOwnerAndMode =
      S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0644;
  if (!expectedOwnerAndMode) {
    return Error(std::string(kHostAuthorizationUnprotectedText));
  }
  // An extended access list would grant someone beyond the three entries.
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) {
    return Error(std::string(kHostAuthorizationUnprotectedText));
  }
  if (errno != ENODATA && errno != ENOTSUP) {
    return Error::fromErrno("read host authorization access list: ", errno);
  }
  return okStatus();
}

Result<std::string> readPrefix(int fd, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = read(fd, data.data() + filled, limit - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::fromErrno("read host authorization: ", errno);
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

// Strict decoding: exactly one object of the seven known keys, nothing but
// white space after it.
bool decode(std::string_view text, HostAuthorization& record) {
  Result<json::Value> value = json::parse(text);
  if (!value.ok() || !value->is_object()) {
    return false;
  }
  json::ObjectReader reader(*value);
  reader.field("version", record.version);
  reader.field("profile", record.profile);
  reader.field("user", record.user);
  reader.field("address", record.address);
  reader.field("engine", record.engine);
  reader.field("sid", record.sid);
  reader.field("privilege", record.privilege);
  return reader.finish().ok();
}

bool satisfiesInvariants(const HostAuthorization& record, const std::string& profileDir) {
  if ((record.version != 1 && record.version != 2) || record.user.empty()) {
    return false;
  }
  if (record.profile != canonicalProfile(profileDir)) {
    return false;
  }
  if (record.version == 2) {
    return record.engine == kEmbeddedEngine && !record.sid.empty() &&
           (record.privilege == "standard" || record.privilege == "administrator");
  }
  return record.engine.empty() && record.sid.empty() && record.privilege.empty();
}

}  // namespace

std::string canonicalProfile(std::string_view path) {
  Result<std::string> absolute = platform::absolutePath(path);
  const std::string cleaned = absolute.ok() ? *absolute : platform::cleanPath(path);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(cleaned, ec);
  if (ec) {
    return cleaned;
  }
  return platform::cleanPath(resolved.string());
}

Result<HostAuthorization> readHostAuthorization(const std::string& profileDir) {
  const std::string path = platform::joinPath(profileDir, kHostAuthorizationFileName);
  OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) {
    return Error::fromErrno("open " + path + ": ", errno);
  }
  ZARN_TRY(checkAuthorizationProtection(file.fd()));
  ZARN_ASSIGN(const std::string text, readPrefix(file.fd(), kHostAuthorizationReadLimit));

  HostAuthorization record;
  if (!decode(text, record) || !satisfiesInvariants(record, profileDir)) {
    return Error(std::string(kHostAuthorizationInvalidText));
  }
  // The loopback check speaks for itself: its text is more useful than "invalid".
  ZARN_TRY(profile::loopback(record.address));
  return record;
}

Result<HostAuthorization> savedHostAccount(const std::string& profileDir) {
  Result<HostAuthorization> record = readHostAuthorization(profileDir);
  if (record.ok() || record.error().systemCode() != ENOENT) {
    return record;
  }
  Result<platform::PathState> grant = platform::lstatPath(platform::joinPath(profileDir, kSSHGrantFileName));
  if (grant.ok() && *grant == platform::PathState::kExists) {
    // A fresh error: callers take the not-found error to mean "no account", which this is not.
    return Error(std::string(kHostSetupRequiredText));
  }
  return record;
}

}  // namespace zarn::host
