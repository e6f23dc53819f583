/*
 * Opens a WebSocket to the configured relay, sends the Hello and reads replies until the relay
 * pairs the socket, then hands it over in a PairedSocket that aborts it on close or destruction.
 * dialRelay copies its arguments into a heap DialRequest for dialRelayTask. openWithin races the
 * opening against the end of a child context with a timeout. While waiting for a partner, a
 * ContextHook aborts the socket when the caller's context ends, so the pending read fails.
 */
#include "relay/dial_relay.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/context_hook.h"
#include "net/url.h"
#include "profile/config.h"
#include "profile/relay_url.h"
#include "relay/relay_failure.h"

namespace zarn::relay {

namespace asio = boost::asio;

namespace {

// Completes when `ctx` ends; a cancelled await (the other side of a race won) ends it too.
net::Task<void> untilEnded(Context ctx) {
  auto executor = co_await asio::this_coro::executor;
  // Expires only at time_point::max, so the wait ends only when the hook cancels it or the
  // awaiting coroutine is cancelled.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
  // The callback holds its own share of the timer, so the timer lives as long as the callback
  // does.
  net::ContextHook hook(ctx, executor, [timer] { timer->cancel(); });
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Opens the socket within `timeout`, counted by a child of the caller's context.
net::Task<Result<std::unique_ptr<net::WebSocketClient>>> openWithin(
    const Context& ctx, std::string url, net::WebSocketOptions options,
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)
  const Context opening = ctx.withTimeout(timeout);
  const auto deadline = opening.deadline().value_or(std::chrono::steady_clock::now() + timeout);
  // The socket's own limit is the time left to the child's deadline, clamped at zero, so both
  // limits end together.
  options.openTimeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto outcome =
      co_await (net::WebSocketClient::open(std::move(url), std::move(options)) || untilEnded(opening));
  // The || operator completes with whichever side finished first and cancels the other; index 0 is
  // the opening's own result, success or error.
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  // The default WebSocketOpenFailure payload makes the caller report a timed-out opening like any
  // other failed opening.
  co_return Error::withPayload("websocket opening cancelled", net::WebSocketOpenFailure{});
}

// A dialer needs its target as peer; an accepting side takes any valid device name.
bool pairedAsAsked(const Paired& paired, const Hello& hello) {
  return paired.state == kStatePaired && paired.service == hello.service &&
         profile::isDeviceName(paired.peer) && (hello.role != kRoleDial || paired.peer == hello.target);
}

}  // namespace

PairedSocket::PairedSocket(std::unique_ptr<net::WebSocketClient> socket) : socket_(std::move(socket)) {}

PairedSocket::~PairedSocket() { close(); }

std::unique_ptr<net::WebSocketByteStream> PairedSocket::streamView(const Context& ctx) {
  return std::make_unique<net::WebSocketByteStream>(*socket_, ctx);
}

void PairedSocket::close() {
  // A moved-from PairedSocket holds a null socket_, so its destructor does nothing.
  if (socket_) {
    socket_->abort();
  }
}

namespace {

struct DialRequest {
  Hello hello;
  DialOptions options;
};

// Takes its arguments in one heap object built by a plain function: g++ 12
// relocates class-type argument temporaries of a co_await expression bytewise,
// which breaks objects that point into themselves (short strings).
net::Task<Result<PairedTunnel>> dialRelayTask(Context ctx, const profile::Config& config,
                                              std::unique_ptr<DialRequest> request) {
  const DialOptions& options = request->options;
  auto url = profile::relayURL(config);
  if (!url.ok()) {
    co_return std::move(url).error();
  }
  net::WebSocketOptions ws;
  ws.authorization = "Bearer " + config.token;
  // The limit stays with this socket, so it bounds both pairing replies and later stream messages.
  ws.readMessageMax = 65536;
  ws.caFile = options.caFile;
  if (auto endpoint = net::parseEndpoint(*url); endpoint.ok()) {
    ws.proxy = net::proxyFor(*endpoint, options.proxy);
  }

  auto opened = co_await openWithin(ctx, *url, std::move(ws), options.openTimeout);
  if (!opened.ok()) {
    // The underlying error is not kept: the user sees the relay's refusal or its absence.
    const auto* refusal = opened.error().find<net::WebSocketOpenFailure>();
    // 0 when the error carries no refusal payload.
    co_return relayFailure(refusal != nullptr ? static_cast<int>(refusal->status) : 0, "");
  }
  std::unique_ptr<net::WebSocketClient> socket = std::move(opened).value();

  const Hello& hello = request->hello;
  const std::string helloText = encodeHello(hello);
  if (auto sent = co_await socket->write(net::MessageKind::kText, helloText); !sent.ok()) {
    socket->abort();
    co_return std::move(sent).error();
  }

  // The wait for a partner has no limit but the caller's context, whose end
  // closes the socket so that the pending read fails.
  auto executor = co_await asio::this_coro::executor;
  // The callback keeps a raw pointer, so the hook is reset before the socket is handed on or
  // destroyed.
  net::ContextHook hook(ctx, executor, [s = socket.get()] { s->abort(); });
  for (;;) {
    auto message = co_await socket->read();
    // Starts as the failure, so a failed read or a binary message ends like an undecodable reply.
    Result<Paired> paired = Error(std::string(kCouldNotPairText));
    if (message.ok() && message->kind == net::MessageKind::kText) {
      paired = decodePaired(message->data);
    }
    if (!paired.ok()) {
      hook.reset();
      socket->abort();
      co_return Error(std::string(kCouldNotPairText));
    }
    // A dialer's waiting reply falls through to pairedAsAsked and is rejected as unexpected.
    if (paired->state == kStateWaiting && hello.role == kRoleAccept) {
      continue;
    }
    hook.reset();
    if (!pairedAsAsked(*paired, hello)) {
      socket->abort();
      co_return Error(std::string(kUnexpectedPairingText));
    }
    co_return PairedTunnel{PairedSocket(std::move(socket)), std::move(paired).value()};
  }
}

}  // namespace

net::Task<Result<PairedTunnel>> dialRelay(const Context& ctx, const profile::Config& config, std::string role,
                                          std::string target, std::string service) {
  DialOptions options;
  options.proxy = net::proxySettingsFromEnvironment();
  return dialRelay(ctx, config, std::move(role), std::move(target), std::move(service), options);
}

net::Task<Result<PairedTunnel>> dialRelay(const Context& ctx, const profile::Config& config, std::string role,
                                          std::string target, std::string service,
                                          const DialOptions& options) {
  // options is copied into the request; config stays held by reference.
  auto request = std::make_unique<DialRequest>(
      DialRequest{Hello{std::move(role), std::move(target), std::move(service)}, options});
  return dialRelayTask(ctx, config, std::move(request));
}

}  // namespace zarn::relay
