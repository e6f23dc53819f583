// The TLS configuration of one end-to-end session: which certificate this
// device presents and what it accepts from the other device, chosen from the
// configuration's trusted peers and provided services. Pure functions of the
// configuration and the files it names; thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/tls_context.h"
#include "platform/files.h"
#include "profile/config.h"

namespace zarn::relay {

inline constexpr std::string_view kPeerNotTrustedText = "peer is not trusted";
inline constexpr std::string_view kCannotLoadIdentityText = "cannot load device private identity";

// The TLS contexts a running serve or forward has built, so that a new session
// does not read and parse the identity files and build an OpenSSL context
// again. Owned through Config::tlsCache by the command that runs the sessions;
// thread-safe.
//
// An entry is used only while both identity files carry the stamps they had
// when it was built (a replaced or rewritten file builds anew) and for at most
// kMaxAge, so checks made against the clock (the pairing authority's validity)
// are never staler than that.
class TlsConfigCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{60};
  // Beyond this many entries (invited callers are many) the cache starts over.
  static constexpr std::size_t kMaxEntries = 256;

  struct Stamps {
    platform::FileStamp certificate;
    platform::FileStamp key;
    bool operator==(const Stamps&) const = default;
  };

  std::optional<crypto::TlsContext> find(const std::string& key, const Stamps& stamps, WallTime now);
  void store(const std::string& key, const Stamps& stamps, WallTime now, const crypto::TlsContext& context);

 private:
  struct Entry {
    crypto::TlsContext context;
    Stamps stamps;
    WallTime builtAt;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// `config` with a TLS cache of its own when it has none yet (copies share it).
profile::Config withTlsCache(const profile::Config& config);

// The configuration for a session with `peer` on `service`. A server facing a
// caller that the service does not allow by name, on a service with a pairing
// authority, gets invitedTLSConfig. Otherwise `peer` must be a trusted peer
// ("peer is not trusted", or peerCert's error for its stored certificate): its
// certificate is the only anchor and the pin. A client presents the
// certificate it obtained by joining the service, when it has one for it.
// With a cache on the configuration, an unchanged result is taken from it.
Result<crypto::TlsContext> tlsConfig(const profile::Config& config, std::string_view peer,
                                     std::string_view service, crypto::TlsSide side, WallTime now);

// A provider's server configuration for a caller invited through `service`'s
// pairing authority: client certificates must chain to that authority alone
// and be valid for `callerId` (as named by the relay).
Result<crypto::TlsContext> invitedTLSConfig(const profile::Config& config, std::string_view callerId,
                                            const profile::Service& service, WallTime now);

}  // namespace zarn::relay
