/*
 * Opens a WebSocket client connection and hands every later operation to an implementation chosen
 * by the URL's scheme. `open` parses the URL and connects directly or through a proxy. For wss it
 * then builds a TLS stream and runs the TLS handshake. The WebSocket upgrade comes last, and one
 * deadline derived from `openTimeout` bounds all of these steps. Every error `open` returns is
 * built by `openFailure`, so it carries a WebSocketOpenFailure payload. StreamImpl wraps a Beast
 * WebSocket stream over plain TCP or TLS over TCP; whole-message reads collect into its flat
 * buffer, and byte-level operations pass Beast's completions through ForwardToErased.
 */
#include "net/websocket_client.h"

#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/client_connect.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// The payload's status is the HTTP status of a refused upgrade, or 0 when no HTTP answer arrived,
// so callers can tell a refusal from a transport failure.
Error openFailure(std::string message, unsigned status = 0, std::string body = {}) {
  return Error::withPayload(std::move(message), WebSocketOpenFailure{status, std::move(body)});
}

// Awaited operations store their error in `ec` instead of throwing, so each caller must test `ec`
// after its co_await.
auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// Hides whether TLS sits under the WebSocket, so WebSocketClient holds one pointer type for both
// plain and TLS streams.
struct WebSocketClient::Impl {
  virtual ~Impl() = default;
  virtual Task<Result<Message>> read() = 0;
  virtual Task<Status> write(MessageKind kind, std::string_view data) = 0;
  virtual Task<Status> close(unsigned code) = 0;
  virtual void abort() = 0;
  virtual void asyncReadSome(asio::mutable_buffer buffer, IoCompletion done) = 0;
  virtual void asyncWriteBinary(asio::const_buffer data, IoCompletion done) = 0;
  virtual bool readingText() const = 0;
  virtual asio::any_io_executor executor() const = 0;
};

namespace {

using IoCompletion = WebSocketClient::IoCompletion;

// Hands a Beast completion on to a type-erased handler. Beast needs a full I/O
// executor, which the erased handler's executor is not: Beast completes on the
// stream's executor, and the handler then runs on its own (at once when that is
// the current one).
struct ForwardToErased {
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;
  executor_type get_executor() const noexcept { return executor; }  // NOLINT(readability-identifier-naming)
  // Passing on the erased handler's cancellation slot lets a per-operation cancellation reach
  // Beast's operation.
  cancellation_slot_type get_cancellation_slot() const noexcept {   // NOLINT(readability-identifier-naming)
    return done.get_cancellation_slot();
  }
  // append binds Beast's error and byte count to `done`; dispatch runs it at once when already on
  // its executor, otherwise queues it there.
  void operator()(error_code ec, std::size_t n) { asio::dispatch(asio::append(std::move(done), ec, n)); }

  // The WebSocket stream's executor, reported to Beast as the one this completion belongs to.
  asio::any_io_executor executor;
  IoCompletion done;
};

// The WebSocket over one kind of lower layer (TCP, or TLS over TCP).
template <class NextLayer>
class StreamImpl final : public WebSocketClient::Impl {
 public:
  // Arguments for the Beast stream: a connected TCP socket for PlainImpl, or a socket plus the TLS
  // context for TlsImpl, as `open` passes them.
  template <class... Args>
  StreamImpl(std::shared_ptr<asio::ssl::context> tls, std::chrono::steady_clock::duration closeTimeout,
             Args&&... args)
      : tls_(std::move(tls)), closeTimeout_(closeTimeout), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  Task<Status> handshake(const Endpoint& endpoint, const WebSocketOptions& options,
                         std::chrono::steady_clock::time_point deadline) {
    // The decorator adds the Authorization header to the upgrade request only when a value was
    // given.
    ws_.set_option(
        websocket::stream_base::decorator([auth = options.authorization](websocket::request_type& req) {
          if (!auth.empty()) {
            req.set(beast::http::field::authorization, auth);
          }
        }));
    // A message larger than this makes the read fail.
    ws_.read_message_max(options.readMessageMax);
    // Client frames are masked: a larger write buffer saves much of that cost.
    ws_.write_buffer_bytes(65536);
    // Disabling client-side permessage-deflate means no compression is offered in the upgrade
    // request.
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    // The same deadline as the connection and TLS steps, so the whole opening stays within
    // `openTimeout`; expires_never afterwards keeps it from limiting later reads and writes.
    beast::get_lowest_layer(ws_).expires_at(deadline);
    websocket::response_type response;
    error_code ec;
    co_await ws_.async_handshake(response, endpoint.hostHeader(), endpoint.target, withError(ec));
    beast::get_lowest_layer(ws_).expires_never();
    // upgrade_declined means the server answered with an HTTP status other than 101; for example a
    // 401 gives "websocket upgrade refused (HTTP 401)" with status 401 and the response body.
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = response.result_int();
      co_return openFailure("websocket upgrade refused (HTTP " + std::to_string(status) + ")", status,
                            response.body());
    }
    if (ec) {
      // beast::error::timeout comes from the TCP layer's expiry set above.
      co_return openFailure(ec == beast::error::timeout ? "websocket opening timed out"
                                                        : "websocket opening failed: " + ec.message());
    }
    co_return okStatus();
  }

  Task<Result<Message>> read() override {
    error_code ec;
    // async_read collects one whole message into `buffer_`, which is reused from one read to the
    // next.
    co_await ws_.async_read(buffer_, withError(ec));
    // Beast reports `closed` after the peer's closing handshake; the close code and reason text
    // become the WebSocketClosed payload.
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      co_return Error::withPayload("websocket closed by peer",
                                   WebSocketClosed{static_cast<unsigned>(reason.code),
                                                   std::string(reason.reason.c_str(), reason.reason.size())});
    }
    if (ec) {
      co_return errorFromBoost("websocket read: ", ec);
    }
    Message m;
    // got_text tells the opcode of the message just read.
    m.kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    m.data = beast::buffers_to_string(buffer_.data());
    // Emptying the buffer keeps the next message from being appended to this one.
    buffer_.consume(buffer_.size());
    co_return m;
  }

  Task<Status> write(MessageKind kind, std::string_view data) override {
    // The opcode is set on each call, because successive writes may alternate between text and
    // binary.
    ws_.text(kind == MessageKind::kText);
    error_code ec;
    co_await ws_.async_write(asio::buffer(data.data(), data.size()), withError(ec));
    if (ec) {
      co_return errorFromBoost("websocket write: ", ec);
    }
    co_return okStatus();
  }

  Task<Status> close(unsigned code) override {
    // The closing handshake runs under the stream's own time-out from here on.
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = closeTimeout_;
    ws_.set_option(t);
    error_code ec;
    co_await ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), withError(ec));
    if (ec) {
      // A failed closing handshake leaves the stream unusable, so the TCP socket is closed as
      // well.
      abort();
      co_return errorFromBoost("websocket close: ", ec);
    }
    co_return okStatus();
  }

  void abort() override {
    // Shutdown errors are ignored, since the socket may already be disconnected; closing the TCP
    // layer then ends pending operations with errors.
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  // Reads the next bytes of the current or next message; Beast's result goes unchanged to `done`.
  void asyncReadSome(asio::mutable_buffer buffer, IoCompletion done) override {
    ws_.async_read_some(buffer, ForwardToErased{ws_.get_executor(), std::move(done)});
  }

  void asyncWriteBinary(asio::const_buffer data, IoCompletion done) override {
    // Switched back to binary on each call, because `write` may have left the stream in text mode.
    ws_.binary(true);
    ws_.async_write(data, ForwardToErased{ws_.get_executor(), std::move(done)});
  }

  bool readingText() const override { return ws_.got_text(); }

  asio::any_io_executor executor() const override {
    // Beast's get_executor is not a const member, hence the cast.
    return const_cast<websocket::stream<NextLayer>&>(ws_).get_executor();
  }

 private:
  // Declared before `ws_`, so it is destroyed after the stream; it is null for PlainImpl.
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  // Limit for the closing handshake; `open` sets it to the open time-out.
  std::chrono::steady_clock::duration closeTimeout_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Private: only `open` creates clients, always with a non-null implementation, so the forwarding
// methods below may dereference `impl_`.
WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

Task<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::open(std::string url,
                                                                     WebSocketOptions options) {
  auto endpoint = parseEndpoint(url);
  // Any other scheme, such as http, fails here with status 0, before any connection is made.
  if (!endpoint.ok() || (endpoint->scheme != "ws" && endpoint->scheme != "wss")) {
    co_return openFailure("invalid WebSocket URL");
  }
  // One absolute deadline shared by the connection, the TLS handshake and the upgrade.
  const auto deadline = std::chrono::steady_clock::now() + options.openTimeout;
  // g++ 12 miscompiles co_await inside a conditional expression: keep them in statements.
  // Nor assign a co_await result to an existing object: g++ 12 then destroys
  // the connected socket early. Initialise a fresh variable in each branch.
  std::optional<Result<asio::ip::tcp::socket>> connected;
  if (options.proxy.empty()) {
    auto direct = co_await connectTcp(*endpoint, deadline);
    connected.emplace(std::move(direct));
  } else {
    auto proxied = co_await connectThroughProxy(options.proxy, *endpoint, deadline);
    connected.emplace(std::move(proxied));
  }
  Result<asio::ip::tcp::socket>& socket = *connected;
  if (!socket.ok()) {
    co_return openFailure("websocket opening failed: " + socket.error().message());
  }
  if (!endpoint->secure()) {
    // A plain stream needs no TLS context, so null is stored.
    auto impl = std::make_unique<PlainImpl>(nullptr, options.openTimeout, std::move(*socket));
    if (auto st = co_await impl->handshake(*endpoint, options, deadline); !st.ok()) {
      co_return std::move(st).error();
    }
    co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
  }
  auto tls = clientTlsContext(options.caFile);
  if (!tls.ok()) {
    co_return openFailure(tls.error().message());
  }
  // The shared context is kept by the StreamImpl and also passed by reference to the TLS stream
  // built on it.
  auto impl = std::make_unique<TlsImpl>(*tls, options.openTimeout, std::move(*socket), **tls);
  auto& tlsStream = impl->ws().next_layer();
  error_code ec;
  asio::ip::make_address(endpoint->host, ec);
  if (ec) {
    // Server name indication only for names, as TLS requires.
    SSL_ctrl(tlsStream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(endpoint->host.c_str()));
  }
  // The server certificate must match the host, whether it is a name or an address.
  tlsStream.set_verify_callback(asio::ssl::host_name_verification(endpoint->host));
  beast::get_lowest_layer(impl->ws()).expires_at(deadline);
  // Cleared because make_address leaves an error in `ec` for host names.
  ec = {};
  co_await tlsStream.async_handshake(asio::ssl::stream_base::client, withError(ec));
  if (ec) {
    co_return openFailure(ec == beast::error::timeout ? "websocket opening timed out"
                                                      : "TLS handshake failed: " + ec.message());
  }
  // The upgrade re-arms the same deadline and clears it once it has finished.
  if (auto st = co_await impl->handshake(*endpoint, options, deadline); !st.ok()) {
    co_return std::move(st).error();
  }
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Task<Result<Message>> WebSocketClient::read() { return impl_->read(); }
Task<Status> WebSocketClient::write(MessageKind kind, std::string_view data) {
  return impl_->write(kind, data);
}
Task<Status> WebSocketClient::close(unsigned code) { return impl_->close(code); }
void WebSocketClient::abort() { impl_->abort(); }
void WebSocketClient::asyncReadSome(asio::mutable_buffer buffer, IoCompletion done) {
  impl_->asyncReadSome(buffer, std::move(done));
}
void WebSocketClient::asyncWriteBinary(asio::const_buffer data, IoCompletion done) {
  impl_->asyncWriteBinary(data, std::move(done));
}
bool WebSocketClient::readingText() const { return impl_->readingText(); }
asio::any_io_executor WebSocketClient::executor() const { return impl_->executor(); }

}  // namespace zarn::net
