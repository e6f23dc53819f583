// A byte stream over the binary messages of a WebSocket (a paired tunnel
// socket), shaped as an Asio AsyncReadStream and AsyncWriteStream so that TLS
// runs on top of it: boost::asio::ssl::stream<WebSocketByteStream&>.
//
// Each write sends its bytes as one binary message. Reads return the payloads
// of incoming binary messages as one continuous stream, the unread rest of a
// message staying for the next read; a text message ends the stream with
// ByteStreamError::kTextMessage; a closing handshake from the peer reads as
// end of stream (asio::error::eof). Closing the view, the end of its context,
// and a passed read or write deadline close the socket at once (a WebSocket is
// unusable after an interrupted operation): pending and later operations then
// fail with operation_aborted, or timed_out after a deadline.
//
// Does not own the socket, which must outlive it. Not thread-safe: use it on
// the socket's executor (one read and one write outstanding at a time), and
// destroy it there once its operations have completed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "net/websocket_client.h"

namespace zarn::net {

enum class ByteStreamError {
  kTextMessage = 1,  // a text message arrived where only binary messages may
};

}  // namespace zarn::net

template <>
struct boost::system::is_error_code_enum<zarn::net::ByteStreamError> : std::true_type {};

namespace zarn::net {

const boost::system::error_category& byteStreamCategory();
inline boost::system::error_code make_error_code(
    ByteStreamError e) {  // NOLINT(readability-identifier-naming)
  return {static_cast<int>(e), byteStreamCategory()};
}

class WebSocketByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = WebSocketByteStream;
  using IoCompletion = WebSocketClient::IoCompletion;

  // Bound to `ctx`: when it ends the socket is closed. Construct on the socket's executor.
  WebSocketByteStream(WebSocketClient& socket, const Context& ctx);
  ~WebSocketByteStream();
  WebSocketByteStream(const WebSocketByteStream&) = delete;
  WebSocketByteStream& operator=(const WebSocketByteStream&) = delete;

  executor_type get_executor() const;  // NOLINT(readability-identifier-naming): Asio's names
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Reads into the first non-empty buffer of `buffers`. A read of zero bytes
  // completes at once (posted) and leaves the incoming messages untouched.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, WebSocketByteStream* self, boost::asio::mutable_buffer buffer) {
          self->startRead(buffer, IoCompletion(std::move(handler)));
        },
        token, this, firstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  // Sends the first non-empty buffer of `buffers`, up to 64 KiB of it (the
  // relay's message limit), as one binary message; an empty write sends
  // nothing and completes at once (posted).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, WebSocketByteStream* self, boost::asio::const_buffer data) {
          self->startWrite(data, IoCompletion(std::move(handler)));
        },
        token, this, firstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Deadlines for the operations in one direction; replacing or clearing one
  // takes effect at once. When one passes, the stream is closed (see above).
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);
  void setWriteDeadline(std::chrono::steady_clock::time_point deadline);
  void clearReadDeadline();
  void clearWriteDeadline();

  // Closes the socket at once, without a closing handshake.
  void close();

  // Batching for a writer that hands over one unit in several writes (the
  // TLS records of one frame), so that the unit travels as one message: after
  // cork(), each write is copied into one pending message of at most 64 KiB
  // and completes at once (posted); a write that does not fit sends the
  // pending message first. startUncork ends the batch: it sends what is
  // pending as one message and completes once that was handed to the socket,
  // so that the writer knows every byte of the batch left. Closing drops what
  // is pending; startUncork then fails like a write. The pending buffer is
  // allocated by the first batch and kept for the next ones.
  void cork();
  void startUncork(IoCompletion done);
  template <class Token>
  auto async_uncork(Token&& token) {  // NOLINT(readability-identifier-naming): Asio's names
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, WebSocketByteStream* self) { self->startUncork(IoCompletion(std::move(handler))); },
        token, this);
  }

  // async_read_some and async_write_some on the first non-empty buffer, for
  // callers that hold a type-erased completion already.
  void startRead(boost::asio::mutable_buffer buffer, IoCompletion done);
  void startWrite(boost::asio::const_buffer data, IoCompletion done);

  struct Impl;  // defined where the socket operations are started

 private:
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) {
        return b;
      }
    }
    return Buffer();
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
