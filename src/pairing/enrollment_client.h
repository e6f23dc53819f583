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
#include "pairing/enrollment_answers.h"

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

}  // namespace zarn::pairing
