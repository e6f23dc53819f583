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
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zarn::relay_server {

// What the tunnel endpoint learns from a bearer token's digest.
struct DeviceAuth {
  std::string deviceId;
  bool revoked = false;
};

// One service a provider offers; the pairing fields are empty for a service
// without an invitation authority.
struct ProviderService {
  std::string service;
  std::string caCertificate;  // the pairing authority's certificate, PEM
  std::string caKeySha256;    // hex SHA-256 of that certificate's SubjectPublicKeyInfo
};

// A verified provider registration, ready to be recorded.
struct ProviderRegistration {
  std::string deviceId;
  std::string identityKeySha256;    // hex SHA-256 of the identity certificate's SubjectPublicKeyInfo
  std::string identityCertificate;  // exactly as the device sent it (answered by lookups)
  std::string tokenSha256;
  WallTime expiresAt;
  std::int64_t version = 0;  // must exceed the last accepted one
  std::vector<ProviderService> services;
};

// A verified caller enrollment for (provider, service), ready to be recorded.
struct CallerEnrollment {
  std::string callerId;
  std::string identityKeySha256;  // the key of the caller's service certificate
  std::string tokenSha256;
  std::string providerId;
  std::string service;
  std::string serviceCertificate;
  std::string authorityKeySha256;  // the authority the certificate chains to; must still be the provider's
  WallTime expiresAt;              // the service certificate's not-after
};

// A device's `registration.json` as imported by the operator. The identity
// key is known only when the document carries pairing entries.
struct ImportedRegistration {
  std::string deviceId;
  std::string identityKeySha256;  // empty when unknown
  std::string identityCertificate;
  std::string tokenSha256;
  WallTime expiresAt;
  std::vector<ProviderService> services;
  std::vector<std::pair<std::string, std::string>> allow;  // (device, service) this device may dial
};

// What a provider lookup answers about (provider, service).
struct PairingPublic {
  std::string certificate;    // the provider's identity certificate, PEM
  std::string caCertificate;  // the service's pairing authority, PEM
  WallTime expiresAt;         // end of the provider's registration
};

// How a guarded write ended. Everything but kCreated and kUpdated wrote nothing.
enum class WriteOutcome {
  kCreated,              // a new device was recorded
  kUpdated,              // a known device was updated
  kRevoked,              // the device is revoked
  kIdentityMismatch,     // the device ID is bound to another identity key
  kStaleVersion,         // the registration version does not exceed the last accepted one
  kTokenConflict,        // the token digest belongs to another device
  kCapacity,             // a new device would exceed the device limit
  kProviderUnavailable,  // the provider is gone, expired, revoked or changed its authority
};

struct EnrollmentSummary {
  std::string providerId;
  std::string service;
  WallTime expiresAt;
};

// A device as the operator's listing shows it: no keys, tokens or grants.
struct DeviceSummary {
  std::string id;
  std::string tokenSha256;  // callers print only a short prefix
  std::optional<WallTime> expiresAt;
  bool revoked = false;
  bool identityKnown = false;
  std::int64_t lastVersion = 0;
  std::vector<std::string> services;
  std::vector<std::string> pairingServices;
  std::vector<EnrollmentSummary> enrollments;
  std::size_t allowCount = 0;
  WallTime createdAt;
  WallTime updatedAt;
};

class Store {
 public:
  // Opens (creating when missing) `<dataDir>/relay.db`; the directory is
  // created 0700. Migrates older schema versions; refuses newer ones.
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);
  // The database file inside a data directory.
  static std::string databasePath(const std::string& dataDir);
  virtual ~Store() = default;

  // The device whose token has this SHA-256 (64 lowercase hex digits), if any.
  virtual Result<std::optional<DeviceAuth>> authenticate(std::string_view tokenSha256) = 0;
  // A provider may hold accept sockets for a service it registered, unexpired.
  virtual Result<bool> mayAccept(std::string_view deviceId, std::string_view service, WallTime now) = 0;
  // A caller may dial (target, service) when it enrolled for it, or an
  // imported allow list of the caller grants it; the target must serve it.
  virtual Result<bool> mayDial(std::string_view callerId, std::string_view target, std::string_view service,
                               WallTime now) = 0;

  // Whether the device is known and revoked.
  virtual Result<bool> isRevoked(std::string_view deviceId) = 0;
  // The lookup answer for a registered, unexpired, unrevoked provider that
  // offers `service` with a pairing authority; nullopt otherwise.
  virtual Result<std::optional<PairingPublic>> lookupProvider(std::string_view providerId,
                                                              std::string_view service, WallTime now) = 0;

  // Records a provider registration: binds the ID to its key on first sight,
  // refuses replays, and replaces the provider's services and authorities.
  // Checks and write happen in one transaction.
  virtual Result<WriteOutcome> registerProvider(const ProviderRegistration& registration,
                                                std::size_t maxDevices, WallTime now) = 0;
  // Records a caller enrollment: binds the caller ID to its key on first
  // sight, sets its token digest and records the (provider, service) it may dial.
  virtual Result<WriteOutcome> enrollCaller(const CallerEnrollment& enrollment, std::size_t maxDevices,
                                            WallTime now) = 0;
  // The operator's import: records or refreshes the device, its services and
  // authorities and its allow list. Not subject to the device limit.
  virtual Result<WriteOutcome> importRegistration(const ImportedRegistration& registration, WallTime now) = 0;
  // Marks a known device revoked; false when the device is unknown.
  virtual Result<bool> revoke(std::string_view deviceId, WallTime now) = 0;

  virtual Result<std::size_t> deviceCount() = 0;
  // Every device ordered by ID.
  virtual Result<std::vector<DeviceSummary>> listDevices() = 0;

 protected:
  Store() = default;
};

}  // namespace zarn::relay_server
