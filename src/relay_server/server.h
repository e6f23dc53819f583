// The relay's network side: one HTTP(S) listener serving the enrollment API,
// /healthz, /metrics and the tunnel WebSocket endpoint that pairs accept and
// dial sockets and relays their binary messages.
//
// `runRelayServer` owns everything it creates (store, sockets, the I/O
// context) and returns once the context is cancelled and every connection has
// been closed. The I/O runs on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "relay_server/relay_log.h"

namespace zarn::relay_server {

inline constexpr char kDefaultBasePath[] = "/zarn/device-tunnel";
// The tunnel path devices use when their relay is the default one.
inline constexpr char kDefaultRelayTunnelPath[] = "/zarn/local-http-relay/connect/ssh/v2/session";

struct RelayServerOptions {
  std::string listen;  // IP literal and port: "127.0.0.1:0", "[::1]:8443", "0.0.0.0:443"
  std::string dataDir;
  std::string tlsCert;  // PEM chain and key; both or neither (plain only on loopback)
  std::string tlsKey;
  std::string basePath = kDefaultBasePath;
  // How long a dial waits for an accept socket of its provider to arrive.
  std::chrono::milliseconds dialWait{10000};
  // A socket that shows no life this long is dropped; pings go out at half of it.
  std::chrono::milliseconds idleTimeout{40000};
  std::size_t maxDeviceSockets = 64;
  // Tunnel upgrades per device, and enrollment calls per client address.
  double deviceRate = 10;
  double deviceBurst = 40;
  double enrollRate = 5;
  double enrollBurst = 20;
  std::size_t maxDevices = 100000;
};

// Checks the options, opens the store and the listener, calls `onListening`
// with the bound address ("127.0.0.1:40123", "[::1]:8443"), then serves until
// `ctx` is cancelled. Errors before serving are returned.
Status runRelayServer(const RelayServerOptions& options, const Context& ctx, RelayLog& log,
                      const std::function<void(const std::string&)>& onListening);

// The base path without trailing "/" ("" for the root).
std::string normalizeBasePath(std::string_view basePath);

}  // namespace zarn::relay_server
