/*
 * Sends one HTTP/1.1 request and reads one response over a fresh connection, plain or TLS.
 * httpRequest parses the URL, connects directly or through a proxy tunnel, wraps the socket in a
 * Beast stream, performs the TLS handshake for https and hands the stream to `exchange`, whose
 * template serves both stream types. One deadline, computed once, bounds every step from
 * connecting to reading the answer, and the connection ends when the stream is destroyed at
 * return.
 */
#include "net/http_client.h"

#include <optional>

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/client_connect.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Failures land in `ec` instead of being thrown, so each step can turn them into an Error with its
// own prefix.
auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

template <class Stream>
Task<Result<HttpResponse>> exchange(Stream& stream, const Endpoint& endpoint, const HttpRequest& request) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(endpoint.target);
  req.version(11);
  req.set(http::field::host, endpoint.hostHeader());
  // Each stream carries a single exchange and is then dropped, so the request asks the server not
  // to keep the connection open.
  req.set(http::field::connection, "close");
  if (!request.contentType.empty()) {
    req.set(http::field::content_type, request.contentType);
  }
  if (!request.authorization.empty()) {
    req.set(http::field::authorization, request.authorization);
  }
  req.body() = request.body;
  // prepare_payload sets the body length headers; POST and PUT get them even with an empty body
  // (Content-Length: 0), while a body-less GET sends none.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.prepare_payload();
  }
  error_code ec;
  co_await http::async_write(stream, req, withError(ec));
  if (ec) {
    co_return errorFromBoost("HTTP request: ", ec);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body longer than the limit (1,048,576 bytes by default) makes the read fail, and the caller
  // gets an "HTTP response: " error instead of a truncated body.
  parser.body_limit(request.responseBodyLimit);
  co_await http::async_read(stream, buffer, parser, withError(ec));
  if (ec) {
    co_return errorFromBoost("HTTP response: ", ec);
  }
  auto& res = parser.get();
  HttpResponse out;
  // Any status, redirects and server errors included, comes back as a response.
  out.status = res.result_int();
  out.contentType = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

Task<Result<HttpResponse>> httpRequest(HttpRequest request) {
  auto endpoint = parseEndpoint(request.url);
  if (!endpoint.ok() || (endpoint->scheme != "http" && endpoint->scheme != "https")) {
    co_return Error("invalid HTTP URL");
  }
  // The same time point is given to the connect, the stream expiry and the handshake, so they
  // share one budget instead of each getting the full timeout.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // g++ 12 mishandles co_await in a conditional expression or assigned to an
  // existing object: initialise a fresh variable in each branch.
  std::optional<Result<asio::ip::tcp::socket>> connected;
  if (request.proxy.empty()) {
    auto direct = co_await connectTcp(*endpoint, deadline);
    connected.emplace(std::move(direct));
  } else {
    auto proxied = co_await connectThroughProxy(request.proxy, *endpoint, deadline);
    connected.emplace(std::move(proxied));
  }
  // Both branches above emplace, so `connected` is always engaged here.
  Result<asio::ip::tcp::socket>& socket = *connected;
  if (!socket.ok()) {
    co_return std::move(socket).error();
  }
  if (!endpoint->secure()) {
    beast::tcp_stream stream(std::move(*socket));
    stream.expires_at(deadline);
    co_return co_await exchange(stream, *endpoint, request);
  }
  auto tls = clientTlsContext(request.caFile);
  if (!tls.ok()) {
    co_return std::move(tls).error();
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(*socket), **tls);
  error_code ec;
  // Server Name Indication is sent only for names: make_address succeeds on an IP literal, which
  // TLS does not carry as a server name.
  asio::ip::make_address(endpoint->host, ec);
  if (ec) {
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(endpoint->host.c_str()));
  }
  // The certificate is checked against the URL's host, whether it is a name or an address.
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint->host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  // For a name, make_address left an error in `ec`; it is cleared so the handshake result is read
  // on its own.
  ec = {};
  co_await stream.async_handshake(asio::ssl::stream_base::client, withError(ec));
  if (ec) {
    co_return errorFromBoost("TLS handshake failed: ", ec);
  }
  co_return co_await exchange(stream, *endpoint, request);
}

}  // namespace zarn::net
