#include "relay/tls_channel.h"

#include <utility>

#include "relay/tls_config.h"

namespace zarn::relay {

namespace {

Error bindingFailed() { return Error(std::string(kBindingFailedText)); }
Error bindingFailed(const Error& cause) { return Error::replaceText(std::string(kBindingFailedText), cause); }

// Why the handshake failed: our own verification's refusal when it refused,
// else the TLS error itself. Callers show only kTlsFailedText.
Error handshakeFailure(net::TlsStream& stream, const Error& tlsError) {
  Error cause = tlsError;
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
    if (answer->kind != FrameKind::kControl || answer->payload != binding) {
      co_return bindingFailed();
    }
    co_return binding;
  }

  Result<FrameView> received = co_await channel.frames().next();
  if (!received.ok()) {
    co_return bindingFailed(received.error());
  }
  if (received->kind != FrameKind::kControl) {
    co_return bindingFailed();
  }
  Result<std::string> accepted = acceptBinding(service, received->payload, mode != nullptr);
  if (!accepted.ok()) {
    co_return std::move(accepted).error();
  }
  const std::string payload(received->payload);
  if (Status sent = co_await channel.writeFrame(FrameKind::kControl, payload); !sent.ok()) {
    co_return std::move(sent).error();
  }
  if (mode != nullptr) {
    *mode = *accepted;
  }
  co_return payload;
}

}  // namespace

TlsChannel::TlsChannel(std::unique_ptr<net::TlsStream> stream, crypto::TlsContext tls)
    : stream_(std::move(stream)), tls_(std::move(tls)), source_(*stream_), frames_(source_) {}

TlsChannel::~TlsChannel() = default;

net::Task<Status> TlsChannel::write(boost::asio::const_buffer data) { return stream_->writeAll(data); }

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
  if (modesAllowed && service == kSSHService && payload == bindingFor(kSSHService, kSSHAccessMode)) {
    return std::string(kSSHAccessMode);
  }
  if (payload != service) {
    return bindingFailed();
  }
  return std::string();
}

net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(
    const Context& ctx, const profile::Config& config, std::unique_ptr<net::ByteLayer> layer,
    crypto::TlsSide side, std::string* mode, const Paired& paired, WallTime now, ChannelLimits limits) {
  Result<crypto::TlsContext> tls = tlsConfig(config, paired.peer, paired.service, side, now);
  if (!tls.ok()) {
    co_return std::move(tls).error();
  }
  auto stream = std::make_unique<net::TlsStream>(std::move(layer), tls->sslContext(), ctx);
  if (Status configured = tls->configureConnection(stream->nativeHandle()); !configured.ok()) {
    co_return Error::replaceText(std::string(kTlsFailedText), configured.error());
  }

  stream->setDeadline(Clock::now() + limits.handshake);
  if (Status shaken = co_await stream->handshake(side == crypto::TlsSide::kServer); !shaken.ok()) {
    co_return handshakeFailure(*stream, shaken.error());
  }
  stream->clearDeadline();

  auto channel = std::make_unique<TlsChannel>(std::move(stream), std::move(tls).value());
  channel->stream().setDeadline(Clock::now() + limits.binding);
  Result<std::string> bound = co_await exchangeBinding(*channel, side, paired.service, mode);
  if (!bound.ok()) {
    co_return std::move(bound).error();
  }
  channel->stream().clearDeadline();
  co_return std::move(channel);
}

net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(const Context& ctx,
                                                              const profile::Config& config,
                                                              PairedSocket& socket, crypto::TlsSide side,
                                                              std::string* mode, const Paired& paired) {
  co_return co_await secureWithMode(ctx, config, net::webSocketByteLayer(socket.socket(), ctx), side, mode,
                                    paired, WallClock::now());
}

}  // namespace zarn::relay
