// The device profile's records: the private configuration (config.json), its
// trusted peers and provided services, and the public identity record.
//
// Records are plain values; a loaded Config is owned by the command that loaded
// it and is not synchronised (its `recovery` member carries its own lock).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace zarn::pairing {
class EnrollmentRecovery;
}  // namespace zarn::pairing

namespace zarn::relay {
class TlsConfigCache;
}  // namespace zarn::relay

namespace zarn::embedded_ssh {
class EmbeddedSSH;
}  // namespace zarn::embedded_ssh

namespace zarn::profile {

// Device IDs, peer names and service names: 1 to 48 characters of lowercase
// ASCII letters, digits and hyphens, not starting with a hyphen.
bool isDeviceName(std::string_view name);

// A trusted peer device, stored in Config::peers. Plain value.
struct Peer {
  std::string certificate;            // the peer's identity certificate, PEM
  std::vector<std::string> services;  // services of the peer this device may dial
  // Service name to the certificate file (relative to the profile directory)
  // presented when dialing that service; omitted from JSON when empty.
  std::map<std::string, std::string> clientCertificates;
};

// A service this device provides, stored in Config::services. Plain value.
struct Service {
  std::string target;              // normalised loopback "host:port"
  std::vector<std::string> allow;  // peers allowed without an invitation
  std::string pairingCa;           // PEM of the pairing authority; omitted when empty
  std::string pairingSeed;         // unpadded URL-safe base64 seed; omitted when empty
};

// The device configuration, config.json. Owned by the command that loaded it;
// copies share `recovery`, `tlsCache` and `embedded`. Not synchronised.
struct Config {
  std::string id;
  std::string relay;
  std::string token;
  std::string expiresAt;
  std::string certificateFile;
  std::string keyFile;
  std::map<std::string, Peer> peers;
  std::map<std::string, Service> services;

  // In memory only, never written.
  std::string path;  // absolute path of config.json
  // Serialises re-registration after a relay refusal; absent unless quick start installs it.
  std::shared_ptr<pairing::EnrollmentRecovery> recovery;
  // TLS contexts of earlier sessions; absent unless serve or forward installs it.
  std::shared_ptr<relay::TlsConfigCache> tlsCache;
  // The embedded SSH server's state; absent unless loaded.
  std::shared_ptr<embedded_ssh::EmbeddedSSH> embedded;
  std::string sshAccount;  // local account authorized for embedded SSH, or empty
};

// The public identity record, identity.json, handed to other devices. Plain value.
struct Identity {
  std::string id;
  std::string certificate;
};

// JSON forms: keys in declaration order, maps in ascending byte order.
json::Value toJson(const Peer& peer);
json::Value toJson(const Service& service);
json::Value toJson(const Config& config);
json::Value toJson(const Identity& identity);
// Strict decoding: unknown keys and wrong types are errors; missing keys and
// nulls leave the zero value.
Status fromJson(const json::Value& value, Peer& peer);
Status fromJson(const json::Value& value, Service& service);
Status fromJson(const json::Value& value, Config& config);
Status fromJson(const json::Value& value, Identity& identity);

// Reads config.json at `path`, fills in its absolute path and validates it
// (`validateConfig`); the first error found is returned.
Result<Config> load(std::string_view path, WallTime now);
// The same at the current time.
Result<Config> load(std::string_view path);
// The checks of `load` on a decoded configuration: identity, token,
// enrollment time, relay, peers and services. Peers and services are checked
// in key order.
Status validateConfig(Config& config, WallTime now);

// `name` unchanged when absolute, otherwise joined to the directory of config.json.
std::string localPath(const Config& config, std::string_view name);

// The certificate, if `pem` is exactly one certificate (white space may follow)
// valid for the host name `name`.
Result<crypto::Certificate> peerCert(std::string_view name, std::string_view pem);

}  // namespace zarn::profile
