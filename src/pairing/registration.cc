#include "pairing/registration.h"

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "profile/private_files.h"

namespace zarn::pairing {

namespace {

// Copies the names in their given order; an empty vector still gives [] rather than dropping the
// key.
json::Value stringList(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& item : items) {
    out.push_back(item);
  }
  return out;
}

// Reads each named field through the ObjectReader and returns what finish() reports once all
// fields have been requested; used only through the lambdas in the Registration decoder.
Status fromJson(const json::Value& value, RegistrationAllow& allow) {
  json::ObjectReader r(value);
  r.field("device", allow.device);
  r.field("service", allow.service);
  return r.finish();
}

Status fromJson(const json::Value& value, RegistrationPairing& pairing) {
  json::ObjectReader r(value);
  r.field("caCertificate", pairing.caCertificate);
  r.field("certificate", pairing.certificate);
  r.field("service", pairing.service);
  return r.finish();
}

}  // namespace

// Keys are assigned in the file form's order (allow, expiresAt, id, pairing, services,
// tokenSha256). An empty allow list still appears as [], while pairing is left out entirely when
// the optional is empty.
json::Value toDocumentJson(const Registration& registration) {
  json::Value allow = json::Value::array();
  for (const RegistrationAllow& entry : registration.allow) {
    json::Value item = json::Value::object();
    item["device"] = entry.device;
    item["service"] = entry.service;
    allow.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["allow"] = std::move(allow);
  out["expiresAt"] = registration.expiresAt;
  out["id"] = registration.id;
  if (registration.pairing) {
    json::Value pairing = json::Value::array();
    for (const RegistrationPairing& entry : *registration.pairing) {
      json::Value item = json::Value::object();
      item["caCertificate"] = entry.caCertificate;
      item["certificate"] = entry.certificate;
      item["service"] = entry.service;
      pairing.push_back(std::move(item));
    }
    out["pairing"] = std::move(pairing);
  }
  out["services"] = stringList(registration.services);
  out["tokenSha256"] = registration.tokenSha256;
  return out;
}

// Unlike the file form, pairing is always present, written as null when absent, and pairing
// entries put service first.
json::Value toRecordJson(const Registration& registration) {
  json::Value out = json::Value::object();
  out["id"] = registration.id;
  out["tokenSha256"] = registration.tokenSha256;
  out["expiresAt"] = registration.expiresAt;
  out["services"] = stringList(registration.services);
  json::Value allow = json::Value::array();
  for (const RegistrationAllow& entry : registration.allow) {
    json::Value item = json::Value::object();
    item["device"] = entry.device;
    item["service"] = entry.service;
    allow.push_back(std::move(item));
  }
  out["allow"] = std::move(allow);
  if (registration.pairing) {
    json::Value pairing = json::Value::array();
    for (const RegistrationPairing& entry : *registration.pairing) {
      json::Value item = json::Value::object();
      item["service"] = entry.service;
      item["caCertificate"] = entry.caCertificate;
      item["certificate"] = entry.certificate;
      pairing.push_back(std::move(item));
    }
    out["pairing"] = std::move(pairing);
  } else {
    out["pairing"] = nullptr;
  }
  return out;
}

Status fromJson(const json::Value& value, Registration& registration) {
  json::ObjectReader r(value);
  r.recordList("allow", registration.allow,
               [](const json::Value& v, RegistrationAllow& a) { return fromJson(v, a); });
  r.field("expiresAt", registration.expiresAt);
  r.field("id", registration.id);
  if (r.has("pairing")) {
    registration.pairing.emplace();
    r.recordList("pairing", *registration.pairing,
                 [](const json::Value& v, RegistrationPairing& p) { return fromJson(v, p); });
  }
  r.field("services", registration.services);
  r.field("tokenSha256", registration.tokenSha256);
  return r.finish();
}

// Hashes the token's bytes exactly as given, with no trimming, so any change to its text changes
// the digest.
std::string tokenSha256(std::string_view token) { return hexEncode(crypto::sha256(token)); }

Result<Registration> buildRegistration(const profile::Config& config) {
  Registration out;
  out.id = config.id;
  out.expiresAt = config.expiresAt;
  out.tokenSha256 = tokenSha256(config.token);
  std::optional<std::string> certificate;
  for (const auto& [name, service] : config.services) {  // std::map: ascending byte order
    out.services.push_back(name);
    // A service without an authority is still listed in services, but it gets no pairing entry.
    if (service.pairingCa.empty()) {
      continue;
    }
    // The certificate file is read at most once, when the first service with an authority is met;
    // a profile with no authorities never reads it, and a read failure is returned at once.
    if (!certificate) {
      ZARN_ASSIGN(certificate, platform::readFilePrefix(profile::localPath(config, config.certificateFile),
                                                        profile::kMaxProfileFileBytes));
    }
    // pairing is made engaged only here, so it stays nullopt rather than an empty list when no
    // service has an authority.
    if (!out.pairing) {
      out.pairing.emplace();
    }
    out.pairing->push_back(RegistrationPairing{name, service.pairingCa, *certificate});
  }
  // Allow entries follow the iteration order of config.peers, then each peer's services in their
  // stored order; e.g. peer-b with {web, ssh} yields (peer-b, web) then (peer-b, ssh). The names
  // are not checked against config.services.
  for (const auto& [peerName, peer] : config.peers) {
    for (const std::string& service : peer.services) {
      out.allow.push_back(RegistrationAllow{peerName, service});
    }
  }
  return out;
}

// If the certificate cannot be read, this fails before writing anything to outputPath.
Status exportRegistration(const profile::Config& config, const std::string& outputPath) {
  ZARN_ASSIGN(Registration registration, buildRegistration(config));
  return profile::privateJSON(outputPath, toDocumentJson(registration));
}

}  // namespace zarn::pairing
