// The enrollment API: provider lookup, caller enrollment and provider
// registration. Pure request handling on top of the Store: the HTTP server
// passes the exact request body and gets the status and body to answer.
// Stateless apart from the Store; thread-safe.
#pragma once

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
  std::string outcome;    // a short word for metrics: "lookup", "enrolled", "registered", "refused"
  std::string deviceId;   // the device the call concerned, when known (for the log)
};

struct EnrollmentLimits {
  std::size_t maxDevices = 100000;  // beyond it: TUNNEL_DEVICE_CAPACITY
};

EnrollmentAnswer handleEnrollment(Store& store, EnrollmentCall call, std::string_view body, WallTime now,
                                  const EnrollmentLimits& limits);

}  // namespace zarn::relay_server
