#include "net/websocket_byte_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/context_hook.h"

namespace zarn::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The largest message a tunnel socket accepts; writes are cut to it.
constexpr std::size_t kMaxMessageBytes = 65536;
// Reads from the socket go through a buffer that holds a whole message, so one
// socket read serves the several smaller reads TLS makes of it (one per record).
constexpr std::size_t kReadAheadBytes = kMaxMessageBytes;

// Boost's error_category has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ByteStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zarn.websocket_byte_stream"; }
  std::string message(int value) const override {
    switch (static_cast<ByteStreamError>(value)) {
      case ByteStreamError::kTextMessage:
        return "text message on a binary tunnel";
    }
    return "websocket byte stream error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& byteStreamCategory() {
  static const ByteStreamCategory category;
  return category;
}

struct WebSocketByteStream::Impl {
  Impl(WebSocketClient& s, const Context& ctx)
      : socket(s),
        executor(s.executor()),
        readTimer(executor),
        writeTimer(executor),
        hook(ctx, executor, [this] { shutDown(asio::error::operation_aborted); }) {}

  // Closes the socket once; `cause` is what every operation reports from now on.
  void shutDown(error_code cause) {
    if (!endCause) {
      endCause = cause;
      socket.abort();
    }
    readTimer.cancel();
    writeTimer.cancel();
  }

  // Our meaning of an error from the socket.
  error_code translate(error_code ec) const {
    if (endCause) {
      return endCause;
    }
    if (ec == boost::beast::websocket::error::closed) {
      return asio::error::eof;
    }
    return ec;
  }

  void armDeadline(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    // Only a timer that really expired touches `this`: a cancelled or destroyed
    // timer completes with operation_aborted.
    timer.async_wait([this](error_code ec) {
      if (!ec) {
        shutDown(asio::error::timed_out);
      }
    });
  }

  // Completes `done` as if posted: never from inside the initiating call.
  void completeLater(IoCompletion done, error_code ec, std::size_t n) {
    asio::post(executor, asio::append(std::move(done), ec, n));
  }

  WebSocketClient& socket;
  asio::any_io_executor executor;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  error_code endCause;     // set when we closed the socket
  error_code readFailure;  // the error that ended the incoming stream, repeated to later reads
  bool corked = false;
  std::vector<unsigned char> pending;  // the batch's message so far, while corked
  // Bytes read from the socket and not yet handed on: ahead[aheadPos, aheadEnd).
  // Allocated at the first read, so a socket that never reads holds none.
  std::vector<unsigned char> ahead;
  std::size_t aheadPos = 0;
  std::size_t aheadEnd = 0;

  // Moves buffered bytes into `buffer`; how many.
  std::size_t takeAhead(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), aheadEnd - aheadPos);
    std::memcpy(buffer.data(), ahead.data() + aheadPos, n);
    aheadPos += n;
    return n;
  }
  ContextHook hook;  // last: its action uses the members above
};

namespace {

// The completion of one socket operation, forwarding the caller's executor
// and cancellation slot so that Beast completes in the caller's context and a
// cancelled caller cancels the socket operation.
template <class Derived>
struct ForwardingOp {
  using executor_type = asio::any_completion_executor;
  using cancellation_slot_type = asio::cancellation_slot;
  executor_type get_executor() const noexcept {  // NOLINT(readability-identifier-naming)
    return asio::get_associated_executor(done, impl->executor);
  }
  cancellation_slot_type get_cancellation_slot() const noexcept {  // NOLINT(readability-identifier-naming)
    return asio::get_associated_cancellation_slot(done);
  }
  WebSocketByteStream::Impl* impl;
  WebSocketByteStream::IoCompletion done;
};

// A socket read into the read-ahead buffer on behalf of a caller's read of `buffer`.
struct ReadOp : ForwardingOp<ReadOp> {
  asio::mutable_buffer buffer;

  void operator()(error_code ec, std::size_t n) {
    if (!ec && impl->socket.readingText()) {
      ec = ByteStreamError::kTextMessage;
    } else if (!ec && n == 0) {
      // An empty binary message or frame: nothing to hand on, read on.
      auto* socket = &impl->socket;
      socket->asyncReadSome(asio::buffer(impl->ahead), WebSocketByteStream::IoCompletion(std::move(*this)));
      return;
    }
    if (ec) {
      ec = impl->translate(ec);
      impl->readFailure = ec;
      n = 0;
    } else {
      impl->aheadPos = 0;
      impl->aheadEnd = n;
      n = impl->takeAhead(buffer);
    }
    auto d = std::move(done);
    std::move(d)(ec, n);
  }
};

struct WriteOp : ForwardingOp<WriteOp> {
  void operator()(error_code ec, std::size_t n) {
    if (ec) {
      ec = impl->translate(ec);
      n = 0;
    }
    auto d = std::move(done);
    std::move(d)(ec, n);
  }
};

// The pending message of a batch has been sent: then either the write that
// did not fit starts the next message (`next` non-empty), or the batch has ended.
struct FlushOp : ForwardingOp<FlushOp> {
  asio::const_buffer next;
  WebSocketByteStream* stream;

  void operator()(error_code ec, std::size_t) {
    impl->pending.clear();
    if (ec) {
      ec = impl->translate(ec);
    } else if (next.size() != 0) {
      stream->startWrite(next, std::move(done));
      return;
    }
    auto d = std::move(done);
    std::move(d)(ec, 0);
  }
};

}  // namespace

WebSocketByteStream::WebSocketByteStream(WebSocketClient& socket, const Context& ctx)
    : impl_(std::make_unique<Impl>(socket, ctx)) {}

WebSocketByteStream::~WebSocketByteStream() = default;

WebSocketByteStream::executor_type WebSocketByteStream::get_executor() const { return impl_->executor; }

void WebSocketByteStream::startRead(asio::mutable_buffer buffer, IoCompletion done) {
  if (impl_->endCause || impl_->readFailure || buffer.size() == 0) {
    // TLS asks for zero bytes to have its completion posted; it must not wait for a message.
    const error_code ec = impl_->endCause ? impl_->endCause : impl_->readFailure;
    impl_->completeLater(std::move(done), ec, 0);
    return;
  }
  if (impl_->aheadPos < impl_->aheadEnd) {
    impl_->completeLater(std::move(done), {}, impl_->takeAhead(buffer));
    return;
  }
  if (impl_->ahead.empty()) {
    impl_->ahead.resize(kReadAheadBytes);
  }
  // Built in place: Asio 1.81's move assignment of a type-erased handler wraps it in itself.
  impl_->socket.asyncReadSome(asio::buffer(impl_->ahead),
                              IoCompletion(ReadOp{{impl_.get(), std::move(done)}, buffer}));
}

void WebSocketByteStream::startWrite(asio::const_buffer data, IoCompletion done) {
  if (impl_->endCause || data.size() == 0) {
    impl_->completeLater(std::move(done), impl_->endCause, 0);
    return;
  }
  if (impl_->corked) {
    std::vector<unsigned char>& pending = impl_->pending;
    const std::size_t n = std::min(data.size(), kMaxMessageBytes);
    if (pending.size() + n <= kMaxMessageBytes) {
      const auto* bytes = static_cast<const unsigned char*>(data.data());
      pending.insert(pending.end(), bytes, bytes + n);
      impl_->completeLater(std::move(done), {}, n);
      return;
    }
    // Full: the pending message goes first, then this write starts the next one.
    impl_->socket.asyncWriteBinary(asio::buffer(pending),
                                   IoCompletion(FlushOp{{impl_.get(), std::move(done)}, data, this}));
    return;
  }
  // A larger message would end the peer's socket: write a part, as write_some may.
  impl_->socket.asyncWriteBinary(asio::buffer(data, kMaxMessageBytes),
                                 IoCompletion(WriteOp{{impl_.get(), std::move(done)}}));
}

void WebSocketByteStream::cork() { impl_->corked = true; }

void WebSocketByteStream::startUncork(IoCompletion done) {
  impl_->corked = false;
  if (impl_->endCause || impl_->pending.empty()) {
    impl_->pending.clear();
    impl_->completeLater(std::move(done), impl_->endCause, 0);
    return;
  }
  impl_->socket.asyncWriteBinary(asio::buffer(impl_->pending),
                                 IoCompletion(FlushOp{{impl_.get(), std::move(done)}, {}, this}));
}

void WebSocketByteStream::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->endCause) {
    impl_->armDeadline(impl_->readTimer, deadline);
  }
}

void WebSocketByteStream::setWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->endCause) {
    impl_->armDeadline(impl_->writeTimer, deadline);
  }
}

void WebSocketByteStream::clearReadDeadline() { impl_->readTimer.cancel(); }
void WebSocketByteStream::clearWriteDeadline() { impl_->writeTimer.cancel(); }

void WebSocketByteStream::close() { impl_->shutDown(asio::error::operation_aborted); }

}  // namespace zarn::net
