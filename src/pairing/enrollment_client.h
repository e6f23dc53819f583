// The device's side of the relay's enrollment API: the two URLs derived from
// the relay base URL, one POST exchange with its limits and refusal mapping,
// and the decoders of the relay's answers. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zarn::pairing {

struct EnrollmentURLs {
  std::string enroll;    // provider lookup and caller enrollment
  std::string provider;  // provider registration
};

// https when the tunnel scheme is wss, else http; the relay path without
// trailing "/" followed by "/enroll" (and "/enroll/provider").
Result<EnrollmentURLs> enrollmentURLs(std::string_view relay);

// Answer bodies are read up to these sizes.
inline constexpr std::size_t kMaxEnrollmentAnswerBytes = 32768;
inline constexpr std::size_t kMaxRefusalBytes = 4096;

// POSTs `body` as compact JSON and returns the answer body of a 200 or 201.
// Any other status (redirects included, never followed) is a relayFailure
// with that status and the refusal body's `code`; no answer within 15 seconds
// is a relayFailure with status 0. A cancelled `ctx` gives its own error.
Result<std::string> postEnrollment(const Context& ctx, const std::string& url, const json::Value& body);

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
