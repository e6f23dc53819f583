/*
 * Builds the end-to-end channel over a paired tunnel socket or any byte layer. secureOverLayer
 * loads the TLS configuration for the peer and service and runs the handshake under the handshake
 * limit. It then wraps the stream in a TlsChannel and runs the service binding under the binding
 * limit, and only after that turns on write batching. In exchangeBinding the client sends its
 * binding and waits for the identical echo, while the server reads it, decides with acceptBinding
 * and echoes the payload. TlsChannel::write corks the stream view around each TLS write once
 * batching is on, so the records of one write leave together.
 */
#include "relay/tls_channel.h"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/tls_config.h"

namespace zarn::relay {

namespace {

// Both overloads give kBindingFailedText; the second keeps the given error as the wrapped cause,
// so callers see one text whether the peer went away or answered wrongly.
Error bindingFailed() { return Error(std::string(kBindingFailedText)); }
Error bindingFailed(const Error& cause) { return Error::replaceText(std::string(kBindingFailedText), cause); }

// Why the handshake failed: our own verification's refusal when it refused,
// else the TLS error itself. Callers show only kTlsFailedText.
Error handshakeFailure(net::TlsStream& stream, const Error& tlsError) {
  Error cause = tlsError;
  // refusalOf reads what our own verification recorded on the native handle. Pin and invited-leaf
  // refusals map to fixed texts, a chain refusal brings its own detail text, and without a
  // recorded refusal the TLS error stays the cause.
  if (std::optional<crypto::TlsRefusal> refusal = crypto::TlsContext::refusalOf(stream.nativeHandle())) {
    switch (refusal->kind) {
      case crypto::TlsRefusalKind::kPinMismatch:
        cause = Error(std::string(kPinMismatchText));
        break;
      case crypto::TlsRefusalKind::kInvalidInvitedLeaf:
        cause = Error(std::string(kInvalidInvitedCertificateText));
        break;
      case crypto::TlsRefusalKind::kChain:
        cause = Error(refusal->detail);
        break;
    }
  }
  return Error::replaceText(std::string(kTlsFailedText), cause);
}

// The binding step once TLS is up; the deadline is already set.
net::Task<Result<std::string>> exchangeBinding(TlsChannel& channel, crypto::TlsSide side,
                                               std::string_view service, std::string* mode) {
  if (side == crypto::TlsSide::kClient) {
    // A null `mode` on the client means a plain binding, the service alone. For example, service
    // "ssh" with mode "ssh-access-v1" sends "ssh\nssh-access-v1".
    const std::string binding = bindingFor(service, mode != nullptr ? *mode : std::string_view());
    if (Status sent = co_await channel.writeFrame(FrameKind::kControl, binding); !sent.ok()) {
      co_return std::move(sent).error();
    }
    // With TLS 1.3 the server judges our certificate after our handshake has
    // completed: its answer here is the proof that it accepted us.
    Result<FrameView> answer = co_await channel.frames().next();
    if (!answer.ok()) {
      co_return bindingFailed(answer.error());
    }
    // The server echoes exactly the payload it accepted, so any other kind or payload means it
    // refused us or disagrees on the service or mode.
    if (answer->kind != FrameKind::kControl || answer->payload != binding) {
      co_return bindingFailed();
    }
    co_return binding;
  }

  // Server side: the first frame after the handshake must be the caller's binding.
  Result<FrameView> received = co_await channel.frames().next();
  if (!received.ok()) {
    co_return bindingFailed(received.error());
  }
  if (received->kind != FrameKind::kControl) {
    co_return bindingFailed();
  }
  // A non-null `mode` is the server's slot, and its presence alone is what permits modes.
  Result<std::string> accepted = acceptBinding(service, received->payload, mode != nullptr);
  if (!accepted.ok()) {
    co_return std::move(accepted).error();
  }
  // The echo is the received payload itself, and the same string is returned as the agreed
  // binding.
  const std::string payload(received->payload);
  if (Status sent = co_await channel.writeFrame(FrameKind::kControl, payload); !sent.ok()) {
    co_return std::move(sent).error();
  }
  // The slot is written only after the echo went out, so a failed write leaves the caller's mode
  // untouched.
  if (mode != nullptr) {
    *mode = *accepted;
  }
  co_return payload;
}

// The stream view of a paired tunnel socket as the TLS stream's layer, kept
// reachable by the channel for batching its writes. Owned by the TLS stream;
// used on the socket's executor.
class BatchingWebSocketLayer final : public net::ByteLayer {
 public:
  BatchingWebSocketLayer(net::WebSocketClient& socket, const Context& ctx) : view_(socket, ctx) {}

  boost::asio::any_io_executor executor() const override { return view_.get_executor(); }
  void startRead(boost::asio::mutable_buffer buffer, IoCompletion done) override {
    view_.startRead(buffer, std::move(done));
  }
  void startWrite(boost::asio::const_buffer data, IoCompletion done) override {
    view_.startWrite(data, std::move(done));
  }
  void close() override { view_.close(); }
  net::WebSocketByteStream& view() { return view_; }

 private:
  net::WebSocketByteStream view_;
};

// `batching` is the view inside `layer`, or null for a layer without one. The TLS stream takes
// ownership of the layer, so the pointer stays valid only while the channel holds that stream.
net::Task<Result<std::unique_ptr<TlsChannel>>> secureOverLayer(
    const Context& ctx, const profile::Config& config, std::unique_ptr<net::ByteLayer> layer,
    net::WebSocketByteStream* batching, crypto::TlsSide side, std::string* mode, const Paired& paired,
    WallTime now, ChannelLimits limits) {
  Result<crypto::TlsContext> tls = tlsConfig(config, paired.peer, paired.service, side, now);
  if (!tls.ok()) {
    co_return std::move(tls).error();
  }
  auto stream = std::make_unique<net::TlsStream>(std::move(layer), tls->sslContext(), ctx);
  if (Status configured = tls->configureConnection(stream->nativeHandle()); !configured.ok()) {
    co_return Error::replaceText(std::string(kTlsFailedText), configured.error());
  }

  // Each deadline is cleared after its step succeeds, so the data phase that follows runs without
  // a time limit.
  stream->setDeadline(Clock::now() + limits.handshake);
  if (Status shaken = co_await stream->handshake(side == crypto::TlsSide::kServer); !shaken.ok()) {
    co_return handshakeFailure(*stream, shaken.error());
  }
  stream->clearDeadline();

  auto channel = std::make_unique<TlsChannel>(std::move(stream), std::move(tls).value(), batching);
  channel->stream().setDeadline(Clock::now() + limits.binding);
  Result<std::string> bound = co_await exchangeBinding(*channel, side, paired.service, mode);
  if (!bound.ok()) {
    co_return std::move(bound).error();
  }
  channel->stream().clearDeadline();
  // Enabled only now, so the handshake and the binding still leave as one message per TLS record.
  channel->enableBatching();
  co_return std::move(channel);
}

}  // namespace

TlsChannel::TlsChannel(std::unique_ptr<net::TlsStream> stream, crypto::TlsContext tls,
                       net::WebSocketByteStream* batching)
    : stream_(std::move(stream)),
      tls_(std::move(tls)),
      batching_(batching),
      source_(*stream_),
      frames_(source_) {}

TlsChannel::~TlsChannel() = default;

net::Task<Status> TlsChannel::write(boost::asio::const_buffer data) {
  if (!batchingEnabled_) {
    co_return co_await stream_->writeAll(data);
  }
  // cork holds the records that writeAll produces in the view; uncork hands them to the socket as
  // one tunnel message.
  batching_->cork();
  Status written = co_await stream_->writeAll(data);
  // Always ends the batch, also after a failed write, so that nothing stays corked.
  boost::system::error_code ec;
  co_await batching_->async_uncork(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!written.ok()) {
    co_return written;
  }
  // A write error takes precedence over an uncork error, since it is returned first.
  if (ec) {
    co_return Error(ec.message());
  }
  co_return okStatus();
}

std::optional<crypto::Certificate> TlsChannel::peerCertificate() {
  return crypto::TlsContext::peerCertificateOf(stream_->nativeHandle());
}

std::string bindingFor(std::string_view service, std::string_view mode) {
  std::string binding(service);
  if (!mode.empty()) {
    binding += '\n';
    binding += mode;
  }
  return binding;
}

Result<std::string> acceptBinding(std::string_view service, std::string_view payload, bool modesAllowed) {
  // Only the exact payload "ssh\nssh-access-v1" on service "ssh" with a slot yields the mode. A
  // payload such as "ssh\n" or one with a trailing line feed falls through to the plain comparison
  // and fails there.
  if (modesAllowed && service == kSSHService && payload == bindingFor(kSSHService, kSSHAccessMode)) {
    return std::string(kSSHAccessMode);
  }
  if (payload != service) {
    return bindingFailed();
  }
  // The empty mode stands for a plain session.
  return std::string();
}

net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(
    const Context& ctx, const profile::Config& config, std::unique_ptr<net::ByteLayer> layer,
    crypto::TlsSide side, std::string* mode, const Paired& paired, WallTime now, ChannelLimits limits) {
  // Without a view, enableBatching leaves batching off, so this overload never batches.
  net::WebSocketByteStream* const noBatching = nullptr;
  co_return co_await secureOverLayer(ctx, config, std::move(layer), noBatching, side, mode, paired, now,
                                     limits);
}

net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(const Context& ctx,
                                                              const profile::Config& config,
                                                              PairedSocket& socket, crypto::TlsSide side,
                                                              std::string* mode, const Paired& paired) {
  // The layer is about to move into the TLS stream, so the address of its view is taken here
  // first.
  auto batchingLayer = std::make_unique<BatchingWebSocketLayer>(socket.socket(), ctx);
  net::WebSocketByteStream* const view = &batchingLayer->view();
  std::unique_ptr<net::ByteLayer> layer = std::move(batchingLayer);
  // Takes the wall clock for certificate checks and the default limits of 10 s for each step.
  const WallTime now = WallClock::now();
  const ChannelLimits limits;
  co_return co_await secureOverLayer(ctx, config, std::move(layer), view, side, mode, paired, now, limits);
}

}  // namespace zarn::relay
