// Decoders of the relay's enrollment answers and refusal bodies. They read
// the first JSON value of a body and nothing after it. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::pairing {

// The relay's public answer about a provider's service.
struct PairingPublic {
  std::string certificate;    // the provider's identity certificate, PEM
  std::string caCertificate;  // the service's pairing authority certificate, PEM
  std::string expiresAt;      // end of the provider's registration, RFC 3339
};

// Answer decoders: the first JSON value of `body` must be an object; unknown
// keys are ignored, known keys must hold strings (or null).
Result<PairingPublic> decodePairingPublic(std::string_view body);
// The `id` of an enrollment or registration answer.
Result<std::string> decodeAnswerId(std::string_view body);
// The `code` of a refusal body, empty when absent or unreadable.
std::string refusalCode(std::string_view body);

}  // namespace zarn::pairing
