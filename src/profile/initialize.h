// Creating a new device profile: identity certificate and key, configuration
// and public identity record in a fresh directory. Thread-safe as the file
// system is; never overwrites an existing profile.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zarn::profile {

// Creates the profile in `dir` (and its parents, 0700) for device `id` (a
// random "dev-" ID when empty) using relay base URL `relay`, then prints
// "created=", "device=" and "publicIdentity=" lines to `out`. Nothing is
// overwritten: any of the four profile files already present is an error.
Status initialize(std::string_view id, const std::string& dir, std::string_view relay, std::ostream& out,
                  WallTime now);
// The same at the current time.
Status initialize(std::string_view id, const std::string& dir, std::string_view relay, std::ostream& out);

}  // namespace zarn::profile
