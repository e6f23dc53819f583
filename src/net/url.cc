#include "net/url.h"

#include <algorithm>
#include <cctype>

namespace zarn::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string Endpoint::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool defaultPort = (secure() && port == "443") || (!secure() && port == "80");
  if (!defaultPort) {
    h += ":" + port;
  }
  return h;
}

Result<Endpoint> parseEndpoint(std::string_view url) {
  const Error invalid("invalid URL");
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return invalid;
  }
  Endpoint e;
  e.scheme = lower(url.substr(0, schemeEnd));
  if (e.scheme != "ws" && e.scheme != "wss" && e.scheme != "http" && e.scheme != "https") {
    return invalid;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  if (rest.find('#') != std::string_view::npos) {
    return invalid;
  }
  const auto pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  e.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (e.target.front() == '?') {
    e.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) {
    return invalid;
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return invalid;
    }
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return invalid;
      }
      portText = after.substr(1);
      if (!allDigits(portText)) {
        return invalid;
      }
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (!allDigits(portText)) {
        return invalid;
      }
      authority = authority.substr(0, colon);
    }
    e.host = std::string(authority);
  }
  if (e.host.empty() || portText.size() > 5) {
    return invalid;
  }
  e.port = !portText.empty() ? std::string(portText) : (e.secure() ? "443" : "80");
  if (std::stoul(e.port) > 65535) {
    return invalid;
  }
  return e;
}

}  // namespace zarn::net
