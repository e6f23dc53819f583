// Sharing a service for invitations: the service's pairing authority, its
// connection key file and the registration document. Works on the
// configuration it is given; not synchronised with other writers of the profile.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "profile/config.h"

namespace zarn::pairing {

// Prepares `service` (default "ssh") forwarding to the loopback `target`
// (default "127.0.0.1:22"), creates its pairing authority if it has none,
// saves the configuration, writes "connection-key-<service>.txt" (keeping a
// previous grant while the key is otherwise unchanged) and registration.json
// in the profile directory, and prints their paths on `out`.
Status share(profile::Config& config, std::string_view service, std::string_view target, std::ostream& out,
             WallTime now);
Status share(profile::Config& config, std::string_view service, std::string_view target, std::ostream& out);

}  // namespace zarn::pairing
