#include "relay/serve.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client_connect.h"
#include "net/context_hook.h"
#include "net/url.h"
#include "pairing/recovery.h"
#include "profile/loopback.h"
#include "relay/dial_relay.h"
#include "relay/pipe.h"
#include "relay/tls_channel.h"
#include "relay/tls_config.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTargetConnectLimit = std::chrono::seconds(5);
constexpr int kKeepAliveSeconds = 30;

// The counting limit on relay sockets. Lives on the serving io_context and is
// used only there; waiters are served first come, first served.
class RelaySlotPool {
 public:
  explicit RelaySlotPool(int slots) : free_(slots) {}

  // Takes a slot, waiting for one; false when `ctx` ended first.
  net::Task<bool> take(const Context& ctx) {
    if (free_ > 0) {
      --free_;
      co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    Waiter waiter{asio::steady_timer(executor, asio::steady_timer::time_point::max())};
    waiters_.push_back(&waiter);
    {
      net::ContextHook hook(ctx, executor, [&waiter] { waiter.timer.cancel(); });
      boost::system::error_code ec;
      co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!waiter.granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
      co_return false;
    }
    co_return true;
  }

  // Hands the slot to the longest waiter, or back to the pool.
  void give() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  int free_;
  std::deque<Waiter*> waiters_;
};

// What every task of one `serve` shares. Owned by `serve`'s frame, which
// outlives all tasks; touched only on its single-threaded io_context.
struct Provider {
  Provider(const Context& c, const profile::Config& cfg, std::ostream& o, std::ostream& e,
           const ServeSettings& s)
      : ctx(c), config(cfg), out(o), err(e), settings(s) {}

  Context ctx;
  const profile::Config& config;
  std::ostream& out;
  std::ostream& err;
  ServeSettings settings;
  asio::io_context io;
  RelaySlotPool slots{kRelaySlots};
};

// One paired socket and the service it was opened for; a heap object so that
// no strings travel as coroutine argument temporaries.
struct SessionStart {
  std::string serviceName;
  profile::Service service;
  std::optional<PairedTunnel> tunnel;
};

// Waits `delay` unless `ctx` ends first; false when it ended.
net::Task<bool> waitUnlessEnded(const Context& ctx, Clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  net::ContextHook hook(ctx, executor, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx.cancelled();
}

// Keep-alive probes every 30 seconds, so a vanished peer of a quiet session is noticed.
void setKeepAlive(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ec);
#endif
}

// "host:port" as loopback() normalises it (IPv6 hosts in brackets).
net::Endpoint targetEndpoint(const std::string& target) {
  net::Endpoint endpoint;
  const std::size_t colon = target.rfind(':');
  endpoint.host = target.substr(0, colon);
  if (endpoint.host.starts_with('[') && endpoint.host.ends_with(']')) {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.port = target.substr(colon + 1);
  return endpoint;
}

void printLine(std::ostream& stream, std::string_view line) {
  stream << line << '\n';
  stream.flush();
}

bool callerAccepted(const profile::Service& service, const std::string& peer) {
  return std::find(service.allow.begin(), service.allow.end(), peer) != service.allow.end() ||
         !service.pairingCa.empty();
}

// One session on a paired socket. Every exit destroys the tunnel, the channel
// and the target connection, which closes each at once.
net::Task<void> acceptSession(Provider& provider, std::unique_ptr<SessionStart> start) {
  PairedTunnel& tunnel = *start->tunnel;
  const Paired& paired = tunnel.paired;
  if (!callerAccepted(start->service, paired.peer)) {
    printLine(provider.err, kPeerDeniedText);
    co_return;
  }
  // The SSH access-request exchange joins here with a mode slot; without one
  // a caller asking for a mode fails the binding.
  auto securing =
      secureWithMode(provider.ctx, provider.config, tunnel.socket, crypto::TlsSide::kServer, nullptr, paired);
  Result<std::unique_ptr<TlsChannel>> secured = co_await std::move(securing);
  if (!secured.ok()) {
    printLine(provider.err, kAuthenticationRejectedText);
    co_return;
  }
  std::unique_ptr<TlsChannel> channel = std::move(*secured);

  // "ssh" is served here as a plain TCP service; the embedded SSH engine and
  // its device checks take such sessions over once they are loaded.
  Result<std::string> target = profile::loopback(start->service.target);
  if (!target.ok()) {
    channel->close();
    co_return;
  }
  const net::Endpoint endpoint = targetEndpoint(*target);
  auto connecting = net::connectTcp(endpoint, Clock::now() + kTargetConnectLimit);
  Result<tcp::socket> connected = co_await std::move(connecting);
  if (!connected.ok()) {
    printLine(provider.err, kServiceUnavailableText);
    channel->close();
    co_return;
  }
  tcp::socket local = std::move(*connected);
  setKeepAlive(local);
  provider.out << "connected peer=" << paired.peer << " service=" << start->serviceName << '\n';
  provider.out.flush();
  auto piping = pipe(provider.ctx, local, *channel);
  Status piped = co_await std::move(piping);
  (void)piped;  // a session's end is not reported
  boost::system::error_code ignored;
  local.close(ignored);
  channel->close();
}

// Runs a session and gives its relay slot back when it has ended.
net::Task<void> sessionTask(Provider& provider, std::unique_ptr<SessionStart> start) {
  co_await acceptSession(provider, std::move(start));
  provider.slots.give();
}

// Keeps one socket of `start->serviceName` waiting at the relay while a slot is free.
net::Task<void> serviceTask(Provider& provider, std::unique_ptr<SessionStart> start) {
  const std::string role(kRoleAccept);
  const std::string noTarget;
  int delaySeconds = 1;
  while (!provider.ctx.cancelled()) {
    const bool taken = co_await provider.slots.take(provider.ctx);
    if (!taken) {
      break;
    }
    if (provider.ctx.cancelled()) {
      provider.slots.give();
      break;
    }
    auto dialing = pairing::connect(provider.ctx, provider.config, role, noTarget, start->serviceName);
    Result<PairedTunnel> tunnel = co_await std::move(dialing);
    if (!tunnel.ok()) {
      provider.slots.give();
      if (provider.ctx.cancelled()) {
        break;
      }
      provider.err << tunnel.error().message() << "; reconnecting in " << delaySeconds << "s\n";
      provider.err.flush();
      const bool live =
          co_await waitUnlessEnded(provider.ctx, delaySeconds * provider.settings.reconnectSecondForTest);
      if (!live) {
        break;
      }
      if (delaySeconds < kMaxReconnectSeconds) {
        delaySeconds *= 2;
      }
      continue;
    }
    auto session = std::make_unique<SessionStart>();
    session->serviceName = start->serviceName;
    session->service = start->service;
    session->tunnel.emplace(std::move(*tunnel));
    asio::co_spawn(provider.io, sessionTask(provider, std::move(session)), [](std::exception_ptr) {});
    delaySeconds = 1;
  }
}

}  // namespace

Status serve(const Context& ctx, const profile::Config& config, std::ostream& out, std::ostream& err,
             const ServeSettings& settings) {
  // Host authorization is read here once the embedded SSH engine exists.
  if (config.services.empty()) {
    return Error(std::string(kNoServicesText));
  }
  // Sessions reuse the TLS contexts of earlier ones (held by the copy).
  const profile::Config sessionConfig = withTlsCache(config);
  Provider provider{ctx, sessionConfig, out, err, settings};
  for (const auto& [name, service] : config.services) {
    auto start = std::make_unique<SessionStart>();
    start->serviceName = name;
    start->service = service;
    asio::co_spawn(provider.io, serviceTask(provider, std::move(start)), [](std::exception_ptr) {});
  }
  out << "serving device=" << config.id << " services=" << config.services.size() << '\n';
  out.flush();
  // Returns once every service task and every session task has ended.
  provider.io.run();
  return okStatus();
}

}  // namespace zarn::relay
