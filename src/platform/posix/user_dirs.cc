/*
 * Chooses the user configuration directory. XDG_CONFIG_HOME is used as given (cleaned), then HOME
 * plus ".config", then the password database's home for the real user plus ".config". Only
 * absolute values count. userConfigDir reads the environment and looks up the account only when
 * neither variable is usable. userConfigDirFrom decides from the given sources alone.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace zarn::platform {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// An unset or relative value is skipped; HOME="home/u", for example, falls through.
bool usable(const std::optional<std::string>& dir) { return dir && isAbsolutePath(*dir); }

// The home directory recorded for the real user, when the environment gives none.
std::optional<std::string> accountHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no suggestion, and 16384 bytes is used instead.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // found stays null when the uid has no entry, which is treated as no account home.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::string> userConfigDirFrom(const UserDirSources& sources) {
  if (usable(sources.xdgConfigHome)) {
    return cleanPath(*sources.xdgConfigHome);
  }
  if (usable(sources.home)) {
    // HOME "/home/u/" gives "/home/u/.config", because joinPath cleans the result.
    return joinPath(*sources.home, ".config");
  }
  if (usable(sources.accountHome)) {
    return joinPath(*sources.accountHome, ".config");
  }
  return Error("user configuration directory not found: set HOME or XDG_CONFIG_HOME to an absolute path");
}

Result<std::string> userConfigDir() {
  UserDirSources sources{environment("XDG_CONFIG_HOME"), environment("HOME"), std::nullopt};
  if (!usable(sources.xdgConfigHome) && !usable(sources.home)) {
    sources.accountHome = accountHome();
  }
  return userConfigDirFrom(sources);
}

}  // namespace zarn::platform
