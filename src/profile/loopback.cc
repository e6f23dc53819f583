#include "profile/loopback.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace zarn::profile {

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" or "[host]:port"; the port may be empty, the host may not
// contain a colon unless bracketed, and stray brackets are refused.
std::optional<HostPort> splitHostPort(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host;
  std::size_t afterOpen = 0;
  std::size_t afterClose = 0;
  if (!s.empty() && s.front() == '[') {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) {
      return std::nullopt;
    }
    host = s.substr(1, end - 1);
    afterOpen = 1;
    afterClose = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (s.find('[', afterOpen) != std::string_view::npos || s.find(']', afterClose) != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, s.substr(colon + 1)};
}

// The port number of a decimal string or a TCP service name, or nullopt.
std::optional<long> portNumber(std::string_view port) {
  if (port.empty() || port.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool decimal = true;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      decimal = false;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  if (decimal) {
    return value;
  }
  std::string name(port);
  std::vector<char> buf(4096);
  struct servent entry {};
  struct servent* found = nullptr;
  int rc = 0;
  while ((rc = ::getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<long>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

}  // namespace

bool isLoopbackLiteral(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string text(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    return v4[0] == 127;
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) {
    return false;
  }
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, sizeof v6) == 0) {
    return true;
  }
  return std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0 && v6[12] == 127;
}

Result<std::string> loopback(std::string_view address) {
  std::optional<HostPort> split = splitHostPort(address);
  if (!split) {
    return Error("address must be loopback-host:port");
  }
  std::string host(split->host);
  if (host == "localhost") {
    host = "127.0.0.1";
  }
  if (!isLoopbackLiteral(host)) {
    return Error("only explicit loopback addresses are supported");
  }
  std::optional<long> port = portNumber(split->port);
  if (!port || *port < 1 || *port > 65535) {
    return Error("invalid TCP port");
  }
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(*port);
  }
  return host + ":" + std::to_string(*port);
}

}  // namespace zarn::profile
