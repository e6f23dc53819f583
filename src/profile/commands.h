// The profile commands that work on a loaded configuration: check, trust and
// expose. Each owns the configuration it is given for the call; not thread-safe
// with other writers of the same profile.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "profile/config.h"

namespace zarn::profile {

// Checks that the identity certificate and key files form a pair, then prints
// "configuration OK device=… services=… trustedPeers=…".
Status check(const Config& config, std::ostream& out);

// Trusts the device whose public identity record is the file `identityPath`
// and, when `service` is not empty, allows dialing that service of it; saves
// the configuration. A known peer's certificate is never replaced silently.
Status trust(Config& config, std::string_view identityPath, std::string_view service);

// Provides `service`, forwarding to the loopback `target`, to the trusted
// peers named in the comma-separated `allow` (no trimming); replaces any
// previous record of that service completely and saves the configuration.
Status expose(Config& config, std::string_view target, std::string_view service, std::string_view allow);

}  // namespace zarn::profile
