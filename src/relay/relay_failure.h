// The error value of a relay refusal: the HTTP status (0 when no HTTP answer
// arrived) and the relay's code, with the fixed user-facing message for them.
#pragma once

#include <string>

#include "base/error.h"

namespace zarn::relay {

// Payload of every relay refusal; found with `error.find<RelayFailure>()`.
struct RelayFailure {
  int status = 0;
  std::string code;
};

// The error for a refusal: the message chosen by code and status, followed by
// " (HTTP <status>)".
Error relayFailure(int status, std::string code);

// Retryable when no answer arrived (0), on 429, and on 500 and above.
bool retryable(const RelayFailure& failure);

}  // namespace zarn::relay
