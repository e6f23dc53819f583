/*
 * Turns a relay refusal into an error whose message is chosen by the relay's code first and the
 * HTTP status second, and keeps the status and code as a RelayFailure payload.
 */
#include "relay/relay_failure.h"

#include <string_view>

namespace zarn::relay {

namespace {

std::string_view messageFor(int status, std::string_view code) {
  constexpr std::string_view kConflict =
      "existing registration conflicts with this identity; preserve the identity directory and check the "
      "relay";
  if (code == "TUNNEL_DEVICE_EXISTS" || code == "TUNNEL_CREDENTIAL_CONFLICT") {
    return kConflict;
  }
  if (code == "TUNNEL_DEVICE_REVOKED") {
    return "device access was revoked; automatic registration cannot restore it";
  }
  if (code == "TUNNEL_DEVICE_CAPACITY") {
    return "relay device capacity reached";
  }
  if (code == "TUNNEL_INVITATION_UNAVAILABLE") {
    return "provider registration or invitation unavailable; the provider must reconnect (SSH login has not "
           "started)";
  }
  if (code == "TUNNEL_PROVIDER_PROOF_INVALID" || code == "TUNNEL_ENROLLMENT_PROOF_INVALID") {
    return "registration proof rejected; check certificate validity and system time";
  }
  // Reached only when the code matched nothing above. For example, 429 with an unknown code gets
  // the request-limit text, and 503 with one gets the unavailable text.
  if (status == 0) {
    return "relay unreachable; check network and HTTPS connectivity";
  }
  if (status == 401) {
    return "device registration not accepted by relay";
  }
  if (status == 429) {
    return "relay capacity or request limit reached; wait before retrying";
  }
  // Covers every status below 500 not matched above, such as 302 or 499.
  if (status < 500) {
    return "relay request rejected";
  }
  return "relay service unavailable; wait for recovery (changing keys will not help)";
}

}  // namespace

Error relayFailure(int status, std::string code) {
  std::string text(messageFor(status, code));
  text += " (HTTP " + std::to_string(status) + ")";
  return Error::withPayload(std::move(text), RelayFailure{status, std::move(code)});
}

bool retryable(const RelayFailure& failure) {
  // Decided by status alone: 503 with TUNNEL_DEVICE_CAPACITY is retryable even though its message
  // comes from the code.
  return failure.status == 0 || failure.status == 429 || failure.status >= 500;
}

}  // namespace zarn::relay
