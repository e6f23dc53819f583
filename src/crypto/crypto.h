// Keys, certificates, PEM and signatures: the only interface to OpenSSL.
//
// Values here own their OpenSSL objects through shared, immutable handles, so
// they are cheap to copy and safe to read from several threads. Every OpenSSL
// failure is converted to an Error here, with OpenSSL's own text where it has one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

// Opaque OpenSSL types, so callers never include OpenSSL headers.
typedef struct x509_st X509;          // NOLINT(modernize-use-using)
typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(modernize-use-using)

namespace zarn::crypto {

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", …) and decoded bytes.
struct PemBlock {
  std::string type;
  Bytes der;
};

// The first PEM block of `text` and everything after it. nullopt when there is
// no well-formed block (begin/end lines that match, valid base64 between them).
struct PemSplit {
  PemBlock block;
  std::string_view rest;
};
std::optional<PemSplit> decodeFirstPem(std::string_view text);
std::string encodePem(std::string_view type, const Bytes& der);
// True when `s` holds only ASCII white space (the rule after a PEM block).
bool onlyWhiteSpace(std::string_view s);

enum class KeyType { kP256, kEd25519, kOther };

class PublicKey {
 public:
  KeyType type() const;
  // DER SubjectPublicKeyInfo: the bytes whose SHA-256 is a device key.
  Bytes spkiDer() const;
  // The raw 32-byte public key of an Ed25519 key (empty for other types).
  Bytes rawEd25519() const;
  bool equals(const PublicKey& other) const;
  // ECDSA P-256 with SHA-256 (DER signature) or Ed25519 (pure) verification.
  bool verify(std::string_view message, const Bytes& signature) const;
  static Result<PublicKey> fromSpkiDer(const Bytes& der);

  EVP_PKEY* raw() const { return key_.get(); }
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generateP256();
  // The Ed25519 key whose private seed is `seed` (exactly 32 bytes).
  static Result<PrivateKey> ed25519FromSeed(const Bytes& seed);
  // Any PKCS #8 "PRIVATE KEY" (or legacy "EC PRIVATE KEY") PEM text.
  static Result<PrivateKey> fromPem(std::string_view pem);

  KeyType type() const;
  PublicKey publicKey() const;
  // PKCS #8, one PEM block of type "PRIVATE KEY".
  Result<std::string> toPkcs8Pem() const;
  // ECDSA P-256 over SHA-256 of `message` (DER signature), or Ed25519.
  Result<Bytes> sign(std::string_view message) const;

  EVP_PKEY* raw() const { return key_.get(); }
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class Certificate {
 public:
  static Result<Certificate> fromDer(const Bytes& der);
  // The first PEM block must be a "CERTIFICATE"; what follows is not checked.
  static Result<Certificate> fromPem(std::string_view pem);

  Bytes der() const;
  std::string pem() const;
  PublicKey publicKey() const;
  std::vector<std::string> dnsNames() const;
  std::string commonName() const;
  WallTime notBefore() const;
  WallTime notAfter() const;
  bool isCA() const;
  // The signature verifies with the certificate's own public key.
  bool selfSigned() const;
  // The signature verifies with `issuer`'s public key and the issuer names match.
  bool issuedBy(const Certificate& issuer) const;
  // Host-name check against the DNS subject alternative names, without wildcards.
  bool matchesHost(std::string_view name) const;
  // Lower-case hex SHA-256 of the DER encoding.
  std::string sha256Fingerprint() const;
  // Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo (the device key).
  std::string publicKeySha256() const;

  X509* raw() const { return cert_.get(); }
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}

 private:
  std::shared_ptr<X509> cert_;
};

// The device identity: a self-signed P-256 certificate for `deviceId`, valid
// from `now` minus 5 minutes to `now` plus one calendar year (same month and
// day; 29 February ends on 28 February, so it never exceeds a year), CA without path
// limit, key usage digital signature + certificate signing, extended key usage
// client then server authentication, one DNS name and a CN equal to the ID.
struct IdentityMaterial {
  Certificate certificate;
  PrivateKey key;
};
Result<IdentityMaterial> createIdentity(std::string_view deviceId, WallTime now);

// A P-256 or Ed25519 certificate to issue: the subject holds only the common
// name; the serial number is a uniform random 128-bit value. Key usage is
// always critical, with digital signature and, for `certificateSigning`,
// certificate signing. Basic constraints are critical and present only when
// `basicConstraints` is set (CA = `isCA`, path length `maxPathLength` if given).
enum class ExtendedKeyUsage { kClientAuth, kServerAuth };
struct CertificateSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;  // DNS subject alternative names; the extension is left out when empty
  WallTime notBefore;
  WallTime notAfter;
  bool basicConstraints = true;
  bool isCA = false;
  std::optional<int> maxPathLength;  // only meaningful with isCA
  bool certificateSigning = false;
  std::vector<ExtendedKeyUsage> extendedKeyUsage;  // in this order; the extension is left out when empty
};
// Issues a certificate for `subjectKey` signed by `issuerKey`. `issuer` names the
// issuing certificate (it must belong to `issuerKey`); without it the certificate
// is self-signed (`issuerKey` must be the subject's key), with the subject as issuer. P-256 issuers sign with
// SHA-256.
Result<Certificate> issueCertificate(const CertificateSpec& spec, const PublicKey& subjectKey,
                                     const PrivateKey& issuerKey, const Certificate* issuer);

// A service's pairing authority: self-signed by the Ed25519 key `ed25519Key`,
// common name "zarn-connect invitation", valid from `now` minus 5 minutes to
// `notAfter`, CA with path length 0, key usage digital signature + certificate
// signing, no extended key usage.
Result<Certificate> createPairingAuthorityCertificate(const PrivateKey& ed25519Key, WallTime now,
                                                      WallTime notAfter);

// The certificate and key must be a matching pair (the key's public half is the certificate's).
Result<void> checkKeyPair(const Certificate& cert, const PrivateKey& key);

Bytes sha256(std::string_view data);
Bytes sha256(const Bytes& data);

}  // namespace zarn::crypto
