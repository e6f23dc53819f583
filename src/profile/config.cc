/*
 * Defines the JSON form of the profile records and the checks that make a decoded config.json
 * usable. toJson writes keys in a fixed order and leaves out empty optional fields. fromJson reads
 * each record through json::ObjectReader, whose finish call gives the result. load makes the path
 * absolute, decodes the file with readJSON and records the path. It then runs validateConfig,
 * which checks the identity, token, expiry and relay, then every peer, then every service, and
 * returns the first error. isDeviceName and peerCert are also used by the commands that add peers
 * and services.
 */
#include "profile/config.h"

#include "base/encoding.h"
#include "platform/files.h"
#include "profile/loopback.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"
#include "profile/relay_url.h"

namespace zarn::profile {

bool isDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 48) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only ASCII lowercase letters, digits and hyphens pass, with a hyphen allowed anywhere except
    // position 0. "a-" passes, while "-a", "A" and any non-ASCII byte fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) {
      return false;
    }
  }
  return true;
}

namespace {

json::Value stringList(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const std::string& s : list) {
    out.push_back(s);
  }
  return out;
}

// std::map iterates in ascending byte order, which is the order maps are written in.
template <class T>
json::Value recordMap(const std::map<std::string, T>& map) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : map) {
    // Plain string maps such as clientCertificates are written directly. Record maps go through
    // the matching toJson overload.
    if constexpr (std::is_same_v<T, std::string>) {
      out[key] = value;
    } else {
      out[key] = toJson(value);
    }
  }
  return out;
}

}  // namespace

json::Value toJson(const Peer& peer) {
  json::Value out = json::Value::object();
  out["certificate"] = peer.certificate;
  out["services"] = stringList(peer.services);
  // An empty map is left out. Decoding a missing key leaves the map empty, so writing and
  // re-reading gives the same bytes.
  if (!peer.clientCertificates.empty()) {
    out["clientCertificates"] = recordMap(peer.clientCertificates);
  }
  return out;
}

json::Value toJson(const Service& service) {
  json::Value out = json::Value::object();
  out["target"] = service.target;
  out["allow"] = stringList(service.allow);
  // The pairing fields are left out when empty, by the same rule as clientCertificates.
  if (!service.pairingCa.empty()) {
    out["pairingCa"] = service.pairingCa;
  }
  if (!service.pairingSeed.empty()) {
    out["pairingSeed"] = service.pairingSeed;
  }
  return out;
}

json::Value toJson(const Config& config) {
  json::Value out = json::Value::object();
  out["id"] = config.id;
  out["relay"] = config.relay;
  out["token"] = config.token;
  out["expiresAt"] = config.expiresAt;
  out["certificateFile"] = config.certificateFile;
  out["keyFile"] = config.keyFile;
  out["peers"] = recordMap(config.peers);
  out["services"] = recordMap(config.services);
  return out;
}

json::Value toJson(const Identity& identity) {
  json::Value out = json::Value::object();
  out["id"] = identity.id;
  out["certificate"] = identity.certificate;
  return out;
}

Status fromJson(const json::Value& value, Peer& peer) {
  // The results of the field calls are not checked here; the status for the whole object comes
  // from finish.
  json::ObjectReader r(value);
  r.field("certificate", peer.certificate);
  r.field("services", peer.services);
  r.field("clientCertificates", peer.clientCertificates);
  return r.finish();
}

Status fromJson(const json::Value& value, Service& service) {
  json::ObjectReader r(value);
  r.field("target", service.target);
  r.field("allow", service.allow);
  r.field("pairingCa", service.pairingCa);
  r.field("pairingSeed", service.pairingSeed);
  return r.finish();
}

Status fromJson(const json::Value& value, Config& config) {
  json::ObjectReader r(value);
  r.field("id", config.id);
  r.field("relay", config.relay);
  r.field("token", config.token);
  r.field("expiresAt", config.expiresAt);
  r.field("certificateFile", config.certificateFile);
  r.field("keyFile", config.keyFile);
  // Each map value is decoded with the record's own fromJson through the lambda.
  r.recordMap("peers", config.peers, [](const json::Value& v, Peer& p) { return fromJson(v, p); });
  r.recordMap("services", config.services, [](const json::Value& v, Service& s) { return fromJson(v, s); });
  return r.finish();
}

Status fromJson(const json::Value& value, Identity& identity) {
  json::ObjectReader r(value);
  r.field("id", identity.id);
  r.field("certificate", identity.certificate);
  return r.finish();
}

Result<Config> load(std::string_view path, WallTime now) {
  // The path is made absolute first, so the stored path, and names resolved later by localPath, do
  // not depend on the working directory.
  ZARN_ASSIGN(std::string absolute, platform::absolutePath(path));
  Config config;
  ZARN_TRY(readJSON(absolute, config));
  // path is set before validateConfig, so the checks receive a complete in-memory record.
  config.path = std::move(absolute);
  ZARN_TRY(validateConfig(config, now));
  return config;
}

Result<Config> load(std::string_view path) { return load(path, WallClock::now()); }

Status validateConfig(Config& config, WallTime now) {
  // The length is tested first, under a combined message. A 64-character token that is not hex
  // gets its own message: 63 'a' characters plus 'g' fails only the hex check.
  if (!isDeviceName(config.id) || config.token.size() != 64) {
    return Error("invalid device identity or token");
  }
  if (!hexDecode(config.token)) {
    return Error("invalid device token");
  }
  std::optional<WallTime> expires = parseRfc3339(config.expiresAt);
  // The expiry must be strictly later than now. A time equal to now, or text that cannot be
  // parsed, is reported as expired.
  if (!expires || !(*expires > now)) {
    return Error("device enrollment expired");
  }
  ZARN_TRY(relayURL(config));

  // Peers are validated before services, so each service's allow list is compared against peer
  // names that have already passed.
  for (const auto& [name, peer] : config.peers) {
    if (!isDeviceName(name)) {
      return Error("invalid peer name");
    }
    ZARN_TRY(peerCert(name, peer.certificate));
    for (const std::string& service : peer.services) {
      if (!isDeviceName(service)) {
        return Error("invalid service name");
      }
    }
  }

  for (const auto& [name, service] : config.services) {
    // A service needs a valid name and either a non-empty allow list or a pairing authority; a
    // pairing authority alone is enough.
    if (!isDeviceName(name) || (service.allow.empty() && service.pairingCa.empty())) {
      return Error("service needs a name and explicit peers");
    }
    if (!service.pairingCa.empty()) {
      ZARN_TRY(pairingAuthority(service.pairingCa, service.pairingSeed, now));
    }
    // Only whether the target is a valid loopback address matters here. The normalised form is
    // discarded, and the stored target is left unchanged.
    ZARN_TRY(loopback(service.target));
    for (const std::string& peer : service.allow) {
      if (config.peers.find(peer) == config.peers.end()) {
        return Error("service authorizes an untrusted peer");
      }
    }
  }
  return {};
}

// For example, a config.path of "/profiles/a/config.json" and the name "identity.crt" give
// "/profiles/a/identity.crt".
std::string localPath(const Config& config, std::string_view name) {
  if (platform::isAbsolutePath(name)) {
    return std::string(name);
  }
  return platform::joinPath(platform::directoryOf(config.path), name);
}

Result<crypto::Certificate> peerCert(std::string_view name, std::string_view pem) {
  std::optional<crypto::PemSplit> split = crypto::decodeFirstPem(pem);
  // Only the first PEM block is decoded, and whatever follows it must be white space. Two
  // certificates in a row are therefore refused.
  if (!split || split->block.type != "CERTIFICATE" || !crypto::onlyWhiteSpace(split->rest)) {
    return Error("invalid peer certificate");
  }
  Result<crypto::Certificate> cert = crypto::Certificate::fromDer(split->block.der);
  // A certificate that cannot be parsed and one that is not valid for the host name share one
  // message.
  if (!cert.ok() || !cert->matchesHost(name)) {
    return Error("peer certificate does not match device");
  }
  return cert;
}

}  // namespace zarn::profile
