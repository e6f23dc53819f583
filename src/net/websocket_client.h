// A WebSocket client over ws or wss: opens with an optional Authorization
// header, a read limit and a bounded opening handshake, then reads and writes
// whole text or binary messages.
//
// A WebSocketClient is owned by one task and used on one executor (strand):
// at most one read and one write may be outstanding at a time, and `abort`
// must be called on that executor too. Destroy it before its io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zarn::net {

template <class T>
using Task = boost::asio::awaitable<T>;

struct WebSocketOptions {
  // The Authorization header value ("Bearer …"); left out when empty.
  std::string authorization;
  // Larger incoming messages end the socket with an error.
  std::size_t readMessageMax = 65536;
  // Bounds name resolution, connection, TLS and the HTTP upgrade together.
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(10);
  // For wss: a PEM file of trust anchors used instead of the system's roots
  // (relays with a private authority, tests). The host name is checked either way.
  std::string caFile;
  // An HTTP proxy ("http://[user:password@]host[:port]") through which the
  // connection is tunnelled with CONNECT; empty for a direct connection.
  // `proxyFor` (net/proxy.h) chooses it from the environment's settings.
  std::string proxy;
};

// Payload of every error from `WebSocketClient::open`: the HTTP status of the
// server's refusal of the upgrade, or 0 when no HTTP answer arrived
// (connection, TLS or time-out failure), and the refusal's body.
struct WebSocketOpenFailure {
  unsigned status = 0;
  std::string body;
};

// Payload of the error a read returns when the peer closed the socket with a
// closing handshake.
struct WebSocketClosed {
  unsigned code = 0;
  std::string reason;
};

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kBinary;
  std::string data;
};

class WebSocketClient {
 public:
  // Opens `url` (ws:// or wss://) on the calling coroutine's executor.
  static Task<Result<std::unique_ptr<WebSocketClient>>> open(std::string url, WebSocketOptions options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next whole message. A closing handshake from the peer gives an error
  // with the WebSocketClosed payload.
  Task<Result<Message>> read();
  Task<Status> write(MessageKind kind, std::string_view data);
  // Closing handshake with `code` (1000 normal), bounded by the open time-out.
  Task<Status> close(unsigned code = 1000);
  // Closes the connection at once, without a closing handshake; pending
  // operations complete with errors.
  void abort();

  // Byte-level access for WebSocketByteStream (net/websocket_byte_stream.h);
  // other code uses read and write. Same rules: one read and one write at a
  // time, on the socket's executor; `done` runs on its associated executor.
  using IoCompletion = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Reads the next bytes of the current message, or of the next one, into the
  // non-empty `buffer`; Beast's errors as they are (websocket::error::closed
  // after a closing handshake from the peer).
  void asyncReadSome(boost::asio::mutable_buffer buffer, IoCompletion done);
  // Sends `data` as one binary message.
  void asyncWriteBinary(boost::asio::const_buffer data, IoCompletion done);
  // Whether the message the last read took bytes from is a text message.
  bool readingText() const;
  boost::asio::any_io_executor executor() const;

  struct Impl;  // the stream itself, defined where Beast is compiled

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
