#include "relay/tls_config.h"

#include <algorithm>
#include <string>

#include "profile/identity_files.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"

namespace zarn::relay {

namespace {

// The certificate in `certificateFile` with the device's key, checked to be a pair.
Result<profile::LocalIdentity> loadOwnIdentity(const profile::Config& config,
                                               std::string_view certificateFile) {
  Result<profile::LocalIdentity> own = profile::loadIdentity(config, certificateFile);
  if (!own.ok()) {
    return Error::replaceText(std::string(kCannotLoadIdentityText), own.error());
  }
  return own;
}

}  // namespace

Result<crypto::TlsContext> invitedTLSConfig(const profile::Config& config, std::string_view callerId,
                                            const profile::Service& service, WallTime now) {
  ZARN_ASSIGN(profile::PairingAuthority authority,
              profile::pairingAuthority(service.pairingCa, service.pairingSeed, now));
  ZARN_ASSIGN(profile::LocalIdentity own, loadOwnIdentity(config, config.certificateFile));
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
  ZARN_ASSIGN(profile::LocalIdentity own, loadOwnIdentity(config, certificateFile));
  return crypto::TlsContext::pinned(side, own.certificate, own.key, peerCertificate, std::string(peer));
}

}  // namespace zarn::relay
