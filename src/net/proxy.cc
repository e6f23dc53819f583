/*
 * Chooses an HTTP proxy for a target from environment-style settings and opens a CONNECT tunnel
 * through it. proxySettingsFromEnvironment reads each upper-case variable before its lower-case
 * form; proxyFor picks the proxy by the target's scheme and drops it for loopback hosts or a
 * matching NO_PROXY entry. connectThroughProxy parses the proxy URL, connects to the proxy within
 * the caller's deadline, sends CONNECT with optional Basic credentials and returns the bare socket
 * once a 2xx answer has been read with nothing after it, so the caller then speaks to the target,
 * plain or over TLS, on that socket.
 */
#include "net/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.h"
#include "net/client_connect.h"

namespace zarn::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An empty variable counts as unset: with HTTPS_PROXY empty and https_proxy set, the lower-case
// value is used.
std::string environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      return v;
    }
  }
  return {};
}

// Characters are widened through unsigned char because passing a negative char to std::tolower is
// undefined behaviour.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<asio::ip::address> ipLiteral(std::string_view host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return std::nullopt;
  }
  return address;
}

bool inRange(const asio::ip::address& address, std::string_view cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto network = asio::ip::make_network_v4(std::string(cidr), ec);
    if (ec) {
      return false;
    }
    const auto mask = network.netmask().to_uint();
    return (address.to_v4().to_uint() & mask) == (network.address().to_uint() & mask);
  }
  auto network = asio::ip::make_network_v6(std::string(cidr), ec);
  if (ec) {
    return false;
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = network.address().to_bytes();
  unsigned bits = network.prefix_length();
  // The prefix is compared a byte at a time: for /20 bytes 0 and 1 are compared whole, byte 2
  // under 0xf0, and the loop stops once `bits` reaches 0.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned keep = bits >= 8 ? 0xffU : (0xffU << (8 - bits)) & 0xffU;
    if ((a[i] & keep) != (n[i] & keep)) {
      return false;
    }
  }
  return true;
}

// Whether one NO_PROXY entry excludes `host` (lower case, no brackets) on `port`.
bool excludedBy(std::string_view entry, std::string_view host, std::string_view port) {
  // The entry is trimmed and lower-cased here; `host` arrives already lower-cased from proxyFor.
  std::string e = lowerCase(trim(entry));
  if (e.empty()) {
    return false;
  }
  if (e == "*") {
    return true;
  }
  // A slash makes the entry a CIDR range, which only an IP literal host can fall in.
  if (e.find('/') != std::string::npos) {
    auto address = ipLiteral(host);
    return address && inRange(*address, e);
  }
  // An optional ":port" after a name, an IPv4 literal or a bracketed IPv6 literal.
  std::string entryPort;
  // "[::1]:8080" gives entryPort "8080" and e "::1".
  if (e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string::npos) {
      return false;
    }
    if (close + 1 < e.size() && e[close + 1] == ':') {
      entryPort = e.substr(close + 2);
    }
    e = e.substr(1, close - 1);
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    const auto colon = e.find(':');
    entryPort = e.substr(colon + 1);
    e.resize(colon);
  }
  // An entry without a port matches every port.
  if (!entryPort.empty() && entryPort != port) {
    return false;
  }
  // Literal entries compare as addresses, so a name host never matches them.
  if (auto address = ipLiteral(e)) {
    auto hostAddress = ipLiteral(host);
    return hostAddress && *hostAddress == *address;
  }
  // A leading dot is optional: "b.test" and ".b.test" both match b.test and a.b.test, while
  // "ab.test" fails because the matched suffix must begin right after a dot.
  if (e.front() == '.') {
    e.erase(0, 1);
  }
  if (e.empty()) {
    return false;
  }
  return host == e ||
         (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
}

// Loopback names and addresses never go through a proxy, whatever the settings say.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  auto address = ipLiteral(host);
  return address && address->is_loopback();
}

// RFC 3986 percent-decoding of user information.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' counts only when two hex digits follow; otherwise it is copied as is, so "%zz" stays
    // "%zz".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct ProxyAddress {
  Endpoint endpoint;
  std::string authorization;  // Proxy-Authorization value, or empty
};

Result<ProxyAddress> parseProxy(std::string_view url) {
  const Error invalid("invalid proxy URL");
  std::string text(trim(url));
  if (text.find("://") == std::string::npos) {
    text.insert(0, "http://");
  }
  const auto schemeEnd = text.find("://");
  if (lowerCase(text.substr(0, schemeEnd)) != "http") {
    return Error("unsupported proxy scheme (only http proxies are supported)");
  }
  ProxyAddress proxy;
  std::string rest = text.substr(schemeEnd + 3);
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authorityEnd);
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string credentials = percentDecode(authority.substr(0, at));
    std::string user = credentials;
    std::string password;
    if (const auto colon = credentials.find(':'); colon != std::string::npos) {
      user = credentials.substr(0, colon);
      password = credentials.substr(colon + 1);
    }
    const std::string pair = user + ":" + password;
    proxy.authorization = "Basic " + base64Encode(pair.data(), pair.size());
    authority.erase(0, at + 1);
  }
  auto endpoint = parseEndpoint("http://" + authority);
  if (!endpoint.ok() || endpoint->host.empty()) {
    return invalid;
  }
  proxy.endpoint = std::move(endpoint).value();
  return proxy;
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
  return ProxySettings{environment("HTTPS_PROXY", "https_proxy"), environment("HTTP_PROXY", "http_proxy"),
                       environment("NO_PROXY", "no_proxy")};
}

// A secure target uses only the HTTPS proxy setting, with no fall-back to the HTTP one. NO_PROXY
// is split on commas; empty entries match nothing.
std::string proxyFor(const Endpoint& endpoint, const ProxySettings& settings) {
  const std::string& proxy = endpoint.secure() ? settings.httpsProxy : settings.httpProxy;
  const std::string host = lowerCase(endpoint.host);
  if (proxy.empty() || isLoopbackHost(host)) {
    return {};
  }
  std::string_view entries = settings.noProxy;
  while (!entries.empty()) {
    const auto comma = entries.find(',');
    if (excludedBy(entries.substr(0, comma), host, endpoint.port)) {
      return {};
    }
    // The last entry has no comma after it, so substr took the rest and the loop ends.
    entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
  }
  return proxy;
}

// `proxyUrl` is a value parameter, so the coroutine frame keeps its own copy across suspensions.
asio::awaitable<Result<tcp::socket>> connectThroughProxy(std::string proxyUrl, const Endpoint& target,
                                                         std::chrono::steady_clock::time_point deadline) {
  auto proxy = parseProxy(proxyUrl);
  if (!proxy.ok()) {
    co_return std::move(proxy).error();
  }
  auto socket = co_await connectTcp(proxy->endpoint, deadline);
  if (!socket.ok()) {
    co_return Error::wrap("proxy: ", socket.error());
  }
  // A host containing ':' is an IPv6 literal and is bracketed, e.g. "[::1]:443", so the port stays
  // separable.
  const std::string authority =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      target.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy->authorization.empty()) {
    request += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  }
  request += "\r\n";

  auto executor = socket->get_executor();
  // The same timer pattern as connectTcp: expiry closes the socket, which aborts the pending write
  // or read.
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  bool expired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      expired = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::string response;
  std::size_t headerEnd = 0;
  if (!ec) {
    // The proxy says nothing beyond its answer until we speak through the tunnel.
    headerEnd = co_await asio::async_read_until(*socket, asio::dynamic_buffer(response, 8192), "\r\n\r\n",
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
  timer.cancel();
  if (expired) {
    co_return Error("proxy: timed out");
  }
  if (ec) {
    co_return errorFromBoost("proxy: ", ec);
  }
  // "HTTP/1.x NNN reason"
  if (response.size() < 12 || response.compare(0, 7, "HTTP/1.") != 0 || response[8] != ' ') {
    co_return Error("proxy: malformed answer to CONNECT");
  }
  const std::string status = response.substr(9, 3);
  // Any 2xx opens the tunnel; other answers report their code, e.g. "CONNECT refused with HTTP
  // 407".
  if (status[0] != '2') {
    co_return Error("proxy: CONNECT refused with HTTP " + status);
  }
  // Bytes past the header would belong to the tunnel, but only the socket is returned, so they
  // would be lost.
  if (response.size() != headerEnd) {
    co_return Error("proxy: unexpected data after the answer to CONNECT");
  }
  co_return std::move(socket).value();
}

}  // namespace zarn::net
