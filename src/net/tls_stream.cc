// The only translation unit that instantiates Asio's TLS stream (over the
// type-erased ByteLayer); everything above it sees plain functions.
#include "net/tls_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/ssl.h>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/context_hook.h"
#include "net/websocket_byte_stream.h"

namespace zarn::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A ByteLayer shaped as an Asio AsyncReadStream and AsyncWriteStream, so that
// asio::ssl::stream can run on it.
class LayerStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = LayerStream;

  explicit LayerStream(ByteLayer& layer) : layer_(&layer) {}

  executor_type get_executor() const { return layer_->executor(); }  // NOLINT(readability-identifier-naming)
  lowest_layer_type& lowest_layer() { return *this; }                // NOLINT(readability-identifier-naming)

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers,  // NOLINT(readability-identifier-naming)
                       Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ByteLayer* layer, asio::mutable_buffer buffer) {
          layer->startRead(buffer, ByteLayer::IoCompletion(std::move(handler)));
        },
        token, layer_, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers,  // NOLINT(readability-identifier-naming)
                        Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ByteLayer* layer, asio::const_buffer data) {
          layer->startWrite(data, ByteLayer::IoCompletion(std::move(handler)));
        },
        token, layer_, firstBuffer<asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) {
        return b;
      }
    }
    return Buffer();
  }

  ByteLayer* layer_;
};

class SocketLayer final : public ByteLayer {
 public:
  explicit SocketLayer(asio::generic::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor executor() const override { return socket_.get_executor(); }
  void startRead(asio::mutable_buffer buffer, IoCompletion done) override {
    socket_.async_read_some(buffer, std::move(done));
  }
  void startWrite(asio::const_buffer data, IoCompletion done) override {
    socket_.async_write_some(data, std::move(done));
  }
  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Mutable for get_executor through a const layer.
  mutable asio::generic::stream_protocol::socket socket_;
};

class WebSocketLayer final : public ByteLayer {
 public:
  WebSocketLayer(WebSocketClient& socket, const Context& ctx) : view_(socket, ctx) {}

  asio::any_io_executor executor() const override { return view_.get_executor(); }
  void startRead(asio::mutable_buffer buffer, IoCompletion done) override {
    view_.async_read_some(buffer, std::move(done));
  }
  void startWrite(asio::const_buffer data, IoCompletion done) override {
    view_.async_write_some(data, std::move(done));
  }
  void close() override { view_.close(); }

 private:
  WebSocketByteStream view_;
};

asio::ssl::context sharedContext(SSL_CTX* ctx) {
  // Asio's context frees what it holds; it holds one more reference.
  SSL_CTX_up_ref(ctx);
  return asio::ssl::context(ctx);
}

}  // namespace

Result<std::unique_ptr<ByteLayer>> socketByteLayer(const asio::any_io_executor& executor, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int code = errno;
    ::close(fd);
    return Error::fromErrno(code);
  }
  asio::generic::stream_protocol::socket socket(executor);
  error_code ec;
  socket.assign(asio::generic::stream_protocol(address.ss_family, 0), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return std::unique_ptr<ByteLayer>(std::make_unique<SocketLayer>(std::move(socket)));
}

std::unique_ptr<ByteLayer> webSocketByteLayer(WebSocketClient& socket, const Context& ctx) {
  return std::make_unique<WebSocketLayer>(socket, ctx);
}

struct TlsStream::Impl {
  Impl(std::unique_ptr<ByteLayer> l, SSL_CTX* ctx, const Context& context)
      : layer(std::move(l)),
        sslContext(sharedContext(ctx)),
        stream(*layer, sslContext),
        timer(layer->executor()),
        hook(context, layer->executor(), [this] { layer->close(); }) {}

  Error failure(const error_code& ec) const {
    if (timedOut) {
      return Error("i/o timeout");
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Error::withPayload("end of stream", EndOfStream{});
    }
    return Error(ec.message());
  }

  std::unique_ptr<ByteLayer> layer;
  asio::ssl::context sslContext;
  asio::ssl::stream<LayerStream> stream;
  asio::steady_timer timer;
  bool timedOut = false;
  ContextHook hook;  // last: its action uses the members above
};

TlsStream::TlsStream(std::unique_ptr<ByteLayer> layer, SSL_CTX* sslContext, const Context& ctx)
    : impl_(std::make_unique<Impl>(std::move(layer), sslContext, ctx)) {}

TlsStream::~TlsStream() = default;

SSL* TlsStream::nativeHandle() { return impl_->stream.native_handle(); }

asio::any_io_executor TlsStream::executor() const { return impl_->layer->executor(); }

Task<Status> TlsStream::handshake(bool server) {
  error_code ec;
  co_await impl_->stream.async_handshake(
      server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return impl_->failure(ec);
  }
  co_return okStatus();
}

Task<Result<std::size_t>> TlsStream::readSome(asio::mutable_buffer buffer) {
  error_code ec;
  const std::size_t n =
      co_await impl_->stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return impl_->failure(ec);
  }
  co_return n;
}

Task<Status> TlsStream::writeAll(asio::const_buffer data) {
  error_code ec;
  co_await asio::async_write(impl_->stream, data, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return impl_->failure(ec);
  }
  co_return okStatus();
}

void TlsStream::setDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->timer.expires_at(deadline);
  // Only a timer that really expired touches the stream: a cancelled or
  // destroyed timer completes with operation_aborted.
  impl_->timer.async_wait([impl = impl_.get()](error_code ec) {
    if (!ec) {
      impl->timedOut = true;
      impl->layer->close();
    }
  });
}

void TlsStream::clearDeadline() { impl_->timer.cancel(); }

void TlsStream::close() { impl_->layer->close(); }

}  // namespace zarn::net
