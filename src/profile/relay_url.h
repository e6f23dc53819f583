// The relay's base URL and the tunnel URL derived from it.
//
// Only the parts of URL syntax a relay address needs are accepted: a scheme,
// "//", a host (a name, an IPv4 literal or a bracketed IPv6 literal) with an
// optional decimal port, and a path. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::profile {

struct Config;

// A parsed absolute URL without user information, query or fragment. Plain value.
struct RelayUrl {
  std::string scheme;    // lower case
  std::string host;      // as written, with the port if one is written ("[::1]:8080")
  std::string hostname;  // host without port and brackets ("::1")
  std::string port;      // decimal digits as written, or empty
  std::string path;      // as written (percent escapes kept), possibly empty

  // scheme "://" host path
  std::string text() const;
};

// The relay base URL used when a new identity is created without a relay:
// HTTPS on the build's default relay host, path "/zarn/device-tunnel".
std::string defaultRelayBaseURL();

// Parses a relay base URL and turns its scheme into the WebSocket one: https
// and wss give "wss"; http and ws give "ws" only for a loopback IP literal host.
Result<RelayUrl> relayBaseURL(std::string_view relay);

// The tunnel URL devices open for the relay `relay` (or a configuration's relay).
Result<std::string> relayURL(std::string_view relay);
Result<std::string> relayURL(const Config& config);

}  // namespace zarn::profile
