// The enrollment API: provider lookup, caller enrollment and provider
// registration. Pure request handling on top of the Store: the HTTP server
// passes the exact request body and gets the status and body to answer.
// Stateless apart from the Store; thread-safe.
//
// Bodies are the devices' fixed compact JSON records, read strictly: unknown
// keys, duplicate keys, wrong types or missing fields are a malformed body
// (400 with `{}`). Refusals carry `{"code":…}`:
//   TUNNEL_PROVIDER_PROOF_INVALID, TUNNEL_ENROLLMENT_PROOF_INVALID  403  (bad
//       signature, certificate not valid now or not for the device, replayed
//       registration version, caller certificate from another authority)
//   TUNNEL_DEVICE_EXISTS, TUNNEL_CREDENTIAL_CONFLICT                409
//   TUNNEL_DEVICE_REVOKED                                           403
//   TUNNEL_INVITATION_UNAVAILABLE                                   404
//   TUNNEL_DEVICE_CAPACITY  503: a relay-wide limit, not the caller's rate
//       (429 stays for request rate limits). Devices treat both as transient,
//       so a provider keeps retrying with its back-off and gets in once the
//       operator makes room, without a restart.
// A store failure answers 500 without a code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"
#include "relay_server/store.h"

namespace zarn::relay_server {

enum class EnrollmentCall {
  kLookupOrCallerEnrollment,  // POST base + "/enroll": a lookup or an enrollment, told apart by the body
  kProviderRegistration,      // POST base + "/enroll/provider"
};

struct EnrollmentAnswer {
  unsigned status = 200;  // 200/201 with `body` a record, else a refusal
  std::string body;       // compact JSON; refusals carry {"code":"..."}
  std::string code;       // the refusal code (empty on success), for metrics and the log
  // A short word for metrics: "lookup", "enrolled", "registered", "refused"
  // (a refusal, with or without a code) or "failed" (the store failed, 500).
  std::string outcome;
  std::string deviceId;  // the device the call concerned, when known (for the log)
};

struct EnrollmentLimits {
  std::size_t maxDevices = 100000;  // beyond it: TUNNEL_DEVICE_CAPACITY
};

// Bodies above this size are refused as malformed before parsing.
inline constexpr std::size_t kMaxEnrollmentBodyBytes = 256 * 1024;

EnrollmentAnswer handleEnrollment(Store& store, EnrollmentCall call, std::string_view body, WallTime now,
                                  const EnrollmentLimits& limits);

}  // namespace zarn::relay_server
