/*
 * Checks that render prints each gauge and counter value, sums repeated refusals per code, escapes
 * a quote inside a label and types sessions_total as a counter.
 */
#include "relay_server/metrics.h"

#include <gtest/gtest.h>

namespace zarn::relay_server {
namespace {

TEST(RelayMetricsTest, RendersGaugesAndLabelledCounters) {
  RelayMetrics m;
  m.waitingSockets += 2;
  m.pairedSockets += 4;
  m.sessionsTotal += 3;
  m.bytesRelayed += 1234;
  m.countRefusal("TUNNEL_UNAUTHORIZED");
  m.countRefusal("TUNNEL_UNAUTHORIZED");
  m.countRefusal("bad\"code");
  m.countEnrollment("registered");
  const std::string text = m.render();
  for (const char* line : {"zarn_relay_waiting_sockets 2\n", "zarn_relay_paired_sockets 4\n",
                           "zarn_relay_sessions_total 3\n", "zarn_relay_relayed_bytes_total 1234\n",
                           "zarn_relay_refusals_total{code=\"TUNNEL_UNAUTHORIZED\"} 2\n",
                           "zarn_relay_refusals_total{code=\"bad\\\"code\"} 1\n",
                           "zarn_relay_enrollment_calls_total{outcome=\"registered\"} 1\n",
                           "# TYPE zarn_relay_sessions_total counter\n"}) {
    // Each expected line is searched anywhere in the text, so the order of lines is not checked.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace zarn::relay_server
