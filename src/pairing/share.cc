/*
 * Implements share. It checks the service name and loopback target, gives the service a pairing
 * authority the first time, saves the configuration, then writes the connection key file and
 * registration.json. The configuration is saved first, so the key carries the seed of an authority
 * already on disk, and the registration is built from that same configuration. The overload
 * without a time passes the current wall-clock time.
 */
#include "pairing/share.h"

#include <string>

#include "pairing/connection_key.h"
#include "pairing/registration.h"
#include "platform/files.h"
#include "profile/loopback.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"

namespace zarn::pairing {

namespace {

// The grant of the key already in `path`, when that key names the same
// relay, provider, service, certificate and authority as `key`.
std::string keptGrant(const std::string& path, const ConnectionKey& key) {
  // A missing, unreadable or unparsable old key is not an error; it only means no grant is kept.
  Result<std::string> text = platform::readFilePrefix(path, kConnectionKeyReadLimit);
  if (!text.ok()) {
    return {};
  }
  Result<ConnectionKey> old = parseConnectionKey(*text);
  // A difference in any one of the five fields drops the grant; e.g. a new device certificate
  // changes the fingerprint.
  if (!old.ok() || old->provider != key.provider || old->service != key.service ||
      old->fingerprint != key.fingerprint || old->seed != key.seed || old->relay != key.relay) {
    return {};
  }
  return old->grant;
}

}  // namespace

Status share(profile::Config& config, std::string_view serviceName, std::string_view target,
             std::ostream& out, WallTime now) {
  const std::string name = serviceName.empty() ? std::string("ssh") : std::string(serviceName);
  if (!profile::isDeviceName(name)) {
    return Error("invalid service name");
  }
  ZARN_ASSIGN(std::string normalised, profile::loopback(target.empty() ? "127.0.0.1:22" : target));

  auto existing = config.services.find(name);
  // A service with an empty stored target can be given one here. Every refusal up to this point
  // returns before anything is written.
  if (existing != config.services.end() && !existing->second.target.empty() &&
      existing->second.target != normalised) {
    return Error("service already targets a different address");
  }
  profile::Service& service = config.services[name];
  service.target = normalised;
  // An authority is created only once, so later shares reuse its seed. It is valid from `now`
  // until the device's expiresAt, and an expiresAt that does not parse is reported as expired
  // enrollment.
  if (service.pairingCa.empty()) {
    std::optional<WallTime> expiresAt = parseRfc3339(config.expiresAt);
    if (!expiresAt) {
      return Error("device enrollment expired");
    }
    ZARN_ASSIGN(profile::NewPairingAuthority authority, profile::createPairingAuthority(now, *expiresAt));
    service.pairingCa = std::move(authority.caPem);
    service.pairingSeed = std::move(authority.seed);
  }
  // Once saved, the new target and authority stay saved even if a later step fails.
  ZARN_TRY(profile::privateJSON(config.path, config));

  ZARN_ASSIGN(std::string certificatePem,
              platform::readFilePrefix(profile::localPath(config, config.certificateFile),
                                       profile::kMaxProfileFileBytes));
  ZARN_ASSIGN(crypto::Certificate certificate, profile::peerCert(config.id, certificatePem));

  ConnectionKey key;
  key.relay = config.relay;
  key.provider = config.id;
  key.service = name;
  key.fingerprint = certificate.sha256Fingerprint();
  key.seed = service.pairingSeed;
  const std::string keyPath = profile::localPath(config, connectionKeyFileName(name));
  // The old grant is read before privateText overwrites the file that holds it.
  key.grant = keptGrant(keyPath, key);
  ZARN_TRY(profile::privateText(keyPath, connectionKeyText(key) + "\n"));

  const std::string registrationPath = profile::localPath(config, "registration.json");
  ZARN_TRY(exportRegistration(config, registrationPath));
  out << "connectionKeyFile=" << keyPath << "\nregistration=" << registrationPath << "\n";
  out.flush();
  return {};
}

Status share(profile::Config& config, std::string_view service, std::string_view target, std::ostream& out) {
  return share(config, service, target, out, WallClock::now());
}

}  // namespace zarn::pairing
