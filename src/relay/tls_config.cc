#include "relay/tls_config.h"

#include <algorithm>
#include <string>

#include "platform/files.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"

namespace zarn::relay {

namespace {

struct OwnIdentity {
  crypto::Certificate certificate;
  crypto::PrivateKey key;
};

// The certificate in `certificateFile` with the device's key, checked to be a pair.
Result<OwnIdentity> loadOwnIdentity(const profile::Config& config, std::string_view certificateFile) {
  const auto unloadable = [](const Error& cause) {
    return Error::replaceText(std::string(kCannotLoadIdentityText), cause);
  };
  Result<std::string> certificatePem =
      platform::readFilePrefix(profile::localPath(config, certificateFile), profile::kMaxProfileFileBytes);
  if (!certificatePem.ok()) {
    return unloadable(certificatePem.error());
  }
  Result<std::string> keyPem =
      platform::readFilePrefix(profile::localPath(config, config.keyFile), profile::kMaxProfileFileBytes);
  if (!keyPem.ok()) {
    return unloadable(keyPem.error());
  }
  Result<crypto::Certificate> certificate = crypto::Certificate::fromPem(*certificatePem);
  if (!certificate.ok()) {
    return unloadable(certificate.error());
  }
  Result<crypto::PrivateKey> key = crypto::PrivateKey::fromPem(*keyPem);
  if (!key.ok()) {
    return unloadable(key.error());
  }
  if (Status pair = crypto::checkKeyPair(*certificate, *key); !pair.ok()) {
    return unloadable(pair.error());
  }
  return OwnIdentity{std::move(certificate).value(), std::move(key).value()};
}

}  // namespace

Result<crypto::TlsContext> invitedTLSConfig(const profile::Config& config, std::string_view callerId,
                                            const profile::Service& service, WallTime now) {
  ZARN_ASSIGN(profile::PairingAuthority authority,
              profile::pairingAuthority(service.pairingCa, service.pairingSeed, now));
  ZARN_ASSIGN(OwnIdentity own, loadOwnIdentity(config, config.certificateFile));
  return crypto::TlsContext::invited(own.certificate, own.key, authority.certificate, std::string(callerId));
}

Result<crypto::TlsContext> tlsConfig(const profile::Config& config, std::string_view peer,
                                     std::string_view service, crypto::TlsSide side, WallTime now) {
  if (side == crypto::TlsSide::kServer) {
    if (auto it = config.services.find(std::string(service)); it != config.services.end()) {
      const profile::Service& record = it->second;
      const bool allowed = std::find(record.allow.begin(), record.allow.end(), peer) != record.allow.end();
      if (!allowed && !record.pairingCa.empty()) {
        return invitedTLSConfig(config, peer, record, now);
      }
    }
  }
  auto it = config.peers.find(std::string(peer));
  if (it == config.peers.end()) {
    return Error(std::string(kPeerNotTrustedText));
  }
  const profile::Peer& record = it->second;
  ZARN_ASSIGN(crypto::Certificate peerCertificate, profile::peerCert(peer, record.certificate));
  std::string certificateFile = config.certificateFile;
  if (side == crypto::TlsSide::kClient) {
    if (auto joined = record.clientCertificates.find(std::string(service));
        joined != record.clientCertificates.end() && !joined->second.empty()) {
      certificateFile = joined->second;
    }
  }
  ZARN_ASSIGN(OwnIdentity own, loadOwnIdentity(config, certificateFile));
  return crypto::TlsContext::pinned(side, own.certificate, own.key, peerCertificate, std::string(peer));
}

}  // namespace zarn::relay
