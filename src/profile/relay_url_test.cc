/*
 * Table tests for deriving tunnel URLs. Each case gives a relay address and either the expected
 * tunnel URL or the exact error message, and expectTunnel checks it. The cases cover scheme
 * mapping, plaintext limited to loopback, the URL forms the parser refuses, and the default relay
 * host's own tunnel path, which applies only when its host and base path match as written.
 */
#include "profile/relay_url.h"

#include <gtest/gtest.h>
#include <zarn/build_settings.h>

#include "profile/config.h"

namespace zarn::profile {
namespace {

const std::string kInvalid = "invalid relay URL";
const std::string kPlain = "relay requires HTTPS; plaintext is limited to loopback tests";
const std::string kHttps = "relay requires HTTPS";

struct Case {
  std::string relay;
  std::string out;  // tunnel URL, or the error text
  // Says which of the two meanings `out` has for this case.
  bool ok;
};

void expectTunnel(const Case& c) {
  SCOPED_TRACE(c.relay);
  auto r = relayURL(c.relay);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.out);
  } else {
    // If the call succeeds when it should not, streaming *r prints the URL that was produced.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), c.out);
  }
}

TEST(RelayUrlTest, TunnelUrls) {
  // The scheme is lower-cased, while host case and percent escapes in the path are kept.
  // "//relay.example/x" parses with an empty scheme, so it fails the scheme check rather than the
  // parser. An IPv4-mapped loopback address counts as loopback. A zone index is refused even when
  // percent-encoded.
  const Case cases[] = {
      {"https://relay.example/base/", "wss://relay.example/base/connect/v2/session", true},
      {"https://relay.example/base///", "wss://relay.example/base/connect/v2/session", true},
      {"https://relay.example", "wss://relay.example/connect/v2/session", true},
      {"https://relay.example/", "wss://relay.example/connect/v2/session", true},
      {"HTTPS://Relay.Example:8443/a%20b", "wss://Relay.Example:8443/a%20b/connect/v2/session", true},
      {"wss://relay.example/t", "wss://relay.example/t/connect/v2/session", true},
      {"https://[2001:db8::1]:443/r", "wss://[2001:db8::1]:443/r/connect/v2/session", true},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/connect/v2/session", true},
      {"http://127.9.9.9/x/", "ws://127.9.9.9/x/connect/v2/session", true},
      {"ws://[::1]:8080/", "ws://[::1]:8080/connect/v2/session", true},
      {"http://[::ffff:127.0.0.1]:1", "ws://[::ffff:127.0.0.1]:1/connect/v2/session", true},
      {"http://localhost:8080", kPlain, false},
      {"http://10.0.0.1:8080", kPlain, false},
      {"ws://[::2]:8080", kPlain, false},
      {"ftp://relay.example", kHttps, false},
      {"//relay.example/x", kHttps, false},
      {"https://user@relay.example", kInvalid, false},
      {"https://@relay.example", kInvalid, false},
      {"https://relay.example/?a=b", kInvalid, false},
      {"https://relay.example/?", kInvalid, false},
      {"https://relay.example/#frag", kInvalid, false},
      {"https://", kInvalid, false},
      {"https:///path", kInvalid, false},
      {"https:relay.example", kInvalid, false},
      {"relay.example", kInvalid, false},
      {"", kInvalid, false},
      {":relay", kInvalid, false},
      {"https://relay.example:", kInvalid, false},
      {"https://relay.example:8x", kInvalid, false},
      {"https://[::1", kInvalid, false},
      {"https://[::1]x", kInvalid, false},
      {"https://[fe80::1%25eth0]/", kInvalid, false},
      {"https://a:b:443/", kInvalid, false},
      {"https://relay example/", kInvalid, false},
      {"https://relay.example/a b", kInvalid, false},
      {"https://relay.example/%zz", kInvalid, false},
      {"https://relay.example/\n", kInvalid, false},
  };
  for (const Case& c : cases) {
    expectTunnel(c);
  }
}

TEST(RelayUrlTest, DefaultRelayHasItsOwnTunnelPath) {
  const std::string host = build::kDefaultRelayHost;
  // The ":443" case below works only if adding a port makes the host differ from the default as
  // written, so the default host must not carry a port already.
  ASSERT_EQ(host.find(':'), std::string::npos) << "cases below add a port to the default host";
  // Only the exact host with no port and a decoded base of /zarn/device-tunnel, trailing slashes
  // ignored, gets the fixed ssh session path. Adding a port or changing the path falls back to the
  // generic suffix.
  const Case cases[] = {
      {defaultRelayBaseURL(), "wss://" + host + "/zarn/local-http-relay/connect/ssh/v2/session", true},
      {"https://" + host + "/zarn/device-tunnel//",
       "wss://" + host + "/zarn/local-http-relay/connect/ssh/v2/session", true},
      {"wss://" + host + "/zarn/device-tunnel",
       "wss://" + host + "/zarn/local-http-relay/connect/ssh/v2/session", true},
      {"https://" + host + ":443/zarn/device-tunnel",
       "wss://" + host + ":443/zarn/device-tunnel/connect/v2/session", true},
      {"https://" + host + "/other", "wss://" + host + "/other/connect/v2/session", true},
      {"https://" + host, "wss://" + host + "/connect/v2/session", true},
  };
  EXPECT_EQ(defaultRelayBaseURL(), "https://" + host + "/zarn/device-tunnel");
  for (const Case& c : cases) {
    expectTunnel(c);
  }
}

TEST(RelayUrlTest, BaseUrlParts) {
  // Upper-case HTTP on the IPv6 loopback is accepted as plaintext and mapped to ws. The trailing
  // slash stays here because only relayURL trims it.
  auto u = relayBaseURL("HTTP://[::1]:8080/base/");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "ws");
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/base/");
  EXPECT_EQ(u->text(), "ws://[::1]:8080/base/");

  Config c;
  c.relay = "https://relay.example/r";
  auto t = relayURL(c);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "wss://relay.example/r/connect/v2/session");
}

}  // namespace
}  // namespace zarn::profile
