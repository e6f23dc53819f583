/*
 * Parses a relay address into a RelayUrl with a small hand-written URL parser, maps its scheme to
 * the WebSocket one, and derives the tunnel URL devices connect to. parseUrl refuses control
 * characters, queries, fragments and user information, then splits off the scheme, authority and
 * path. It checks the host either as a bracketed IPv6 literal or as unreserved characters, each
 * with an optional decimal port. relayBaseURL allows plaintext only for a loopback literal, and
 * relayURL appends the session path.
 */
#include "profile/relay_url.h"

#include <arpa/inet.h>

#include <optional>

#include <zarn/build_settings.h>

#include "profile/config.h"
#include "profile/loopback.h"

namespace zarn::profile {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  // Callers here pass only paths already accepted by validPath, so c is a hex digit; lower-case
  // 'c' gives 2 + 10 = 12.
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// A path of RFC 3986 path characters and well-formed percent escapes.
bool validPath(std::string_view path) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // An escape needs two more characters that are both hex digits, so a '%' in either of the
      // last two positions is refused, and so is "%zz".
      if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // validPath has already ensured that two hex digits follow each '%', so "/a%20b" decodes to
    // "/a b".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validIPv6(std::string_view s) {
  // inet_pton reads a C string, which would end at an embedded NUL and judge only the text before
  // it, so a NUL is refused first.
  if (s.find('\0') != std::string_view::npos) {
    return false;
  }
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

// Splits the scheme off as URL parsers do: letters first, then letters,
// digits, "+", "-", "."; a text without one has an empty scheme. A leading
// colon is a parse failure.
std::optional<std::string_view> splitScheme(std::string_view& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return std::string_view();
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::nullopt;
      }
      std::string_view scheme = text.substr(0, i);
      text.remove_prefix(i + 1);
      return scheme;
    }
    // An empty scheme leaves `text` untouched, so "//relay.example/x" still parses and is refused
    // later by relayBaseURL for its scheme.
    return std::string_view();
  }
  return std::string_view();
}

std::optional<RelayUrl> parseUrl(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '?' || c == '#') {
      return std::nullopt;  // control characters, queries and fragments are all refused
    }
  }
  RelayUrl url;
  std::optional<std::string_view> scheme = splitScheme(text);
  if (!scheme) {
    return std::nullopt;
  }
  for (char c : *scheme) {
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (text.substr(0, 2) != "//") {
    return std::nullopt;  // no authority, so no host
  }
  text.remove_prefix(2);
  std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  if (authority.find('@') != std::string_view::npos || !validPath(path)) {
    return std::nullopt;
  }

  std::string_view hostname;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!validIPv6(hostname)) {
      return std::nullopt;
    }
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    hostname = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    for (char c : hostname) {
      if (!isUnreserved(c)) {
        return std::nullopt;
      }
    }
  }
  if (hostname.empty() || (hasPort && (port.empty() || !allDigits(port)))) {
    return std::nullopt;
  }
  // host keeps the authority exactly as written, with brackets and port, so text() rebuilds the
  // original host part.
  url.host = std::string(authority);
  url.hostname = std::string(hostname);
  url.port = std::string(port);
  url.path = std::string(path);
  return url;
}

std::string_view trimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

std::string RelayUrl::text() const { return scheme + "://" + host + path; }

std::string defaultRelayBaseURL() {
  return std::string("https://") + build::kDefaultRelayHost + "/zarn/device-tunnel";
}

Result<RelayUrl> relayBaseURL(std::string_view relay) {
  std::optional<RelayUrl> url = parseUrl(relay);
  if (!url) {
    return Error("invalid relay URL");
  }
  if (url->scheme == "https" || url->scheme == "wss") {
    url->scheme = "wss";
  } else if (url->scheme == "http" || url->scheme == "ws") {
    if (!isLoopbackLiteral(url->hostname)) {
      return Error("relay requires HTTPS; plaintext is limited to loopback tests");
    }
    url->scheme = "ws";
  } else {
    return Error("relay requires HTTPS");
  }
  return std::move(*url);
}

Result<std::string> relayURL(std::string_view relay) {
  ZARN_ASSIGN(RelayUrl url, relayBaseURL(relay));
  std::string_view base = trimTrailingSlashes(url.path);
  // The default relay is recognised only when the host matches exactly as written, with no port,
  // and the decoded path minus its trailing slashes matches. Adding ":443" to the host therefore
  // takes the generic branch.
  if (url.host == build::kDefaultRelayHost && percentDecode(base) == "/zarn/device-tunnel") {
    url.path = "/zarn/local-http-relay/connect/ssh/v2/session";
  } else {
    // Trailing slashes are dropped before appending, so "/base///" and "/base/" both give
    // "/base/connect/v2/session", and an empty path gives "/connect/v2/session".
    url.path = std::string(base) + "/connect/v2/session";
  }
  return url.text();
}

Result<std::string> relayURL(const Config& config) { return relayURL(config.relay); }

}  // namespace zarn::profile
