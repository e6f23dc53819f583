/*
 * Opens TCP connections under a deadline and builds the client TLS context for the HTTP and
 * WebSocket clients. connectTcp resolves and then connects within one coroutine while a single
 * steady_timer runs alongside; if it fires, its handler cancels the resolver and closes the
 * socket, and the `expired` flag it sets makes the coroutine report a time-out whatever error the
 * aborted step gave. Failures from Boost become Error through errorFromBoost at each exit.
 */
#include "net/client_connect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarn::net {

namespace asio = boost::asio;
using asio::ip::tcp;

// The message is the prefix followed by the code's own text, e.g. "TLS: " and then the library's
// description.
Error errorFromBoost(std::string_view prefix, const boost::system::error_code& ec) {
  return Error(std::string(prefix) + ec.message());
}

asio::awaitable<Result<tcp::socket>> connectTcp(const Endpoint& endpoint,
                                                std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  // One timer bounds both steps: on expiry it cancels whichever is running.
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  bool expired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      expired = true;
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(endpoint.host, endpoint.port,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  // Connecting is skipped when the timer fired after resolution had already finished, because the
  // socket has been closed by then.
  if (!ec && !expired) {
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  timer.cancel();
  if (expired) {
    co_return Error("connect " + endpoint.host + ":" + endpoint.port + ": timed out");
  }
  if (ec) {
    co_return errorFromBoost("connect " + endpoint.host + ":" + endpoint.port + ": ", ec);
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// Peers must present a chain leading to the system's roots when `caFile` is empty, or to the
// certificates in `caFile` alone; the options refuse SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
Result<std::shared_ptr<asio::ssl::context>> clientTlsContext(const std::string& caFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(caFile, ec);
  }
  if (ec) {
    return errorFromBoost("TLS trust anchors: ", ec);
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    return errorFromBoost("TLS: ", ec);
  }
  return ctx;
}

}  // namespace zarn::net
