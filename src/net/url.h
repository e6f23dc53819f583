// The parts of an absolute ws, wss, http or https URL that our clients need to
// open a connection. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::net {

struct Endpoint {
  std::string scheme;  // lower case: "ws", "wss", "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit port, or the scheme's default
  std::string target;  // path and query, at least "/"
  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // The Host header value: the host (bracketed when IPv6) and the port unless it is the default.
  std::string hostHeader() const;
};

// Accepts "scheme://host[:port][/path][?query]"; refuses user information,
// fragments, empty hosts and other schemes with "invalid URL".
Result<Endpoint> parseEndpoint(std::string_view url);

}  // namespace zarn::net
