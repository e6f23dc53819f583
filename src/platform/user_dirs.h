// Per-user directories the operating system designates for applications.
//
// Stateless free functions; thread-safe as the environment and the password
// database are (nothing here changes either).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zarn::platform {

// The user's configuration directory: $XDG_CONFIG_HOME when it is set and
// absolute, otherwise ".config" in the home directory ($HOME when it is set
// and absolute, else the account's entry in the password database). Fails
// when none of these gives an absolute path, so a profile is never placed
// relative to the working directory.
Result<std::string> userConfigDir();

// The sources `userConfigDir` chooses between; absent means unset.
struct UserDirSources {
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> home;
  std::optional<std::string> accountHome;  // from the password database
};

// The choice itself, on given sources (what `userConfigDir` applies to the real ones).
Result<std::string> userConfigDirFrom(const UserDirSources& sources);

}  // namespace zarn::platform
