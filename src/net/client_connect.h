// Connection set-up shared by the WebSocket and HTTP clients: resolving and
// connecting within a deadline, and the client TLS context. Plain interface so
// the Beast stream templates stay in the clients' own translation units.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "net/url.h"

namespace zarn::net {

// Resolves and connects to the first reachable address of `endpoint` before
// `deadline`; the error text is the system's.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectTcp(
    const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);

// TLS client context verifying peers against the system's roots, or against
// `caFile` alone when given. Host name checks are set per connection.
Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext(const std::string& caFile);

// Our error for a Boost error code (its own message), converted where it enters our code.
Error errorFromBoost(std::string_view prefix, const boost::system::error_code& ec);

}  // namespace zarn::net
