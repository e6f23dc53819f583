// Test-only builders of real devices and the exact enrollment bodies they
// send: identity certificates, pairing authorities, caller service
// certificates and signed proofs. Used by the relay store's tests and fuzzer
// seeds; plain values, not shared between threads.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "profile/pairing_authority.h"

namespace zarn::relay_server::test_support {

using namespace std::chrono_literals;

// Unwraps a Result for test setup: any error becomes a std::runtime_error with the error's
// message, so a failed builder stops the test instead of handing back an unset value.
template <class T>
T orThrow(Result<T> r) {
  if (!r.ok()) {
    throw std::runtime_error(r.error().message());
  }
  return std::move(r).value();
}

// A temporary directory removed with everything in it at the end of its scope.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern must be a
  // writable buffer; on success it holds the created path.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removal errors land in ec and are dropped, so the destructor never throws even if the
  // directory is already gone.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The name is joined under the directory; by std::filesystem rules an absolute name would
  // replace the whole path instead.
  std::string sub(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

struct TestDevice {
  std::string id;
  crypto::IdentityMaterial identity;
  std::string certificatePem;  // the certificate file's exact content
  // Hex SHA-256 of a random token that makeDevice does not keep; only this digest ever appears in
  // request bodies.
  std::string tokenSha256;
};

// Builds a device with a fresh identity for id and a 32-byte random token, hex-encoded to 64
// characters before hashing; the PEM is captured once so bodies reuse the exact same text.
inline TestDevice makeDevice(std::string id, WallTime now) {
  crypto::IdentityMaterial identity = orThrow(crypto::createIdentity(id, now));
  std::string pem = identity.certificate.pem();
  std::string token = hexEncode(randomBytes(32));
  return TestDevice{std::move(id), std::move(identity), std::move(pem), hexEncode(crypto::sha256(token))};
}

struct TestAuthority {
  std::string caPem;
  crypto::Certificate certificate;
  crypto::PrivateKey key;
};

// The authority's signing key is rebuilt from its base64url seed, so tests can sign as the
// authority while also holding its parsed certificate and PEM.
inline TestAuthority makeAuthority(WallTime now, WallTime expiresAt) {
  profile::NewPairingAuthority made = orThrow(profile::createPairingAuthority(now, expiresAt));
  Bytes seed = base64UrlDecode(made.seed).value();
  return TestAuthority{made.caPem, orThrow(crypto::Certificate::fromPem(made.caPem)),
                       orThrow(crypto::PrivateKey::ed25519FromSeed(seed))};
}

// The caller's service certificate as a device issues it from a connection key.
inline std::string issueServiceCertificate(const TestDevice& caller, const TestAuthority& authority,
                                           WallTime now, WallTime notAfter, bool isCA = false,
                                           std::optional<std::string> name = std::nullopt) {
  // The common name and the only DNS name are both the caller's ID unless name overrides them;
  // notBefore is five minutes before now, so the certificate is already valid at now.
  crypto::CertificateSpec spec;
  spec.commonName = name.value_or(caller.id);
  spec.dnsNames = {name.value_or(caller.id)};
  spec.notBefore = now - 5min;
  spec.notAfter = notAfter;
  spec.isCA = isCA;
  spec.extendedKeyUsage = {crypto::ExtendedKeyUsage::kClientAuth};
  // The issued certificate carries the caller's identity public key and is signed by the authority
  // key with the authority certificate as issuer.
  return orThrow(crypto::issueCertificate(spec, caller.identity.key.publicKey(), authority.key,
                                          &authority.certificate))
      .pem();
}

// The signature covers the compact JSON text of the proof, not the body, and is returned as
// standard base64.
inline std::string sign(const crypto::PrivateKey& key, const json::Value& proof) {
  return base64Encode(orThrow(key.sign(json::writeCompact(proof))));
}

struct PairingSpec {
  std::string service;
  std::string caPem;
  std::string certificatePem;  // defaults to the device's certificate
};

// A provider registration body, in the key order devices write it.
struct ProviderBodySpec {
  std::vector<std::string> services = {"ssh"};
  std::vector<PairingSpec> pairing;
  std::int64_t version = 1000;
  WallTime expiresAt;
  std::optional<std::string> tokenSha256;      // defaults to the device's
  const crypto::PrivateKey* signer = nullptr;  // defaults to the device's key
};

inline std::string providerBody(const TestDevice& d, const ProviderBodySpec& s) {
  std::string token = s.tokenSha256.value_or(d.tokenSha256);
  std::string expiresAt = formatRfc3339(s.expiresAt);
  json::Value services = json::Value::array();
  for (const std::string& name : s.services) {
    services.push_back(name);
  }
  json::Value pairing = json::Value::array();
  json::Value pairingProof = json::Value::array();
  for (const PairingSpec& p : s.pairing) {
    // An empty certificatePem falls back to the device's own certificate, and the same text goes
    // into both the body entry and the proof triple.
    std::string cert = p.certificatePem.empty() ? d.certificatePem : p.certificatePem;
    json::Value entry = json::Value::object();
    entry["service"] = p.service;
    entry["caCertificate"] = p.caPem;
    entry["certificate"] = cert;
    pairing.push_back(std::move(entry));
    pairingProof.push_back(json::Value::array({p.service, p.caPem, cert}));
  }
  // The signed proof is a positional array: tag, version, ID, token digest, expiry text, device
  // certificate, services, then one service, CA and certificate triple per pairing entry.
  json::Value proof = json::Value::array({"zarn-connect-provider-v1", s.version, d.id, token, expiresAt,
                                          d.certificatePem, services, pairingProof});
  json::Value registration = json::Value::object();
  registration["id"] = d.id;
  registration["tokenSha256"] = token;
  registration["expiresAt"] = expiresAt;
  registration["services"] = services;
  // The allow list is always sent empty by this builder.
  registration["allow"] = json::Value::array();
  // With no pairing entries the field is JSON null, not an empty array.
  registration["pairing"] = s.pairing.empty() ? json::Value(nullptr) : pairing;
  json::Value body = json::Value::object();
  body["certificate"] = d.certificatePem;
  body["registration"] = std::move(registration);
  // A signer in the spec replaces only the signing key; the body still carries the device's
  // certificate, so the signature and certificate key can be made to disagree.
  body["signature"] = sign(s.signer != nullptr ? *s.signer : d.identity.key, proof);
  body["version"] = s.version;
  return json::writeCompact(body);
}

inline std::string callerBody(const TestDevice& caller, std::string_view provider, std::string_view service,
                              const std::string& certificatePem, const crypto::PrivateKey* signer = nullptr,
                              std::optional<std::string> tokenSha256 = std::nullopt) {
  // The proof ties provider, service, caller ID, token digest and certificate text together under
  // its own tag.
  std::string token = tokenSha256.value_or(caller.tokenSha256);
  json::Value proof =
      json::Value::array({"zarn-connect-enroll-v1", provider, service, caller.id, token, certificatePem});
  json::Value registration = json::Value::object();
  registration["certificate"] = certificatePem;
  registration["id"] = caller.id;
  // Here the signature sits inside registration, whereas providerBody puts it at the top level of
  // the body.
  registration["signature"] = sign(signer != nullptr ? *signer : caller.identity.key, proof);
  registration["tokenSha256"] = token;
  json::Value body = json::Value::object();
  body["provider"] = provider;
  body["registration"] = std::move(registration);
  body["service"] = service;
  return json::writeCompact(body);
}

// A lookup body holds only the provider and service names.
inline std::string lookupBody(std::string_view provider, std::string_view service) {
  json::Value body = json::Value::object();
  body["provider"] = provider;
  body["service"] = service;
  return json::writeCompact(body);
}

}  // namespace zarn::relay_server::test_support
