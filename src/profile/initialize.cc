#include "profile/initialize.h"

#include <chrono>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "profile/config.h"
#include "profile/private_files.h"
#include "profile/relay_url.h"

namespace zarn::profile {

namespace {

constexpr std::chrono::hours kEnrollmentLifetime{24 * 90};

}  // namespace

Status initialize(std::string_view id, const std::string& dir, std::string_view relay, std::ostream& out,
                  WallTime now) {
  std::string deviceId(id);
  if (deviceId.empty()) {
    deviceId = "dev-" + hexEncode(randomBytes(16));
  }
  if (!isDeviceName(deviceId)) {
    return Error("device name must use lowercase letters, digits and hyphens");
  }
  ZARN_TRY(relayURL(relay));
  ZARN_TRY(platform::makeDirectories(dir));

  const std::string configPath = platform::joinPath(dir, "config.json");
  const std::string certPath = platform::joinPath(dir, "identity.crt");
  const std::string keyPath = platform::joinPath(dir, "identity.key");
  const std::string identityPath = platform::joinPath(dir, "identity.json");
  for (const std::string* p : {&configPath, &certPath, &keyPath, &identityPath}) {
    Result<platform::PathState> state = platform::lstatPath(*p);
    if (!state.ok() || *state != platform::PathState::kMissing) {
      return Error("device identity already exists or cannot be checked; use a new directory");
    }
  }

  ZARN_ASSIGN(crypto::IdentityMaterial identity, crypto::createIdentity(deviceId, now));
  ZARN_ASSIGN(std::string keyPem, identity.key.toPkcs8Pem());
  const std::string certPem = identity.certificate.pem();
  ZARN_TRY(platform::createFileExclusively(certPath, certPem));
  ZARN_TRY(platform::createFileExclusively(keyPath, keyPem));

  Config config;
  config.id = deviceId;
  config.relay = std::string(relay);
  config.token = hexEncode(randomBytes(32));
  config.expiresAt = formatRfc3339(now + kEnrollmentLifetime);
  config.certificateFile = "identity.crt";
  config.keyFile = "identity.key";
  ZARN_TRY(relayURL(config));
  ZARN_TRY(privateJSON(configPath, config));
  ZARN_TRY(privateJSON(identityPath, Identity{deviceId, certPem}));

  out << "created=" << configPath << "\ndevice=" << deviceId << "\npublicIdentity=" << identityPath << "\n";
  return {};
}

Status initialize(std::string_view id, const std::string& dir, std::string_view relay, std::ostream& out) {
  return initialize(id, dir, relay, out, WallClock::now());
}

}  // namespace zarn::profile
