#include "net/url.h"

#include <gtest/gtest.h>

namespace zarn::net {
namespace {

TEST(ParseEndpointTest, SplitsUrlsAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    const char* port = "";
    const char* target = "";
    const char* hostHeader = "";
  };
  const Case cases[] = {
      {"wss://relay.example/base/connect/v2/session", true, "wss", "relay.example", "443",
       "/base/connect/v2/session", "relay.example"},
      {"ws://127.0.0.1:8080", true, "ws", "127.0.0.1", "8080", "/", "127.0.0.1:8080"},
      {"HTTPS://Relay.Example:8443/enroll?x=1", true, "https", "Relay.Example", "8443", "/enroll?x=1",
       "Relay.Example:8443"},
      {"http://[::1]:9/p", true, "http", "::1", "9", "/p", "[::1]:9"},
      {"http://[::1]/p", true, "http", "::1", "80", "/p", "[::1]"},
      {"ws://host?q", true, "ws", "host", "80", "/?q", "host"},
      {"ftp://host/", false},
      {"host:80/path", false},
      {"https://user@host/", false},
      {"https://host/#frag", false},
      {"https:///path", false},
      {"https://host:99999/", false},
      {"https://host:12a/", false},
      {"https://[::1/", false},
      {"https://[::1]x/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = parseEndpoint(c.url);
    ASSERT_EQ(e.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(e.error().message(), "invalid URL");
      continue;
    }
    EXPECT_EQ(e->scheme, c.scheme);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->target, c.target);
    EXPECT_EQ(e->hostHeader(), c.hostHeader);
  }
}

}  // namespace
}  // namespace zarn::net
