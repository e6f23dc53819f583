/*
 * Carries out the pairing exchanges with the relay. join checks a connection key against the
 * relay's public answer for the provider and derives the service's pairing authority from the
 * key's seed. It then issues or reloads this device's service certificate under that authority,
 * sends a signed caller enrollment, records the provider as a trusted peer and saves the
 * configuration. registerProvider sends a signed registration built from the exported
 * registration.json, and registerUntilAvailable repeats it with doubling delays while the refusal
 * is retryable. restoreCaller and registerCaller re-send a caller enrollment from a saved
 * certificate. Each signed proof is a compact JSON array that starts with a fixed tag.
 */
#include "pairing/enrollment.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "pairing/enrollment_client.h"
#include "pairing/registration.h"
#include "platform/files.h"
#include "profile/identity_files.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"
#include "relay/relay_failure.h"

namespace zarn::pairing {

namespace {

using namespace std::chrono_literals;

// The two proofs start with different tags, so a caller proof and a provider proof over the same
// values sign different texts.
constexpr std::string_view kCallerProofTag = "zarn-connect-enroll-v1";
constexpr std::string_view kProviderProofTag = "zarn-connect-provider-v1";
// Retry delays double from 1 second and stop growing at 30: 1, 2, 4, 8, 16, 30, 30, …
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{30};

// The device's identity certificate and key, checked to be a pair and to be
// able to make the ECDSA P-256 proofs the relay verifies.
Result<profile::LocalIdentity> loadSigningIdentity(const profile::Config& config) {
  Result<profile::LocalIdentity> identity = profile::loadIdentity(config);
  if (!identity.ok()) {
    return Error::replaceText("cannot load device private identity", identity.error());
  }
  // Any key type other than P-256 is refused before anything is signed or sent.
  if (identity->key.type() != crypto::KeyType::kP256) {
    return Error("invalid device signing key");
  }
  return identity;
}

// Standard padded base64 of the DER ECDSA signature over the proof's compact JSON.
Result<std::string> signProof(const crypto::PrivateKey& key, const json::Value& proof) {
  // A signing failure is reported with the same message as a wrong key type.
  Result<Bytes> signature = key.sign(json::writeCompact(proof));
  if (!signature.ok()) {
    return Error("invalid device signing key");
  }
  // Standard padded base64, unlike the unpadded URL-safe form of connection keys.
  return base64Encode(*signature);
}

Result<PairingPublic> lookUpProvider(const Context& ctx, const EnrollmentURLs& urls,
                                     std::string_view provider, std::string_view service) {
  // A body with only provider and service and no "registration" member; the answer is decoded as
  // the provider's public record.
  json::Value body = json::Value::object();
  body["provider"] = provider;
  body["service"] = service;
  ZARN_ASSIGN(std::string answer, postEnrollment(ctx, urls.enroll, body));
  return decodePairingPublic(answer);
}

// Signs and sends the caller enrollment; the relay must answer with our ID.
Status sendCallerEnrollment(const Context& ctx, const profile::Config& config, const EnrollmentURLs& urls,
                            const crypto::PrivateKey& key, std::string_view provider,
                            std::string_view service, std::string_view certificatePem) {
  // The token is only ever sent as this digest, which is both signed in the proof and sent as
  // tokenSha256, so both uses come from this one value.
  const std::string digest = tokenSha256(config.token);
  json::Value proof = json::Value::array();
  // The array order is the signed order: reordering or adding an element changes the bytes the
  // signature covers.
  for (std::string_view item : {kCallerProofTag, provider, service, std::string_view(config.id),
                                std::string_view(digest), certificatePem}) {
    proof.push_back(std::string(item));
  }
  ZARN_ASSIGN(std::string signature, signProof(key, proof));

  json::Value registration = json::Value::object();
  registration["certificate"] = certificatePem;
  registration["id"] = config.id;
  registration["signature"] = signature;
  registration["tokenSha256"] = digest;
  json::Value body = json::Value::object();
  body["provider"] = provider;
  body["registration"] = std::move(registration);
  body["service"] = service;
  ZARN_ASSIGN(std::string answer, postEnrollment(ctx, urls.enroll, body));
  ZARN_ASSIGN(std::string id, decodeAnswerId(answer));
  // An answer naming another ID counts as a failure even though the post itself succeeded.
  if (id != config.id) {
    return Error("unexpected enrollment response");
  }
  return {};
}

// found is true only when the read succeeded. A missing file (ENOENT) gives an empty string with
// found false; any other read error is returned as it is.
Result<std::string> readOptionalFile(const std::string& path, bool& found) {
  Result<std::string> text = platform::readFilePrefix(path, profile::kMaxProfileFileBytes);
  found = text.ok();
  if (!text.ok() && text.error().systemCode() == ENOENT) {
    return std::string();
  }
  return text;
}

Result<std::string> issueServiceCertificate(const profile::Config& config,
                                            const profile::LocalIdentity& identity,
                                            const profile::PairingAuthority& authority,
                                            const crypto::Certificate& provider, WallTime providerExpiresAt,
                                            WallTime now, const std::string& path) {
  // An unreadable own expiry is reported as expired, so no certificate is issued.
  std::optional<WallTime> ownExpiresAt = parseRfc3339(config.expiresAt);
  if (!ownExpiresAt) {
    return Error("device enrollment expired");
  }
  crypto::CertificateSpec spec;
  spec.commonName = config.id;
  spec.dnsNames = {config.id};
  // Backdated five minutes, so a verifier whose clock runs up to five minutes behind still accepts
  // it.
  spec.notBefore = now - 5min;
  // The certificate ends at the earliest of four limits: with the device enrolled for 90 days, the
  // provider registration ending in 30 and both certificates lasting a year, it lasts 30 days.
  spec.notAfter =
      std::min({*ownExpiresAt, providerExpiresAt, authority.certificate.notAfter(), provider.notAfter()});
  // A leaf certificate for client authentication only: not a CA and unable to sign other
  // certificates.
  spec.basicConstraints = true;
  spec.isCA = false;
  spec.certificateSigning = false;
  spec.extendedKeyUsage = {crypto::ExtendedKeyUsage::kClientAuth};
  // Signed by the derived authority's key over this device's existing identity public key, so no
  // new key pair is created.
  ZARN_ASSIGN(crypto::Certificate issued, crypto::issueCertificate(spec, identity.key.publicKey(),
                                                                   authority.key, &authority.certificate));
  std::string pem = issued.pem();
  // Stored in the profile before it is returned, so a later join with the same provider and
  // service reloads it instead of issuing again.
  ZARN_TRY(profile::privateText(path, pem));
  return pem;
}

}  // namespace

std::string serviceCertificateFileName(std::string_view provider, std::string_view service) {
  return "joined-" + std::string(provider) + "-" + std::string(service) + ".crt";
}

Status join(const Context& ctx, profile::Config& config, const ConnectionKey& key, std::ostream& out,
            WallTime now) {
  // One profile belongs to one relay, and a device cannot join itself as a caller.
  if (key.relay != config.relay || key.provider == config.id) {
    return Error("use a separate identity directory for this provider and relay");
  }
  ZARN_ASSIGN(EnrollmentURLs urls, enrollmentURLs(config.relay));
  ZARN_ASSIGN(PairingPublic provider, lookUpProvider(ctx, urls, key.provider, key.service));
  ZARN_ASSIGN(crypto::Certificate providerCertificate, profile::peerCert(key.provider, provider.certificate));
  // Binds the relay's answer to the key: a certificate other than the one the key names stops the
  // join before anything is issued or sent.
  if (providerCertificate.sha256Fingerprint() != key.fingerprint) {
    return Error("provider certificate does not match connection key");
  }
  // The authority is built from the CA certificate in the answer together with the key's seed.
  ZARN_ASSIGN(profile::PairingAuthority authority,
              profile::pairingAuthority(provider.caCertificate, key.seed, now));
  std::optional<WallTime> providerExpiresAt = parseRfc3339(provider.expiresAt);
  // A missing, unreadable or past expiry all end the join; an expiry exactly at `now` counts as
  // expired.
  if (!providerExpiresAt || *providerExpiresAt <= now) {
    return Error("provider registration expired");
  }
  ZARN_ASSIGN(profile::LocalIdentity identity, loadSigningIdentity(config));

  const std::string fileName = serviceCertificateFileName(key.provider, key.service);
  const std::string certificatePath = profile::localPath(config, fileName);
  bool saved = false;
  ZARN_ASSIGN(std::string certificatePem, readOptionalFile(certificatePath, saved));
  // A certificate is issued only when none is saved yet, so repeated joins reuse the saved file.
  if (!saved) {
    ZARN_ASSIGN(certificatePem, issueServiceCertificate(config, identity, authority, providerCertificate,
                                                        *providerExpiresAt, now, certificatePath));
  }
  Result<crypto::Certificate> serviceCertificate = profile::peerCert(config.id, certificatePem);
  // Whether saved or fresh, the certificate must be issued by the current authority; one made
  // under another seed or authority stops here.
  if (!serviceCertificate.ok() || !serviceCertificate->issuedBy(authority.certificate)) {
    return Error("existing enrollment uses a different key; use a new identity directory");
  }

  // The enrollment is sent before any trust is recorded, so a refusal leaves the configuration
  // unchanged.
  ZARN_TRY(sendCallerEnrollment(ctx, config, urls, identity.key, key.provider, key.service, certificatePem));

  auto known = config.peers.find(key.provider);
  // A provider already trusted with a different certificate text is refused rather than
  // overwritten.
  if (known != config.peers.end() && known->second.certificate != provider.certificate) {
    return Error("provider identity changed; remove old trust explicitly");
  }
  profile::Peer& peer = config.peers[key.provider];
  peer.certificate = provider.certificate;
  // Keeps the service list free of duplicates across repeated joins.
  if (std::find(peer.services.begin(), peer.services.end(), key.service) == peer.services.end()) {
    peer.services.push_back(key.service);
  }
  peer.clientCertificates[key.service] = fileName;
  ZARN_TRY(profile::privateJSON(config.path, config));

  // The grant file is written only when the key carries a grant; an empty grant leaves any
  // existing file alone.
  if (!key.grant.empty()) {
    ZARN_TRY(profile::privateText(profile::localPath(config, "ssh-grant.txt"), key.grant));
  }
  out << "joined=" << key.provider << " service=" << key.service << "\nconfiguration=" << config.path
      << "\nRun connect with this config, then use SSH on 127.0.0.1:2222.\n";
  out.flush();
  return {};
}

Status join(const Context& ctx, profile::Config& config, const ConnectionKey& key, std::ostream& out) {
  // The same join, timed by the wall clock.
  return join(ctx, config, key, out, WallClock::now());
}

Status registerProvider(const Context& ctx, const profile::Config& config) {
  const std::string documentPath = profile::localPath(config, "registration.json");
  // The registration is exported to registration.json and read back, so what is sent is exactly
  // what the file holds.
  ZARN_TRY(exportRegistration(config, documentPath));
  Registration registration;
  ZARN_TRY(profile::readJSON(documentPath,
                             [&registration](const json::Value& v) { return fromJson(v, registration); }));
  // The allow list is emptied, so it is neither signed nor sent.
  registration.allow.clear();

  ZARN_ASSIGN(profile::LocalIdentity identity, loadSigningIdentity(config));
  ZARN_ASSIGN(std::string certificateFile,
              platform::readFilePrefix(profile::localPath(config, config.certificateFile),
                                       profile::kMaxProfileFileBytes));

  // The version is the current wall time in milliseconds since the epoch; the same number is
  // signed in the proof and sent as "version".
  const std::int64_t version =
      std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
  json::Value services = json::Value::array();
  for (const std::string& service : registration.services) {
    services.push_back(service);
  }
  json::Value pairing = json::Value::array();
  // An absent pairing list is signed as an empty array.
  for (const RegistrationPairing& entry : registration.pairing.value_or(std::vector<RegistrationPairing>{})) {
    pairing.push_back(json::Value::array({entry.service, entry.caCertificate, entry.certificate}));
  }
  // Signed in this order; the services and pairing arrays are moved in, so they are not used again
  // afterwards.
  json::Value proof =
      json::Value::array({std::string(kProviderProofTag), version, config.id, registration.tokenSha256,
                          registration.expiresAt, certificateFile, std::move(services), std::move(pairing)});
  ZARN_ASSIGN(std::string signature, signProof(identity.key, proof));

  json::Value body = json::Value::object();
  body["certificate"] = certificateFile;
  body["registration"] = toRecordJson(registration);
  body["signature"] = signature;
  body["version"] = version;
  ZARN_ASSIGN(EnrollmentURLs urls, enrollmentURLs(config.relay));
  // Posted to the provider URL, not the enrollment URL used by callers.
  ZARN_ASSIGN(std::string answer, postEnrollment(ctx, urls.provider, body));
  ZARN_ASSIGN(std::string id, decodeAnswerId(answer));
  if (id != config.id) {
    return Error("unexpected registration response");
  }
  return {};
}

namespace {

Status registerUntilAvailable(const Context& ctx, const profile::Config& config, std::ostream& err,
                              const std::function<Status(std::chrono::seconds)>& wait) {
  // Loops until registration succeeds, fails with a refusal that is not retryable, or `wait`
  // returns an error. The delay is doubled after each attempt and capped: 16 doubles to 32, which
  // becomes 30.
  for (std::chrono::seconds delay = kFirstRetryDelay;; delay = std::min(delay * 2, kMaxRetryDelay)) {
    Status registered = registerProvider(ctx, config);
    if (registered.ok() || !retryableEnrollment(registered.error())) {
      return registered;
    }
    err << registered.error().message() << "; retrying in " << formatSeconds(delay) << "\n";
    err.flush();
    ZARN_TRY(wait(delay));
  }
}

}  // namespace

Status registerProviderUntilAvailable(const Context& ctx, const profile::Config& config, std::ostream& err) {
  return registerUntilAvailable(ctx, config, err, [&ctx](std::chrono::seconds delay) -> Status {
    // When waitFor reports true, the context's error is returned and the loop ends.
    if (ctx.waitFor(delay)) {
      return *ctx.err();
    }
    return {};
  });
}

Status registerProviderUntilAvailableForTest(const Context& ctx, const profile::Config& config,
                                             std::ostream& err, const RetryWaitForTest& wait) {
  return registerUntilAvailable(ctx, config, err, wait);
}

Status restoreCaller(const Context& ctx, const profile::Config& config, std::string_view providerId,
                     std::string_view service) {
  // A missing peer and a missing or empty certificate name give the same message.
  auto peer = config.peers.find(std::string(providerId));
  if (peer == config.peers.end()) {
    return Error("no saved service enrollment; use the original manual registration procedure");
  }
  auto saved = peer->second.clientCertificates.find(std::string(service));
  if (saved == peer->second.clientCertificates.end() || saved->second.empty()) {
    return Error("no saved service enrollment; use the original manual registration procedure");
  }
  ZARN_ASSIGN(EnrollmentURLs urls, enrollmentURLs(config.relay));
  ZARN_ASSIGN(PairingPublic provider, lookUpProvider(ctx, urls, providerId, service));
  ZARN_ASSIGN(crypto::Certificate trusted, profile::peerCert(providerId, peer->second.certificate));
  Result<crypto::Certificate> current = profile::peerCert(providerId, provider.certificate);
  // The relay's current certificate must match the trusted one byte for byte in DER; anything
  // else, or an unreadable one, stops recovery.
  if (!current.ok() || current->der() != trusted.der()) {
    return Error("provider identity changed; refusing automatic recovery");
  }
  const WallTime now = WallClock::now();
  // The CA certificate from the answer is parsed and checked at the same `now` used for the
  // validity window below.
  ZARN_ASSIGN(crypto::Certificate authority, profile::parseCA(provider.caCertificate, now));
  ZARN_ASSIGN(std::string certificatePem, platform::readFilePrefix(profile::localPath(config, saved->second),
                                                                   profile::kMaxProfileFileBytes));
  Result<crypto::Certificate> certificate = profile::peerCert(config.id, certificatePem);
  // The saved certificate must come from that authority and be valid at `now`, with notBefore
  // inclusive and notAfter exclusive.
  if (!certificate.ok() || !certificate->issuedBy(authority) || now < certificate->notBefore() ||
      now >= certificate->notAfter()) {
    return Error("saved service certificate expired or authority changed; automatic recovery stopped");
  }
  // registerCaller checks once more that the certificate carries this device's key before sending.
  return registerCaller(ctx, config, providerId, service, certificatePem);
}

Status registerCaller(const Context& ctx, const profile::Config& config, std::string_view provider,
                      std::string_view service, std::string_view certificatePem) {
  ZARN_ASSIGN(profile::LocalIdentity identity, loadSigningIdentity(config));
  ZARN_ASSIGN(crypto::Certificate certificate, profile::peerCert(config.id, certificatePem));
  // The keys are compared as SubjectPublicKeyInfo DER, so a certificate for any other key is
  // refused before anything is sent.
  if (certificate.publicKey().spkiDer() != identity.key.publicKey().spkiDer()) {
    return Error("saved service certificate does not match the device private key");
  }
  ZARN_ASSIGN(EnrollmentURLs urls, enrollmentURLs(config.relay));
  return sendCallerEnrollment(ctx, config, urls, identity.key, provider, service, certificatePem);
}

bool retryableEnrollment(const Error& error) {
  // Only errors that carry a RelayFailure can be retried; every other error is final.
  const relay::RelayFailure* failure = error.find<relay::RelayFailure>();
  return failure != nullptr && relay::retryable(*failure);
}

}  // namespace zarn::pairing
