// The TLS configuration of one end-to-end session: which certificate this
// device presents and what it accepts from the other device, chosen from the
// configuration's trusted peers and provided services. Pure functions of the
// configuration and the files it names; thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/tls_context.h"
#include "profile/config.h"

namespace zarn::relay {

inline constexpr std::string_view kPeerNotTrustedText = "peer is not trusted";
inline constexpr std::string_view kCannotLoadIdentityText = "cannot load device private identity";

// The configuration for a session with `peer` on `service`. A server facing a
// caller that the service does not allow by name, on a service with a pairing
// authority, gets invitedTLSConfig. Otherwise `peer` must be a trusted peer
// ("peer is not trusted", or peerCert's error for its stored certificate): its
// certificate is the only anchor and the pin. A client presents the
// certificate it obtained by joining the service, when it has one for it.
Result<crypto::TlsContext> tlsConfig(const profile::Config& config, std::string_view peer,
                                     std::string_view service, crypto::TlsSide side, WallTime now);

// A provider's server configuration for a caller invited through `service`'s
// pairing authority: client certificates must chain to that authority alone
// and be valid for `callerId` (as named by the relay).
Result<crypto::TlsContext> invitedTLSConfig(const profile::Config& config, std::string_view callerId,
                                            const profile::Service& service, WallTime now);

}  // namespace zarn::relay
