// The device's own certificate and private key as loaded from the profile.
// Stateless; safe to call from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "profile/config.h"

namespace zarn::profile {

// A certificate of this device together with the device's private key. Plain value.
struct LocalIdentity {
  crypto::Certificate certificate;
  crypto::PrivateKey key;
};

// Reads `certificateFile` (relative to the profile directory, or absolute) and
// the configuration's key file, and checks that they form a pair. Read, parse
// and pairing errors are returned as they are; callers give them their own text.
Result<LocalIdentity> loadIdentity(const Config& config, std::string_view certificateFile);

// The identity certificate named by the configuration with its key.
inline Result<LocalIdentity> loadIdentity(const Config& config) {
  return loadIdentity(config, config.certificateFile);
}

}  // namespace zarn::profile
