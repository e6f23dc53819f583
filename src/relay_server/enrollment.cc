/*
 * Handles the relay's enrollment calls: a provider registering its services, a lookup of a
 * provider's invitation, and a caller enrolling under a provider's pairing authority. dispatch
 * caps the body size, parses it as a JSON object and routes it to one of the three handlers. Each
 * handler decodes fields strictly and rejects malformed names and digests with status 400. It then
 * verifies a signature, made with the certificate's key, over a fixed JSON array (the proof), and
 * writes through Store. The answer pairs a status with a compact JSON body, an outcome label and
 * the device ID. Store outcomes other than created or updated are mapped to refusals by
 * refusedWrite.
 */
#include "relay_server/enrollment.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "profile/config.h"
#include "profile/pairing_authority.h"

namespace zarn::relay_server {
namespace {

// Each proof array starts with its own tag, so a provider proof and a caller proof are never the
// same array.
constexpr std::string_view kProviderProofTag = "zarn-connect-provider-v1";
constexpr std::string_view kCallerProofTag = "zarn-connect-enroll-v1";

constexpr std::string_view kProviderProofInvalid = "TUNNEL_PROVIDER_PROOF_INVALID";
constexpr std::string_view kEnrollmentProofInvalid = "TUNNEL_ENROLLMENT_PROOF_INVALID";
constexpr std::string_view kDeviceExists = "TUNNEL_DEVICE_EXISTS";
constexpr std::string_view kCredentialConflict = "TUNNEL_CREDENTIAL_CONFLICT";
constexpr std::string_view kDeviceRevoked = "TUNNEL_DEVICE_REVOKED";
constexpr std::string_view kDeviceCapacity = "TUNNEL_DEVICE_CAPACITY";
constexpr std::string_view kInvitationUnavailable = "TUNNEL_INVITATION_UNAVAILABLE";

// --- Answers -----------------------------------------------------------------

EnrollmentAnswer refused(unsigned status, std::string_view code, std::string deviceId) {
  EnrollmentAnswer a;
  a.status = status;
  a.code = std::string(code);
  a.outcome = "refused";
  a.deviceId = std::move(deviceId);
  json::Value body = json::Value::object();
  // An empty code gives the body "{}". malformed, for example, answers status 400 with "{}".
  if (!code.empty()) {
    body["code"] = a.code;
  }
  a.body = json::writeCompact(body);
  return a;
}

EnrollmentAnswer malformed(std::string deviceId = {}) { return refused(400, "", std::move(deviceId)); }

EnrollmentAnswer storeFailed(std::string deviceId) {
  EnrollmentAnswer a = refused(500, "", std::move(deviceId));
  // Status 500 with outcome "failed" separates store errors from refusals.
  a.outcome = "failed";
  return a;
}

EnrollmentAnswer accepted(unsigned status, const json::Value& body, std::string outcome,
                          std::string deviceId) {
  EnrollmentAnswer a;
  a.status = status;
  a.body = json::writeCompact(body);
  a.outcome = std::move(outcome);
  a.deviceId = std::move(deviceId);
  return a;
}

// The answer for a guarded write that did not go through. A replayed version
// only happens to provider registrations, whose proof it invalidates.
EnrollmentAnswer refusedWrite(WriteOutcome outcome, std::string deviceId) {
  switch (outcome) {
    case WriteOutcome::kRevoked:
      return refused(403, kDeviceRevoked, std::move(deviceId));
    case WriteOutcome::kIdentityMismatch:
      return refused(409, kDeviceExists, std::move(deviceId));
    case WriteOutcome::kStaleVersion:
      return refused(403, kProviderProofInvalid, std::move(deviceId));
    case WriteOutcome::kTokenConflict:
      return refused(409, kCredentialConflict, std::move(deviceId));
    case WriteOutcome::kCapacity:
      return refused(503, kDeviceCapacity, std::move(deviceId));
    case WriteOutcome::kProviderUnavailable:
      return refused(404, kInvitationUnavailable, std::move(deviceId));
    // Success outcomes are not expected here. They and any unlisted value end as a store failure,
    // status 500.
    case WriteOutcome::kCreated:
    case WriteOutcome::kUpdated:
      break;
  }
  return storeFailed(std::move(deviceId));
}

// --- Field checks ------------------------------------------------------------

bool isTokenDigest(std::string_view s) {
  // Exactly 64 lowercase hex characters, the length of a hex SHA-256 digest. Uppercase digits are
  // rejected.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validNow(const crypto::Certificate& cert, WallTime now) {
  // The range is half-open: valid at notBefore, already invalid at notAfter.
  return cert.notBefore() <= now && now < cert.notAfter();
}

// The identity a certificate proves for `deviceId`: exactly one certificate
// block naming the ID, current, with a P-256 key (the devices' identity keys).
std::optional<crypto::Certificate> deviceCertificate(std::string_view deviceId, std::string_view pem,
                                                     WallTime now) {
  Result<crypto::Certificate> cert = profile::peerCert(deviceId, pem);
  // Every failure collapses into nullopt, so callers refuse with a single code.
  if (!cert.ok() || !validNow(*cert, now) || cert->publicKey().type() != crypto::KeyType::kP256) {
    return std::nullopt;
  }
  return std::move(cert).value();
}

bool verifyProof(const crypto::Certificate& cert, const json::Value& proof, std::string_view signature) {
  // The signer must have signed exactly the compact serialization of the same array. Undecodable
  // base64 fails like a wrong signature.
  std::optional<Bytes> sig = base64Decode(signature);
  return sig.has_value() && cert.publicKey().verify(json::writeCompact(proof), *sig);
}

// --- Provider registration -----------------------------------------------------

struct PairingEntry {
  std::string service;
  std::string caCertificate;
  std::string certificate;
};

struct AllowEntry {
  std::string device;
  std::string service;
};

struct RegistrationRecord {
  std::string id;
  std::string tokenSha256;
  std::string expiresAt;
  std::vector<std::string> services;
  std::vector<AllowEntry> allow;
  std::vector<PairingEntry> pairing;
};

struct ProviderBody {
  std::string certificate;
  RegistrationRecord registration;
  std::string signature;
  std::int64_t version = 0;
};

Status decodePairingEntry(const json::Value& v, PairingEntry& e) {
  json::ObjectReader r(v);
  r.field("service", e.service);
  r.field("caCertificate", e.caCertificate);
  r.field("certificate", e.certificate);
  return r.finish();
}

Status decodeAllowEntry(const json::Value& v, AllowEntry& e) {
  json::ObjectReader r(v);
  r.field("device", e.device);
  r.field("service", e.service);
  return r.finish();
}

Status decodeRegistration(const json::Value& v, RegistrationRecord& reg) {
  json::ObjectReader r(v);
  r.field("id", reg.id);
  r.field("tokenSha256", reg.tokenSha256);
  r.field("expiresAt", reg.expiresAt);
  r.field("services", reg.services);
  r.recordList("allow", reg.allow, decodeAllowEntry);
  r.recordList("pairing", reg.pairing, decodePairingEntry);
  return r.finish();
}

std::optional<ProviderBody> parseProviderBody(const json::Value& v) {
  ProviderBody body;
  json::ObjectReader r(v);
  r.field("certificate", body.certificate);
  r.record("registration", body.registration, decodeRegistration);
  r.field("signature", body.signature);
  r.field("version", body.version);
  // Only registration and version are required here. A missing certificate or signature stays
  // empty and is rejected by registerProvider.
  if (!r.finish().ok() || !r.has("registration") || !r.has("version")) {
    return std::nullopt;
  }
  return body;
}

// The exact eight-element array a provider signs.
json::Value providerProof(const ProviderBody& body) {
  const RegistrationRecord& reg = body.registration;
  json::Value services = json::Value::array();
  for (const std::string& s : reg.services) {
    services.push_back(s);
  }
  json::Value pairing = json::Value::array();
  for (const PairingEntry& e : reg.pairing) {
    pairing.push_back(json::Value::array({e.service, e.caCertificate, e.certificate}));
  }
  json::Value proof = json::Value::array();
  proof.push_back(kProviderProofTag);
  // The version is signed, so the store can refuse an earlier, replayed body with kStaleVersion.
  proof.push_back(body.version);
  proof.push_back(reg.id);
  proof.push_back(reg.tokenSha256);
  proof.push_back(reg.expiresAt);
  proof.push_back(body.certificate);
  proof.push_back(std::move(services));
  proof.push_back(std::move(pairing));
  return proof;
}

EnrollmentAnswer registerProvider(Store& store, const json::Value& value, WallTime now,
                                  const EnrollmentLimits& limits) {
  std::optional<ProviderBody> parsed = parseProviderBody(value);
  if (!parsed) {
    return malformed();
  }
  const ProviderBody& body = *parsed;
  const RegistrationRecord& reg = body.registration;
  std::optional<WallTime> expiresAt = parseRfc3339(reg.expiresAt);
  if (!profile::isDeviceName(reg.id) || !isTokenDigest(reg.tokenSha256) || !expiresAt ||
      body.certificate.empty() || body.signature.empty()) {
    return malformed();
  }
  // Services are names, each once; every pairing entry is for one of them, once.
  std::set<std::string, std::less<>> services;
  // For example, services ["ssh","ssh"] is malformed, as is a pairing entry for "web" when "web"
  // is not listed or is paired twice.
  for (const std::string& s : reg.services) {
    if (!profile::isDeviceName(s) || !services.insert(s).second) {
      return malformed(reg.id);
    }
  }
  std::set<std::string, std::less<>> paired;
  for (const PairingEntry& e : reg.pairing) {
    if (!services.contains(e.service) || !paired.insert(e.service).second) {
      return malformed(reg.id);
    }
  }

  std::optional<crypto::Certificate> cert = deviceCertificate(reg.id, body.certificate, now);
  // The provider's certificate must be self-signed, current and P-256, and must have signed this
  // exact proof. An expiry not after now is refused with the same code.
  if (!cert || !cert->selfSigned() || !verifyProof(*cert, providerProof(body), body.signature) ||
      *expiresAt <= now) {
    return refused(403, kProviderProofInvalid, reg.id);
  }

  ProviderRegistration record;
  record.deviceId = reg.id;
  record.identityKeySha256 = cert->publicKeySha256();
  record.identityCertificate = body.certificate;
  record.tokenSha256 = reg.tokenSha256;
  record.expiresAt = *expiresAt;
  record.version = body.version;
  // Services are recorded in the order sent. An unpaired service keeps empty authority fields.
  for (const std::string& s : reg.services) {
    ProviderService service{s, "", ""};
    auto entry = std::find_if(reg.pairing.begin(), reg.pairing.end(),
                              [&](const PairingEntry& e) { return e.service == s; });
    if (entry != reg.pairing.end()) {
      // The entry vouches for the authority with the device's own certificate.
      // Authorities are Ed25519 keys from a seed; a device's identity
      // certificate (also a self-signed CA) is not one.
      Result<crypto::Certificate> ca = profile::parseCA(entry->caCertificate, now);
      // The authority must parse as current at now, and the entry must repeat the exact
      // certificate text that signed the proof.
      if (!ca.ok() || ca->publicKey().type() != crypto::KeyType::kEd25519 ||
          entry->certificate != body.certificate) {
        return refused(403, kProviderProofInvalid, reg.id);
      }
      service.caCertificate = entry->caCertificate;
      service.caKeySha256 = ca->publicKeySha256();
    }
    record.services.push_back(std::move(service));
  }
  // `allow` is the device's own trust list; devices send it empty and the
  // relay takes grants only from the operator's import.

  Result<WriteOutcome> outcome = store.registerProvider(record, limits.maxDevices, now);
  if (!outcome.ok()) {
    return storeFailed(reg.id);
  }
  if (*outcome != WriteOutcome::kCreated && *outcome != WriteOutcome::kUpdated) {
    return refusedWrite(*outcome, reg.id);
  }
  json::Value answer = json::Value::object();
  answer["id"] = reg.id;
  answer["expiresAt"] = formatRfc3339(*expiresAt);
  // Status 201 marks a new registration, 200 an update of an existing one.
  return accepted(*outcome == WriteOutcome::kCreated ? 201 : 200, answer, "registered", reg.id);
}

// --- Provider lookup -----------------------------------------------------------

EnrollmentAnswer lookupProvider(Store& store, const json::Value& value, WallTime now) {
  std::string provider;
  std::string service;
  json::ObjectReader r(value);
  r.field("provider", provider);
  r.field("service", service);
  if (!r.finish().ok() || !profile::isDeviceName(provider) || !profile::isDeviceName(service)) {
    return malformed();
  }
  Result<std::optional<PairingPublic>> found = store.lookupProvider(provider, service, now);
  if (!found.ok()) {
    return storeFailed(provider);
  }
  // A stored authority that no longer parses at now, for example one that has expired, is answered
  // exactly like a missing one, with 404.
  if (!found->has_value() || !profile::parseCA((*found)->caCertificate, now).ok()) {
    return refused(404, kInvitationUnavailable, provider);
  }
  const PairingPublic& p = **found;
  json::Value answer = json::Value::object();
  answer["certificate"] = p.certificate;
  answer["caCertificate"] = p.caCertificate;
  answer["expiresAt"] = formatRfc3339(p.expiresAt);
  return accepted(200, answer, "lookup", provider);
}

// --- Caller enrollment -------------------------------------------------------------

struct CallerRegistration {
  std::string certificate;
  std::string id;
  std::string signature;
  std::string tokenSha256;
};

struct CallerBody {
  std::string provider;
  CallerRegistration registration;
  std::string service;
};

Status decodeCallerRegistration(const json::Value& v, CallerRegistration& reg) {
  json::ObjectReader r(v);
  r.field("certificate", reg.certificate);
  r.field("id", reg.id);
  r.field("signature", reg.signature);
  r.field("tokenSha256", reg.tokenSha256);
  return r.finish();
}

// The caller is otherwise unknown to the relay: its identity key is learnt
// from the service certificate the provider's authority issued to it, and the
// caller ID is bound to that key by its first enrollment.
EnrollmentAnswer enrollCaller(Store& store, const json::Value& value, WallTime now,
                              const EnrollmentLimits& limits) {
  CallerBody body;
  json::ObjectReader r(value);
  r.field("provider", body.provider);
  r.record("registration", body.registration, decodeCallerRegistration);
  r.field("service", body.service);
  const CallerRegistration& reg = body.registration;
  if (!r.finish().ok() || !profile::isDeviceName(body.provider) || !profile::isDeviceName(body.service) ||
      !profile::isDeviceName(reg.id) || !isTokenDigest(reg.tokenSha256) || reg.certificate.empty() ||
      reg.signature.empty()) {
    return malformed();
  }

  // A revoked caller ID is refused before the provider is consulted.
  Result<bool> revoked = store.isRevoked(reg.id);
  if (!revoked.ok()) {
    return storeFailed(reg.id);
  }
  if (*revoked) {
    return refused(403, kDeviceRevoked, reg.id);
  }
  Result<std::optional<PairingPublic>> found = store.lookupProvider(body.provider, body.service, now);
  if (!found.ok()) {
    return storeFailed(reg.id);
  }
  if (!found->has_value()) {
    return refused(404, kInvitationUnavailable, reg.id);
  }
  // The authority is parsed from the stored text at now. Its key then anchors the caller's
  // certificate below.
  Result<crypto::Certificate> authority = profile::parseCA((*found)->caCertificate, now);
  if (!authority.ok()) {
    return refused(404, kInvitationUnavailable, reg.id);
  }

  std::optional<crypto::Certificate> cert = deviceCertificate(reg.id, reg.certificate, now);
  json::Value proof = json::Value::array(
      {kCallerProofTag, body.provider, body.service, reg.id, reg.tokenSha256, reg.certificate});
  // The caller's certificate must be a leaf issued by this provider's authority. The proof binds
  // the provider, service, caller ID, token digest and certificate text, so a signature made for
  // one service does not enroll under another.
  if (!cert || cert->isCA() || !cert->issuedBy(*authority) || !verifyProof(*cert, proof, reg.signature)) {
    return refused(403, kEnrollmentProofInvalid, reg.id);
  }

  CallerEnrollment record;
  record.callerId = reg.id;
  record.identityKeySha256 = cert->publicKeySha256();
  record.tokenSha256 = reg.tokenSha256;
  record.providerId = body.provider;
  record.service = body.service;
  record.serviceCertificate = reg.certificate;
  record.authorityKeySha256 = authority->publicKeySha256();
  // The enrollment lasts as long as the service certificate the authority issued.
  record.expiresAt = cert->notAfter();
  Result<WriteOutcome> outcome = store.enrollCaller(record, limits.maxDevices, now);
  if (!outcome.ok()) {
    return storeFailed(reg.id);
  }
  if (*outcome != WriteOutcome::kCreated && *outcome != WriteOutcome::kUpdated) {
    return refusedWrite(*outcome, reg.id);
  }
  json::Value answer = json::Value::object();
  answer["id"] = reg.id;
  return accepted(*outcome == WriteOutcome::kCreated ? 201 : 200, answer, "enrolled", reg.id);
}

EnrollmentAnswer dispatch(Store& store, EnrollmentCall call, std::string_view body, WallTime now,
                          const EnrollmentLimits& limits) {
  // Oversized bodies are refused before any parsing.
  if (body.size() > kMaxEnrollmentBodyBytes) {
    return malformed();
  }
  Result<json::Value> value = json::parse(body);
  if (!value.ok() || !value->is_object()) {
    return malformed();
  }
  if (call == EnrollmentCall::kProviderRegistration) {
    return registerProvider(store, *value, now, limits);
  }
  // One URL, two calls: a lookup names exactly a provider and a service, an
  // enrollment also carries the caller's registration.
  if (value->contains("registration")) {
    return enrollCaller(store, *value, now, limits);
  }
  return lookupProvider(store, *value, now);
}

}  // namespace

EnrollmentAnswer handleEnrollment(Store& store, EnrollmentCall call, std::string_view body, WallTime now,
                                  const EnrollmentLimits& limits) {
  try {
    // Every path returns an answer. A thrown exception becomes a 400 like any other malformed
    // body.
    return dispatch(store, call, body, now, limits);
  } catch (const std::exception&) {
    // Only JSON writing can throw (on text the parser would not have let in);
    // such a body is not one a device sends.
    return malformed();
  }
}

}  // namespace zarn::relay_server
