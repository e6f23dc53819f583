// Pairing authorities: the small per-service certificate authority whose
// Ed25519 key comes from a 32-byte seed. Creating one, and checking a stored
// authority certificate and seed before anything trusts them. Pure functions
// of their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace zarn::profile {

// The authority certificate in `pem` if it is the only PEM block (white space
// may follow), a self-signed CA, and `now` lies in [not before, not after).
// Errors: "invalid pairing authority" for a missing block, another type or
// trailing data; "invalid or expired pairing authority" for everything else.
Result<crypto::Certificate> parseCA(std::string_view pem, WallTime now);

struct PairingAuthority {
  crypto::Certificate certificate;
  crypto::PrivateKey key;
};

// Checks a service's stored authority (`pairingCa`, PEM) against its seed
// (`pairingSeed`, unpadded URL-safe base64 of 32 bytes) and returns both halves.
// Errors: "invalid connection key" for a malformed seed, parseCA's errors, and
// "connection key does not match authority" when the certificate's key is not
// the Ed25519 key of the seed.
Result<PairingAuthority> pairingAuthority(std::string_view pairingCa, std::string_view pairingSeed,
                                          WallTime now);

// A new authority in its stored form: the certificate as PEM and the seed as
// unpadded URL-safe base64. Valid from `now` minus 5 minutes until `expiresAt`.
struct NewPairingAuthority {
  std::string caPem;
  std::string seed;
};
Result<NewPairingAuthority> createPairingAuthority(WallTime now, WallTime expiresAt);

}  // namespace zarn::profile
