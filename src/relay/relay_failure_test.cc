/*
 * Checks, case by case, the message, the payload and the retry verdict that relayFailure and
 * retryable give for each known code and for statuses across the ranges.
 */
#include "relay/relay_failure.h"

#include <gtest/gtest.h>

namespace zarn::relay {
namespace {

TEST(RelayFailureTest, MessageChosenByCodeThenStatus) {
  struct Case {
    int status;
    const char* code;
    const char* text;
    bool retry;
  };
  // Code-specific texts must win whatever the status. Empty or unknown codes fall back to the
  // status ranges, with 499 and 500 on either side of the line between rejected and unavailable.
  const Case cases[] = {
      {409, "TUNNEL_DEVICE_EXISTS",
       "existing registration conflicts with this identity; preserve the identity directory and check the "
       "relay "
       "(HTTP 409)",
       false},
      {409, "TUNNEL_CREDENTIAL_CONFLICT",
       "existing registration conflicts with this identity; preserve the identity directory and check the "
       "relay "
       "(HTTP 409)",
       false},
      {403, "TUNNEL_DEVICE_REVOKED",
       "device access was revoked; automatic registration cannot restore it (HTTP 403)", false},
      {503, "TUNNEL_DEVICE_CAPACITY", "relay device capacity reached (HTTP 503)", true},
      {404, "TUNNEL_INVITATION_UNAVAILABLE",
       "provider registration or invitation unavailable; the provider must reconnect (SSH login has not "
       "started) "
       "(HTTP 404)",
       false},
      {400, "TUNNEL_PROVIDER_PROOF_INVALID",
       "registration proof rejected; check certificate validity and system time (HTTP 400)", false},
      {400, "TUNNEL_ENROLLMENT_PROOF_INVALID",
       "registration proof rejected; check certificate validity and system time (HTTP 400)", false},
      {0, "", "relay unreachable; check network and HTTPS connectivity (HTTP 0)", true},
      {401, "", "device registration not accepted by relay (HTTP 401)", false},
      {429, "SOMETHING_ELSE", "relay capacity or request limit reached; wait before retrying (HTTP 429)",
       true},
      {302, "", "relay request rejected (HTTP 302)", false},
      {499, "", "relay request rejected (HTTP 499)", false},
      {500, "", "relay service unavailable; wait for recovery (changing keys will not help) (HTTP 500)",
       true},
      {503, "UNKNOWN",
       "relay service unavailable; wait for recovery (changing keys will not help) (HTTP 503)", true},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's status and code.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    const Error e = relayFailure(c.status, c.code);
    EXPECT_EQ(e.message(), c.text);
    // The payload is looked up through a wrapping error, so it must survive Error::wrap unchanged.
    const RelayFailure* f = Error::wrap("registration recovery failed: ", e).find<RelayFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, c.status);
    EXPECT_EQ(f->code, c.code);
    // Retry depends on status only: 503 is retryable with either code, and 429 with any code.
    EXPECT_EQ(retryable(*f), c.retry);
  }
}

}  // namespace
}  // namespace zarn::relay
