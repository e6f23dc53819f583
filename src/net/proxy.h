// Outbound connections through an HTTP proxy: choosing the proxy for a URL from
// the standard proxy environment variables, and opening a tunnel through it
// with HTTP CONNECT. Free functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/url.h"

namespace zarn::net {

// The proxy settings that apply to our outbound connections.
struct ProxySettings {
  std::string httpsProxy;  // for wss and https
  std::string httpProxy;   // for ws and http
  std::string noProxy;     // comma-separated exclusions
};

// HTTPS_PROXY (else https_proxy), HTTP_PROXY (else http_proxy) and NO_PROXY
// (else no_proxy), as every command-line network tool reads them.
ProxySettings proxySettingsFromEnvironment();

// The proxy URL through which `endpoint` is reached, or "" for a direct
// connection. Loopback hosts are always reached directly. NO_PROXY entries:
// "*" (everything), a host name (that name and its subdomains; a leading "."
// is allowed), an IP literal, an address range in CIDR form, each optionally
// with ":port" to exclude only that port.
std::string proxyFor(const Endpoint& endpoint, const ProxySettings& settings);

// Connects to `proxyUrl` ("http://[user:password@]host[:port]" or
// "host:port") and asks it with CONNECT for a tunnel to `target`'s host and
// port; returns the socket once the proxy answered 2xx. Everything happens
// before `deadline`.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectThroughProxy(
    std::string proxyUrl, const Endpoint& target, std::chrono::steady_clock::time_point deadline);

}  // namespace zarn::net
