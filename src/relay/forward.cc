#include "relay/forward.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client_connect.h"
#include "net/context_hook.h"
#include "pairing/recovery.h"
#include "profile/loopback.h"
#include "relay/dial_relay.h"
#include "relay/pipe.h"
#include "relay/serve.h"
#include "relay/tls_channel.h"
#include "relay/tls_config.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What every task of one `forward` shares. Owned by `forward`'s frame, which
// outlives all tasks; touched only on its single-threaded io_context.
struct Caller {
  Caller(const Context& c, const profile::Config& cfg, std::string_view p, std::string_view s,
         std::ostream& e)
      : ctx(c), config(cfg), peer(p), service(s), err(e) {}

  Context ctx;
  const profile::Config& config;
  const std::string peer;
  const std::string service;
  std::ostream& err;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int busySlots = 0;
  std::optional<Error> acceptError;
};

bool trusted(const profile::Config& config, const std::string& peer, const std::string& service) {
  const auto found = config.peers.find(peer);
  if (found == config.peers.end() || !profile::isDeviceName(service)) {
    return false;
  }
  const std::vector<std::string>& services = found->second.services;
  return std::find(services.begin(), services.end(), service) != services.end();
}

// The listening address normalised by loopback(), which refuses port 0 for
// service targets; a listener may still ask for 0 and let the system choose.
Result<std::string> listenAddress(std::string_view listen) {
  if (!listen.ends_with(":0")) {
    return profile::loopback(listen);
  }
  const std::string_view host = listen.substr(0, listen.size() - 1);
  ZARN_ASSIGN(std::string checked, profile::loopback(std::string(host) + "1"));
  checked.back() = '0';
  return checked;
}

Result<tcp::endpoint> listenEndpoint(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    return net::errorFromBoost("", ec);
  }
  // loopback() has checked the port range.
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(address.substr(colon + 1))));
}

std::string printable(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// One local connection, held in a heap object so that no strings or sockets
// travel as coroutine argument temporaries.
struct LocalConnection {
  explicit LocalConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

void printLine(std::ostream& stream, std::string_view line) {
  stream << line << '\n';
  stream.flush();
}

// Carries one local connection through the relay. Every exit closes the
// local connection (and, once opened, the tunnel and its channel).
net::Task<void> carry(Caller& caller, LocalConnection& local) {
  const std::string role(kRoleDial);
  const Context pairingLimit = caller.ctx.withTimeout(kPairingLimit);
  auto dialing = pairing::connect(pairingLimit, caller.config, role, caller.peer, caller.service);
  Result<PairedTunnel> tunnel = co_await std::move(dialing);
  if (!tunnel.ok()) {
    caller.err << "tunnel connection failed: " << tunnel.error().message() << '\n';
    caller.err.flush();
    co_return;
  }
  auto securing = secureWithMode(caller.ctx, caller.config, tunnel->socket, crypto::TlsSide::kClient, nullptr,
                                 tunnel->paired);
  Result<std::unique_ptr<TlsChannel>> secured = co_await std::move(securing);
  if (!secured.ok()) {
    printLine(caller.err, kAuthenticationRejectedText);
    co_return;
  }
  std::unique_ptr<TlsChannel> channel = std::move(*secured);
  auto piping = pipe(caller.ctx, local.socket, *channel);
  Status piped = co_await std::move(piping);
  (void)piped;  // a session's end is not reported
  channel->close();
}

// Runs one connection task and gives its slot back when it has ended.
net::Task<void> connectionTask(Caller& caller, std::unique_ptr<LocalConnection> local) {
  co_await carry(caller, *local);
  boost::system::error_code ignored;
  local->socket.close(ignored);
  --caller.busySlots;
}

// Accepts until the listener fails or is closed; a connection beyond the
// slot pool is closed on arrival.
net::Task<void> acceptLoop(Caller& caller) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await caller.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      caller.acceptError = net::errorFromBoost("", ec);
      co_return;
    }
    if (caller.busySlots >= kConnectionSlots) {
      socket.close(ec);
      continue;
    }
    ++caller.busySlots;
    auto local = std::make_unique<LocalConnection>(std::move(socket));
    asio::co_spawn(caller.io, connectionTask(caller, std::move(local)), [](std::exception_ptr) {});
  }
}

}  // namespace

Status forward(const Context& ctx, const profile::Config& config, std::string_view peer,
               std::string_view service, std::string_view listen, std::ostream& out, std::ostream& err) {
  // Sessions reuse the TLS contexts of earlier ones (held by the copy).
  const profile::Config sessionConfig = withTlsCache(config);
  Caller caller(ctx, sessionConfig, peer, service, err);
  if (!trusted(config, caller.peer, caller.service)) {
    return Error(std::string(kUntrustedServiceText));
  }
  ZARN_ASSIGN(const std::string address, listenAddress(listen));
  ZARN_ASSIGN(const tcp::endpoint endpoint, listenEndpoint(address));
  boost::system::error_code ec;
  caller.acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    caller.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    caller.acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    caller.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return net::errorFromBoost("listen tcp " + address + ": ", ec);
  }
  const tcp::endpoint bound = caller.acceptor.local_endpoint(ec);
  net::ContextHook closeOnEnd(ctx, caller.io.get_executor(), [&caller] {
    boost::system::error_code ignored;
    caller.acceptor.close(ignored);
  });

  out << "listening=" << printable(bound) << " peer=" << caller.peer << " service=" << caller.service << '\n'
      << kListenerReadyText;
  out.flush();

  asio::co_spawn(caller.io, acceptLoop(caller), [](std::exception_ptr) {});
  // Returns once accepting has failed and every connection task has ended.
  caller.io.run();
  closeOnEnd.reset();
  if (ctx.cancelled()) {
    return okStatus();
  }
  return caller.acceptError.value_or(Error("listener closed"));
}

}  // namespace zarn::relay
