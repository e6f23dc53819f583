// Durable relay state in SQLite (WAL): devices and their token digests,
// provider registrations with their services and pairing authorities, caller
// enrollments, operator-imported allow lists and revocations.
//
// The database is the source of truth: every query reads it, so operator
// commands run by another process take effect at once on a running relay.
// Writes are committed (synchronous=FULL) before the caller answers a device.
// One Store is owned by the relay server and shared by its I/O threads; all
// members are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zarn::relay_server {

// What the tunnel endpoint learns from a bearer token's digest.
struct DeviceAuth {
  std::string deviceId;
  bool revoked = false;
};

class Store {
 public:
  // Opens (creating when missing) `<dataDir>/relay.db`; the directory is
  // created 0700. Migrates older schema versions; refuses newer ones.
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);
  virtual ~Store() = default;

  // The device whose token has this SHA-256 (64 lowercase hex digits), if any.
  virtual Result<std::optional<DeviceAuth>> authenticate(std::string_view tokenSha256) = 0;
  // A provider may hold accept sockets for a service it registered, unexpired.
  virtual Result<bool> mayAccept(std::string_view deviceId, std::string_view service, WallTime now) = 0;
  // A caller may dial (target, service) when it enrolled for it, or an
  // imported allow list of the caller grants it; the target must serve it.
  virtual Result<bool> mayDial(std::string_view callerId, std::string_view target, std::string_view service,
                               WallTime now) = 0;

 protected:
  Store() = default;
};

}  // namespace zarn::relay_server
