// TLS over any byte layer: the end-to-end channel's TLS runs inside a tunnel
// socket's stream view in production and over a plain socket in tests and
// benchmarks. The TLS templates are instantiated once, in tls_stream.cc, over
// the type-erased ByteLayer below.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket_client.h"

// Opaque OpenSSL types; the TLS policy is set up by crypto/tls_context.h.
typedef struct ssl_ctx_st SSL_CTX;  // NOLINT(modernize-use-using)
typedef struct ssl_st SSL;          // NOLINT(modernize-use-using)

namespace zarn::net {

// Payload of the error a read returns when the other side ended the stream.
struct EndOfStream {};

// The layer a TLS stream runs on: a byte stream with at most one read and one
// write outstanding, used on its executor only. Owned by its TlsStream.
class ByteLayer {
 public:
  using IoCompletion = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  virtual ~ByteLayer() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads some bytes into `buffer`. A zero-byte read completes at once, posted
  // (never inside this call), without consuming anything.
  virtual void startRead(boost::asio::mutable_buffer buffer, IoCompletion done) = 0;
  // Writes some of `data` (a message-based layer writes it all, as one message).
  virtual void startWrite(boost::asio::const_buffer data, IoCompletion done) = 0;
  // Closes the layer at once; pending and later operations fail.
  virtual void close() = 0;
};

// A connected stream socket descriptor (TCP, or one end of a socketpair); the
// layer owns it from now on, also when an error is returned.
Result<std::unique_ptr<ByteLayer>> socketByteLayer(const boost::asio::any_io_executor& executor, int fd);

// The byte-stream view of a paired tunnel socket (WebSocketByteStream), bound
// to `ctx`. The socket must outlive the layer; construct on its executor.
std::unique_ptr<ByteLayer> webSocketByteLayer(WebSocketClient& socket, const Context& ctx);

// One TLS connection over a byte layer. Owned by one task and used on the
// layer's executor: one read and one write may be outstanding at a time (full
// duplex). Destroy it there, after its operations have completed.
class TlsStream {
 public:
  // The end of `ctx` closes the layer. `sslContext` is shared (reference counted).
  TlsStream(std::unique_ptr<ByteLayer> layer, SSL_CTX* sslContext, const Context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The connection object, for setting it up before the handshake.
  SSL* nativeHandle();
  boost::asio::any_io_executor executor() const;

  Task<Status> handshake(bool server);
  // Some bytes (at least one). The other side's end of the stream gives an
  // error with the EndOfStream payload.
  Task<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
  // All of `data`, in TLS records of at most 16 KiB.
  Task<Status> writeAll(boost::asio::const_buffer data);

  // When `deadline` passes the layer is closed (the stream is unusable after
  // an interrupted TLS operation) and operations fail with "i/o timeout".
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  void clearDeadline();
  // Closes the layer at once, without a TLS close alert.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
