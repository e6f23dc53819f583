// The end-to-end channel of one session: TLS 1.3 between the two devices
// inside a paired tunnel socket, the service binding that proves both sides
// accepted each other and agree on the service and its mode, and the frames
// that everything after it travels in. The provider is the TLS server, the
// caller the TLS client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/tls_context.h"
#include "net/tls_stream.h"
#include "net/websocket_byte_stream.h"
#include "profile/config.h"
#include "relay/dial_relay.h"
#include "relay/frames.h"
#include "relay/pairing_messages.h"

namespace zarn::relay {

inline constexpr std::string_view kTlsFailedText = "end-to-end TLS authentication failed";
inline constexpr std::string_view kPinMismatchText = "peer certificate pin mismatch";
inline constexpr std::string_view kInvalidInvitedCertificateText = "invalid invited device certificate";
inline constexpr std::string_view kBindingFailedText = "encrypted service binding failed";
// The only mode, the SSH access-request exchange; accepted for this service only.
inline constexpr std::string_view kSSHAccessMode = "ssh-access-v1";
inline constexpr std::string_view kSSHService = "ssh";

// An established channel after a successful binding. Owned by the session
// task; must not outlive the tunnel socket (or layer) it runs on. Used on its
// executor: one reader task and one writer task at a time (writers that share
// it serialise their calls themselves).
class TlsChannel final : public ByteWriter {
 public:
  // `batching`, when given, is the tunnel socket's stream view under `stream`:
  // once batching is enabled each write travels as one message.
  TlsChannel(std::unique_ptr<net::TlsStream> stream, crypto::TlsContext tls,
             net::WebSocketByteStream* batching = nullptr);
  ~TlsChannel() override;

  // Frames in, buffered (see FrameReader).
  FrameReader& frames() { return frames_; }
  net::Task<Result<Frame>> readFrame() { return relay::readFrame(frames_); }
  net::Task<Status> writeFrame(FrameKind kind, std::string_view payload) {
    return relay::writeFrame(*this, kind, payload);
  }
  // Bytes out, in one TLS write (a frame already assembled by the caller).
  // With batching enabled, the TLS records of one write leave as one tunnel
  // message instead of one message each; the write completes once all of
  // them were handed to the socket, as without batching.
  net::Task<Status> write(boost::asio::const_buffer data) override;
  // For the data phase: the handshake and the binding keep one message per
  // TLS record. Without a stream view this does nothing.
  void enableBatching() { batchingEnabled_ = batching_ != nullptr; }

  // The certificate the other device presented in the handshake.
  std::optional<crypto::Certificate> peerCertificate();
  net::TlsStream& stream() { return *stream_; }
  boost::asio::any_io_executor executor() const { return stream_->executor(); }
  // Closes the tunnel underneath at once; pending operations fail.
  void close() { stream_->close(); }

 private:
  // Reads the TLS stream for the frame reader.
  class Source final : public ByteReader {
   public:
    explicit Source(net::TlsStream& stream) : stream_(stream) {}
    net::Task<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) override {
      return stream_.readSome(buffer);
    }

   private:
    net::TlsStream& stream_;
  };

  std::unique_ptr<net::TlsStream> stream_;
  crypto::TlsContext tls_;
  net::WebSocketByteStream* batching_;  // owned by stream_'s layer
  bool batchingEnabled_ = false;
  Source source_;
  FrameReader frames_;
};

// The binding a caller sends: the service, or the service, a line feed and the mode.
std::string bindingFor(std::string_view service, std::string_view mode);

// The provider's decision on a received binding for `service`: the accepted
// mode (kSSHAccessMode, only with `modesAllowed` on the service "ssh"), an
// empty mode for a plain session (the payload is exactly the service), or
// kBindingFailedText.
Result<std::string> acceptBinding(std::string_view service, std::string_view payload, bool modesAllowed);

// Time limits of the two steps before the data phase.
struct ChannelLimits {
  Clock::duration handshake = std::chrono::seconds(10);
  Clock::duration binding = std::chrono::seconds(10);
};

// TLS and the binding over a paired tunnel socket (the stream view, bound to
// `ctx`). The TLS configuration comes from tlsConfig with `paired.peer` and
// `paired.service`. A client's `mode`, when present and non-empty, is the mode
// asked for; a server's present `mode` means modes may be accepted and
// receives the accepted one or "". Failures: tlsConfig's errors,
// kTlsFailedText (its cause is the TLS failure, e.g. kPinMismatchText),
// kBindingFailedText, or a write error as it is. Nothing is closed on failure;
// the caller closes the socket.
net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(const Context& ctx,
                                                              const profile::Config& config,
                                                              PairedSocket& socket, crypto::TlsSide side,
                                                              std::string* mode, const Paired& paired);

// The same over any byte layer (a plain socket in tests and benchmarks).
net::Task<Result<std::unique_ptr<TlsChannel>>> secureWithMode(
    const Context& ctx, const profile::Config& config, std::unique_ptr<net::ByteLayer> layer,
    crypto::TlsSide side, std::string* mode, const Paired& paired, WallTime now, ChannelLimits limits = {});

}  // namespace zarn::relay
