/*
 * Chooses and builds the TLS context for one session, optionally reusing contexts through a shared
 * cache. planFor decides between an invited caller, checked against a service's pairing authority,
 * and a pinned trusted peer, and picks the certificate file this device presents. build turns that
 * plan into a context. tlsConfig wraps build with TlsConfigCache when the configuration carries
 * one. A cached entry is looked up under cacheKey and is only reused while the certificate and key
 * files keep their stamps.
 */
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
    // Whatever made loading fail, the returned error reads kCannotLoadIdentityText, which the
    // tests compare against.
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

std::optional<crypto::TlsContext> TlsConfigCache::find(const std::string& key, const Stamps& stamps,
                                                       WallTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  const Entry& entry = it->second;
  // A clock that went backwards also invalidates: the age is then unknown.
  if (!(entry.stamps == stamps) || now < entry.builtAt || now - entry.builtAt >= kMaxAge) {
    entries_.erase(it);
    return std::nullopt;
  }
  // The copy returned shares its OpenSSL context with the entry, which is how the tests recognise
  // reuse.
  return entry.context;
}

void TlsConfigCache::store(const std::string& key, const Stamps& stamps, WallTime now,
                           const crypto::TlsContext& context) {
  std::lock_guard lock(mutex_);
  // Once full, a new key empties the whole map rather than evicting one entry. With 256 entries, a
  // 257th key leaves just that one. Overwriting an existing key never clears.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    entries_.clear();
  }
  entries_.insert_or_assign(key, Entry{context, stamps, now});
}

namespace {

// What a session's context is built from: the other side's expectations and
// this device's certificate file. Every input that changes the context is in
// `key`; the files' contents are covered by their stamps.
struct Plan {
  // Each plan returned by planFor has exactly one of these two pointers set. Both point into the
  // Config, so a Plan must not outlive it.
  const profile::Service* invitedBy = nullptr;  // set for an invited caller
  const profile::Peer* peer = nullptr;          // set for a trusted peer
  std::string certificateFile;
};

Result<Plan> planFor(const profile::Config& config, std::string_view peer, std::string_view service,
                     crypto::TlsSide side) {
  Plan plan;
  plan.certificateFile = config.certificateFile;
  if (side == crypto::TlsSide::kServer) {
    if (auto it = config.services.find(std::string(service)); it != config.services.end()) {
      const profile::Service& record = it->second;
      const bool allowed = std::find(record.allow.begin(), record.allow.end(), peer) != record.allow.end();
      // An allowed caller, or one on a service without a pairing authority, falls through to the
      // trusted-peer path below.
      if (!allowed && !record.pairingCa.empty()) {
        plan.invitedBy = &record;
        return plan;
      }
    }
  }
  auto it = config.peers.find(std::string(peer));
  if (it == config.peers.end()) {
    return Error(std::string(kPeerNotTrustedText));
  }
  plan.peer = &it->second;
  // A client's per-service certificate is used only when one is recorded for this service and is
  // not empty. Otherwise the device's default certificate stays.
  if (side == crypto::TlsSide::kClient) {
    if (auto joined = plan.peer->clientCertificates.find(std::string(service));
        joined != plan.peer->clientCertificates.end() && !joined->second.empty()) {
      plan.certificateFile = joined->second;
    }
  }
  return plan;
}

Result<crypto::TlsContext> build(const profile::Config& config, std::string_view peer, const Plan& plan,
                                 crypto::TlsSide side, WallTime now) {
  if (plan.invitedBy != nullptr) {
    return invitedTLSConfig(config, peer, *plan.invitedBy, now);
  }
  ZARN_ASSIGN(crypto::Certificate peerCertificate, profile::peerCert(peer, plan.peer->certificate));
  ZARN_ASSIGN(profile::LocalIdentity own, loadOwnIdentity(config, plan.certificateFile));
  return crypto::TlsContext::pinned(side, own.certificate, own.key, peerCertificate, std::string(peer));
}

std::string cacheKey(std::string_view peer, std::string_view service, const Plan& plan,
                     crypto::TlsSide side) {
  std::string key;
  const auto add = [&key](std::string_view part) {
    // Each part is length-prefixed so that neighbouring parts cannot run together. For example,
    // "ab","c" gives "2:ab1:c", while "a","bc" gives "1:a2:bc".
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(side == crypto::TlsSide::kServer ? "server" : "client");
  add(peer);
  add(service);
  add(plan.certificateFile);
  // The anchor text itself is part of the key, so a changed pairing authority or peer certificate
  // gets a new entry instead of the old context.
  if (plan.invitedBy != nullptr) {
    add("invited");
    add(plan.invitedBy->pairingCa);
    add(plan.invitedBy->pairingSeed);
  } else {
    add("pinned");
    add(plan.peer->certificate);
  }
  return key;
}

}  // namespace

profile::Config withTlsCache(const profile::Config& config) {
  profile::Config copy = config;
  // An existing cache is kept, so the copy and the original share it.
  if (!copy.tlsCache) {
    copy.tlsCache = std::make_shared<TlsConfigCache>();
  }
  return copy;
}

Result<crypto::TlsContext> tlsConfig(const profile::Config& config, std::string_view peer,
                                     std::string_view service, crypto::TlsSide side, WallTime now) {
  ZARN_ASSIGN(const Plan plan, planFor(config, peer, service, side));
  if (!config.tlsCache) {
    return build(config, peer, plan, side, now);
  }
  Result<platform::FileStamp> certificate =
      platform::fileStamp(profile::localPath(config, plan.certificateFile));
  Result<platform::FileStamp> key = platform::fileStamp(profile::localPath(config, config.keyFile));
  if (!certificate.ok() || !key.ok()) {
    return build(config, peer, plan, side, now);  // reports the unreadable file as it always does
  }
  // The key file's stamp is part of the stamps, not the key, so a rewritten key invalidates the
  // entry on the next find.
  const TlsConfigCache::Stamps stamps{*certificate, *key};
  const std::string cacheKeyText = cacheKey(peer, service, plan, side);
  if (std::optional<crypto::TlsContext> cached = config.tlsCache->find(cacheKeyText, stamps, now)) {
    return *cached;
  }
  Result<crypto::TlsContext> built = build(config, peer, plan, side, now);
  // Only successes are stored, so a failing identity is reported again on every call rather than
  // served from the cache.
  if (built.ok()) {
    config.tlsCache->store(cacheKeyText, stamps, now, *built);
  }
  return built;
}

}  // namespace zarn::relay
