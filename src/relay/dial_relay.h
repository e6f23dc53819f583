// Tunnel sockets to the relay: opening one, the pairing exchange, and the
// paired socket that the end-to-end channel then runs over.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/proxy.h"
#include "net/websocket_byte_stream.h"
#include "net/websocket_client.h"
#include "relay/pairing_messages.h"

namespace zarn::profile {
struct Config;
}  // namespace zarn::profile

namespace zarn::relay {

// The failure texts of the pairing exchange.
inline constexpr std::string_view kCouldNotPairText =
    "relay accepted this device but could not pair the service; check provider process and service "
    "availability";
inline constexpr std::string_view kUnexpectedPairingText = "unexpected relay pairing";

// A tunnel socket the relay has joined to the other device. Owned by the
// caller of dialRelay; destroying it closes the socket at once. Used on the
// executor it was opened on; not thread-safe.
class PairedSocket {
 public:
  explicit PairedSocket(std::unique_ptr<net::WebSocketClient> socket);
  PairedSocket(PairedSocket&&) noexcept = default;
  PairedSocket& operator=(PairedSocket&&) noexcept = default;
  ~PairedSocket();

  net::WebSocketClient& socket() { return *socket_; }

  // The byte stream over this socket's binary messages, bound to `ctx` (its
  // end closes the socket). The view must not outlive this socket.
  std::unique_ptr<net::WebSocketByteStream> streamView(const Context& ctx);

  // Closes the socket at once, without a closing handshake.
  void close();

 private:
  std::unique_ptr<net::WebSocketClient> socket_;
};

struct PairedTunnel {
  PairedSocket socket;
  Paired paired;
};

struct DialOptions {
  // For wss relays: trust anchors used instead of the system's roots (a relay
  // with a private authority, tests). The host name is checked either way.
  std::string caFile;
  net::ProxySettings proxy;
  // Bounds connection, TLS and the HTTP upgrade together.
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(10);
};

// Opens a tunnel socket to the configuration's relay with its bearer token,
// says Hello (`role` kRoleAccept or kRoleDial, `target` the provider when
// dialing, `service`) and waits, bounded only by `ctx`, until the relay pairs
// the socket. A refused or failed opening gives relayFailure(status or 0, "");
// the pairing exchange fails with kCouldNotPairText or kUnexpectedPairingText.
// Proxies come from the standard environment variables. `config` must stay
// alive until the returned task completes.
net::Task<Result<PairedTunnel>> dialRelay(const Context& ctx, const profile::Config& config, std::string role,
                                          std::string target, std::string service);
net::Task<Result<PairedTunnel>> dialRelay(const Context& ctx, const profile::Config& config, std::string role,
                                          std::string target, std::string service,
                                          const DialOptions& options);

}  // namespace zarn::relay
