// The relay operator's commands on a data directory: import a device's
// registration document, revoke a device, list the state. They open the
// database themselves, so they work while the relay runs and it sees their
// effect at once. Free functions; each call is independent.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace zarn::relay_server {

// Records the device described by a `registration.json` (read strictly):
// its token digest, expiry, services, pairing authorities and the allow list
// of (device, service) it may dial. Importing the same file again changes
// nothing. Prints "imported=ID services=N pairing=N allow=N".
Status importRegistration(const std::string& dataDir, const std::string& file, std::ostream& out,
                          WallTime now = WallTime(WallClock::now()));

// Marks a known device revoked: it stays known and is refused everywhere.
// Prints "revoked=ID".
Status revokeDevice(const std::string& dataDir, const std::string& deviceId, std::ostream& out,
                    WallTime now = WallTime(WallClock::now()));

// Prints every device as indented JSON: its state, services, enrollments and
// the number of allow entries, with only a short prefix of its token digest;
// never keys, certificates or the grants themselves.
Status listState(const std::string& dataDir, std::ostream& out);

}  // namespace zarn::relay_server
