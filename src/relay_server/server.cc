#include "relay_server/server.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "relay_server/enrollment.h"
#include "relay_server/hello.h"
#include "relay_server/metrics.h"
#include "relay_server/store.h"
#include "relay_server/tunnel.h"

namespace zarn::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
template <class T>
using Task = asio::awaitable<T>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxMessageBytes = 65536;
constexpr std::size_t kMaxRequestBody = 65536;
constexpr std::size_t kMaxRequestHeader = 16384;
// A provider keeps at most this many relay sockets per service, plus one
// waiting for the next caller.
constexpr std::size_t kProviderPoolLimit = 16;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kHttpIdleLimit = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// A tunnel socket keeps at most this much read buffer while no data arrives.
constexpr std::size_t kIdleBufferBytes = 2048;

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string codeBody(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}"; }

// Whether the socket under `ws` has no received bytes waiting. Data already
// taken in by the TLS or WebSocket layers is not seen: a hint, not a promise.
template <class Stream>
bool nothingToRead(websocket::stream<Stream>& ws) {
  error_code ec;
  return beast::get_lowest_layer(ws).socket().available(ec) == 0 && !ec;
}

enum class EndState { kOpening, kWaiting, kClaimed, kPaired, kClosed };

// One upgraded tunnel socket. Owned by the coroutine serving it (and, while
// paired, by its peer's reference); touched only on the server's I/O thread.
// Writes are serialised with `lockWrite` because three parties write to a
// socket: its pairing, its peer's pump and closes.
template <class Stream>
struct TunnelEnd {
  explicit TunnelEnd(Stream&& stream)
      : ws(std::move(stream)), writeWait(ws.get_executor()), wake(ws.get_executor()) {
    writeWait.expires_at(SteadyClock::time_point::max());
  }

  Task<void> lockWrite() {
    while (writing) {
      error_code ec;
      co_await writeWait.async_wait(withError(ec));  // woken by cancel in unlockWrite
    }
    writing = true;
  }
  void unlockWrite() {
    writing = false;
    writeWait.cancel();
  }
  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  asio::steady_timer writeWait;
  asio::steady_timer wake;  // a waiting dialer sleeps on it until handed an accept socket
  bool writing = false;
  bool closing = false;
  EndState state = EndState::kOpening;
  TunnelRole role = TunnelRole::kAccept;
  std::string deviceId;
  std::string service;
  std::string target;
  std::string sessionId;
  std::shared_ptr<TunnelEnd> peer;     // while paired
  std::shared_ptr<TunnelEnd> matched;  // the accept socket handed to this waiting dialer
  std::uint64_t bytesIn = 0;           // payload read from this socket and passed on
};

// Connections that shutdown must close; touched on the I/O thread only.
class LiveConnections {
 public:
  using Closer = std::function<void(bool graceful)>;
  std::uint64_t add(Closer closer) {
    const auto id = next_++;
    closers_.emplace(id, std::move(closer));
    return id;
  }
  void remove(std::uint64_t id) { closers_.erase(id); }
  bool empty() const { return closers_.empty(); }
  void closeAll(bool graceful) {
    auto copy = closers_;  // closers may remove themselves
    for (auto& [id, closer] : copy) {
      closer(graceful);
    }
  }

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Closer> closers_;
};

Result<tcp::endpoint> parseListen(std::string_view text) {
  const Error invalid("invalid listen address " + std::string(text) +
                      "; give an IP address and port such as 127.0.0.1:8443");
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return invalid;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return invalid;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid;
  }
  const unsigned long portNumber = std::stoul(std::string(port));
  error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || portNumber > 65535) {
    return invalid;
  }
  return tcp::endpoint(address, static_cast<unsigned short>(portNumber));
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

class Server {
 public:
  Server(const RelayServerOptions& options, RelayLog& log, Store& store)
      : options_(options),
        basePath_(normalizeBasePath(options.basePath)),
        log_(log),
        store_(store),
        acceptor_(io_),
        deviceRate_(options.deviceRate, options.deviceBurst),
        enrollRate_(options.enrollRate, options.enrollBurst) {}

  Status start(const tcp::endpoint& endpoint) {
    if (!options_.tlsCert.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      error_code ec;
      tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                        ec);
      if (!ec) {
        tls_->use_certificate_chain_file(options_.tlsCert, ec);
      }
      if (ec) {
        return Error("cannot load TLS certificate " + options_.tlsCert + ": " + ec.message());
      }
      tls_->use_private_key_file(options_.tlsKey, asio::ssl::context::pem, ec);
      if (ec) {
        return Error("cannot load TLS key " + options_.tlsKey + ": " + ec.message());
      }
    }
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return Error("listen " + formatEndpoint(endpoint) + ": " + ec.message());
    }
    return okStatus();
  }

  std::string boundAddress() const {
    error_code ec;
    return formatEndpoint(acceptor_.local_endpoint(ec));
  }

  // Thread-safe: may be called from a signal watcher.
  void requestStop() {
    asio::post(io_, [this] { stop(); });
  }

  void run() {
    spawn(acceptLoop());
    io_.run();
  }

 private:
  template <class Coroutine>
  void spawn(Coroutine task) {
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
      if (!e) {
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log_.write(LogEvent("error").detail(x.what()));
      }
    });
  }

  void stop() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    log_.write(LogEvent("shutdown"));
    live_.closeAll(true);
    spawn(forceCloseAfterGrace());
  }

  Task<void> forceCloseAfterGrace() {
    asio::steady_timer timer(io_);
    const auto deadline = SteadyClock::now() + kShutdownGrace;
    while (!live_.empty() && SteadyClock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(50));
      error_code ec;
      co_await timer.async_wait(withError(ec));
    }
    live_.closeAll(false);
  }

  Task<void> acceptLoop() {
    asio::steady_timer backoff(io_);
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(withError(ec));
      if (stopping_ || ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        // Out of descriptors or similar: pause instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(withError(ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      const auto remote = socket.remote_endpoint(ec);
      std::string remoteAddress = ec ? std::string() : remote.address().to_string();
      if (tls_) {
        spawn(serveTls(std::move(socket), std::move(remoteAddress)));
      } else {
        spawn(serveHttp(PlainStream(std::move(socket)), std::move(remoteAddress)));
      }
    }
  }

  Task<void> serveTls(tcp::socket socket, std::string remote) {
    TlsStream stream(std::move(socket), *tls_);
    beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
    const auto id = live_.add([&stream](bool) { beast::get_lowest_layer(stream).close(); });
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, withError(ec));
    live_.remove(id);
    if (ec) {
      co_return;
    }
    co_await serveHttp(std::move(stream), std::move(remote));
  }

  bool isTunnelPath(std::string_view path) const {
    return path == basePath_ + "/connect/v2/session" ||
           (basePath_ == kDefaultBasePath && path == kDefaultRelayTunnelPath);
  }

  // One HTTP connection: requests in turn until it closes, or its hand-over
  // to the tunnel endpoint on a WebSocket upgrade.
  template <class Stream>
  Task<void> serveHttp(Stream stream, std::string remote) {
    std::uint64_t liveId = live_.add([&stream](bool) { beast::get_lowest_layer(stream).close(); });
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxRequestHeader);
      parser.body_limit(kMaxRequestBody);
      beast::get_lowest_layer(stream).expires_after(kHttpIdleLimit);
      error_code ec;
      co_await http::async_read(stream, buffer, parser, withError(ec));
      if (ec == http::error::body_limit) {
        Response res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = codeBody("REQUEST_TOO_LARGE");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, withError(ec));
        break;
      }
      if (ec) {
        break;
      }
      Request& req = parser.get();
      const std::string_view target(req.target().data(), req.target().size());
      const std::string path(target.substr(0, target.find('?')));
      if (isTunnelPath(path) && websocket::is_upgrade(req)) {
        live_.remove(liveId);
        beast::get_lowest_layer(stream).expires_never();
        // A coroutine of its own, so this one's frame (parser, buffers) is
        // not held for the whole life of the tunnel.
        spawn(serveTunnel(std::move(stream), parser.release()));
        co_return;
      }
      Response res = route(req, path, remote);
      res.keep_alive(req.keep_alive() && !stopping_);
      res.prepare_payload();
      co_await http::async_write(stream, res, withError(ec));
      if (ec || !res.keep_alive()) {
        break;
      }
    }
    live_.remove(liveId);
    error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(withError(ec));
    } else {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Response route(const Request& req, const std::string& path, const std::string& remote) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const auto method = req.method();
    const auto notAllowed = [&](const char* allow) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, allow);
      res.body() = "method not allowed\n";
    };
    if (path == "/healthz") {
      if (method != http::verb::get) {
        notAllowed("GET");
      } else {
        res.body() = "ok\n";
      }
    } else if (path == "/metrics") {
      if (method != http::verb::get) {
        notAllowed("GET");
      } else {
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = metrics_.render();
      }
    } else if (path == basePath_ + "/enroll" || path == basePath_ + "/enroll/provider") {
      if (method != http::verb::post) {
        notAllowed("POST");
      } else {
        enroll(req, path, remote, res);
      }
    } else if (isTunnelPath(path)) {
      res.result(http::status::upgrade_required);
      res.set(http::field::upgrade, "websocket");
      res.body() = "websocket upgrade required\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "not found\n";
    }
    return res;
  }

  void enroll(const Request& req, const std::string& path, const std::string& remote, Response& res) {
    res.set(http::field::content_type, "application/json");
    if (!enrollRate_.allow(remote, SteadyClock::now())) {
      res.result(http::status::too_many_requests);
      res.body() = codeBody("RELAY_RATE_LIMITED");
      metrics_.countEnrollment("rate-limited");
      metrics_.countRefusal("RELAY_RATE_LIMITED");
      log_.write(LogEvent("enrollment").code("RELAY_RATE_LIMITED"));
      return;
    }
    const auto call = path == basePath_ + "/enroll" ? EnrollmentCall::kLookupOrCallerEnrollment
                                                    : EnrollmentCall::kProviderRegistration;
    EnrollmentLimits limits;
    limits.maxDevices = options_.maxDevices;
    const EnrollmentAnswer answer =
        handleEnrollment(store_, call, req.body(),
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now()), limits);
    res.result(answer.status);
    res.body() = answer.body;
    metrics_.countEnrollment(answer.outcome.empty() ? "unknown" : answer.outcome);
    if (!answer.code.empty()) {
      metrics_.countRefusal(answer.code);
    }
    log_.write(LogEvent("enrollment").device(answer.deviceId).code(answer.code).detail(answer.outcome));
  }

  template <class Stream>
  Task<void> refuseUpgrade(Stream& stream, const Request& req, http::status status, std::string code,
                           std::string body, std::string device) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    metrics_.countRefusal(code);
    log_.write(LogEvent("refusal").device(std::move(device)).code(std::move(code)));
    beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
    error_code ec;
    co_await http::async_write(stream, res, withError(ec));
  }

  template <class Stream>
  void setState(TunnelEnd<Stream>& e, EndState next) {
    if (e.state == EndState::kWaiting || e.state == EndState::kClaimed) {
      --metrics_.waitingSockets;
    } else if (e.state == EndState::kPaired) {
      --metrics_.pairedSockets;
    }
    if (next == EndState::kWaiting || next == EndState::kClaimed) {
      ++metrics_.waitingSockets;
    } else if (next == EndState::kPaired) {
      ++metrics_.pairedSockets;
    }
    e.state = next;
  }

  template <class Stream>
  PairingRegistry<TunnelEnd<Stream>>& registry() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return tlsRegistry_;
    } else {
      return plainRegistry_;
    }
  }

  // The closing handshake with `code`, once per socket; waits for writes in
  // flight so frames never interleave.
  template <class Stream>
  Task<void> closeEnd(std::shared_ptr<TunnelEnd<Stream>> e, websocket::close_code code) {
    if (e->closing) {
      co_return;
    }
    e->closing = true;
    e->wake.cancel();
    co_await e->lockWrite();
    error_code ec;
    co_await e->ws.async_close(websocket::close_reason(code), withError(ec));
    e->unlockWrite();
    if (ec) {
      e->abort();
    }
  }

  template <class Stream>
  Task<void> refuseTunnel(std::shared_ptr<TunnelEnd<Stream>> e, websocket::close_code close,
                          std::string code) {
    metrics_.countRefusal(code);
    log_.write(LogEvent("refusal")
                   .device(e->deviceId)
                   .service(e->service)
                   .code(std::move(code))
                   .role(e->role == TunnelRole::kDial ? "dial" : "accept"));
    co_await closeEnd(e, close);
  }

  template <class Stream>
  Task<void> serveTunnel(Stream stream, Request req) {
    const std::string_view auth(req[http::field::authorization].data(),
                                req[http::field::authorization].size());
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.substr(0, kBearer.size()) != kBearer) {
      co_await refuseUpgrade(stream, req, http::status::unauthorized, "TUNNEL_UNAUTHORIZED", "", "");
      co_return;
    }
    const std::string tokenSha256 = hexEncode(crypto::sha256(auth.substr(kBearer.size())));
    auto device = store_.authenticate(tokenSha256);
    if (!device.ok()) {
      co_await refuseUpgrade(stream, req, http::status::service_unavailable, "RELAY_STORE_ERROR", "", "");
      co_return;
    }
    if (!device->has_value()) {
      co_await refuseUpgrade(stream, req, http::status::unauthorized, "TUNNEL_UNAUTHORIZED", "", "");
      co_return;
    }
    const std::string deviceId = (*device)->deviceId;
    if ((*device)->revoked) {
      co_await refuseUpgrade(stream, req, http::status::forbidden, "TUNNEL_DEVICE_REVOKED",
                             codeBody("TUNNEL_DEVICE_REVOKED"), deviceId);
      co_return;
    }
    if (stopping_) {
      co_await refuseUpgrade(stream, req, http::status::service_unavailable, "RELAY_STOPPING", "", deviceId);
      co_return;
    }
    if (!deviceRate_.allow(deviceId, SteadyClock::now())) {
      co_await refuseUpgrade(stream, req, http::status::too_many_requests, "RELAY_RATE_LIMITED",
                             codeBody("RELAY_RATE_LIMITED"), deviceId);
      co_return;
    }
    if (!deviceSockets_.tryAcquire(deviceId, options_.maxDeviceSockets)) {
      co_await refuseUpgrade(stream, req, http::status::too_many_requests, "RELAY_SOCKET_LIMIT",
                             codeBody("RELAY_SOCKET_LIMIT"), deviceId);
      co_return;
    }
    auto end = std::make_shared<TunnelEnd<Stream>>(std::move(stream));
    end->deviceId = deviceId;
    const auto liveId = live_.add([this, weak = std::weak_ptr(end)](bool graceful) {
      if (auto e = weak.lock()) {
        if (graceful) {
          spawn(closeEnd(e, websocket::close_code::going_away));
        } else {
          e->abort();
        }
      }
    });
    co_await runTunnel(end, req);
    live_.remove(liveId);
    deviceSockets_.release(deviceId);
  }

  template <class Stream>
  Task<void> runTunnel(std::shared_ptr<TunnelEnd<Stream>> end, Request& req) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeLimit;
    timeouts.idle_timeout = options_.idleTimeout;
    timeouts.keep_alive_pings = true;
    end->ws.set_option(timeouts);
    end->ws.read_message_max(kMaxMessageBytes);
    // One frame per message: Beast's default cuts outgoing messages into 4 KiB
    // frames, a send call each, which more than halves the relayed throughput.
    end->ws.auto_fragment(false);
    error_code ec;
    co_await end->ws.async_accept(req, withError(ec));
    req = Request();  // its headers are not needed again while the tunnel lives
    if (ec) {
      co_return;
    }
    // Exactly one Hello, promptly: pings alone must not keep a silent socket.
    asio::steady_timer helloLimit(end->ws.get_executor());
    helloLimit.expires_after(kHandshakeLimit);
    helloLimit.async_wait([weak = std::weak_ptr(end)](error_code timerEc) {
      if (auto e = weak.lock(); e && !timerEc) {
        e->abort();
      }
    });
    co_await end->ws.async_read(end->buffer, withError(ec));
    helloLimit.cancel();
    if (ec) {
      co_return;
    }
    auto hello = end->ws.got_text() ? parseHello(beast::buffers_to_string(end->buffer.data()))
                                    : Result<Hello>(Error("invalid hello"));
    end->buffer.consume(end->buffer.size());
    end->buffer.shrink_to_fit();
    if (!hello.ok()) {
      co_await refuseTunnel(end, websocket::close_code::protocol_error, "TUNNEL_BAD_HELLO");
      co_return;
    }
    end->role = hello->role;
    end->service = hello->service;
    end->target = hello->target;
    log_.write(LogEvent("connect")
                   .device(end->deviceId)
                   .service(end->service)
                   .peer(end->target)
                   .role(end->role == TunnelRole::kDial ? "dial" : "accept"));
    if (end->role == TunnelRole::kAccept) {
      co_await runAccept(end);
    } else {
      co_await runDial(end);
    }
  }

  template <class Stream>
  Task<void> runAccept(std::shared_ptr<TunnelEnd<Stream>> end) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now());
    auto allowed = store_.mayAccept(end->deviceId, end->service, now);
    if (!allowed.ok() || !*allowed) {
      co_await refuseTunnel(
          end, allowed.ok() ? websocket::close_code::policy_error : websocket::close_code::internal_error,
          allowed.ok() ? "TUNNEL_NOT_REGISTERED" : "RELAY_STORE_ERROR");
      co_return;
    }
    const PairingKey key{end->deviceId, end->service};
    if (!acceptSockets_.tryAcquire(key, kProviderPoolLimit + 1)) {
      co_await refuseTunnel(end, websocket::close_code::try_again_later, "RELAY_ACCEPT_LIMIT");
      co_return;
    }
    setState(*end, EndState::kWaiting);
    co_await end->lockWrite();
    end->ws.text(true);
    error_code ec;
    co_await end->ws.async_write(asio::buffer(encodePaired("waiting", "", end->service, "")), withError(ec));
    end->unlockWrite();
    if (!ec && !end->closing) {
      // Offered only now, so the "waiting" write never overlaps the "paired" one.
      if (auto dialer = registry<Stream>().offerAccept(key, end)) {
        setState(*end, EndState::kClaimed);
        dialer->matched = end;
        dialer->wake.cancel();
      }
      co_await pump(end);
    }
    co_await finish(end);
    acceptSockets_.release(key);
  }

  template <class Stream>
  Task<void> runDial(std::shared_ptr<TunnelEnd<Stream>> end) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now());
    auto allowed = store_.mayDial(end->deviceId, end->target, end->service, now);
    if (!allowed.ok() || !*allowed) {
      co_await refuseTunnel(
          end, allowed.ok() ? websocket::close_code::policy_error : websocket::close_code::internal_error,
          allowed.ok() ? "TUNNEL_NOT_ENROLLED" : "RELAY_STORE_ERROR");
      co_return;
    }
    const PairingKey key{end->target, end->service};
    const auto deadline = SteadyClock::now() + options_.dialWait;
    std::shared_ptr<TunnelEnd<Stream>> accept;
    while (!accept && !stopping_ && !end->closing) {
      accept = registry<Stream>().takeAccept(key);
      if (!accept) {
        if (SteadyClock::now() >= deadline) {
          break;
        }
        registry<Stream>().addDialer(key, end);
        end->wake.expires_at(deadline);
        error_code ec;
        co_await end->wake.async_wait(withError(ec));
        registry<Stream>().removeDialer(key, end.get());
        accept = std::move(end->matched);
      }
      // The accept socket may have gone while being handed over.
      if (accept &&
          (accept->closing || (accept->state != EndState::kWaiting && accept->state != EndState::kClaimed))) {
        accept.reset();
      }
    }
    if (!accept) {
      co_await refuseTunnel(end, websocket::close_code::try_again_later, "TUNNEL_NO_PROVIDER");
      co_return;
    }
    co_await pairAndRelay(accept, end);
  }

  template <class Stream>
  Task<void> pairAndRelay(std::shared_ptr<TunnelEnd<Stream>> accept,
                          std::shared_ptr<TunnelEnd<Stream>> dial) {
    const std::string sessionId = hexEncode(randomBytes(16));
    accept->peer = dial;
    dial->peer = accept;
    accept->sessionId = sessionId;
    dial->sessionId = sessionId;
    setState(*accept, EndState::kPaired);
    setState(*dial, EndState::kPaired);
    ++metrics_.sessionsTotal;
    log_.write(LogEvent("pair")
                   .device(dial->deviceId)
                   .service(dial->service)
                   .sessionId(sessionId)
                   .peer(accept->deviceId));
    // The dialer hears first: the provider's first bytes (sent once it reads
    // its own "paired") must find the dialer's "paired" already written.
    error_code ec;
    const std::string toDial = encodePaired("paired", accept->deviceId, dial->service, sessionId);
    co_await dial->lockWrite();
    dial->ws.text(true);
    co_await dial->ws.async_write(asio::buffer(toDial), withError(ec));
    dial->unlockWrite();
    if (!ec) {
      const std::string toAccept = encodePaired("paired", dial->deviceId, dial->service, sessionId);
      co_await accept->lockWrite();
      accept->ws.text(true);
      co_await accept->ws.async_write(asio::buffer(toAccept), withError(ec));
      accept->unlockWrite();
    }
    if (!ec) {
      co_await pump(dial);
    }
    co_await finish(dial);
  }

  // Passes this socket's binary messages to its peer, one at a time: the
  // next read starts only when the peer has taken the previous message, so a
  // slow reader pauses its peer instead of growing a buffer. Ends on close,
  // error, a text message, or data before pairing.
  template <class Stream>
  Task<void> pump(std::shared_ptr<TunnelEnd<Stream>> self) {
    for (;;) {
      error_code ec;
      co_await self->ws.async_read(self->buffer, withError(ec));
      if (ec) {
        co_return;
      }
      if (self->ws.got_text() || self->state != EndState::kPaired || !self->peer) {
        co_await refuseTunnel(self, websocket::close_code::policy_error,
                              self->ws.got_text() ? "TUNNEL_TEXT_AFTER_HELLO" : "TUNNEL_DATA_BEFORE_PAIRING");
        co_return;
      }
      auto peer = self->peer;
      const std::size_t n = self->buffer.size();
      co_await peer->lockWrite();
      if (peer->closing) {
        peer->unlockWrite();
        co_return;
      }
      peer->ws.binary(true);
      co_await peer->ws.async_write(self->buffer.data(), withError(ec));
      peer->unlockWrite();
      if (ec) {
        co_return;
      }
      self->buffer.consume(n);
      self->bytesIn += n;
      metrics_.bytesRelayed += n;
      // An idle session must not pin a message-sized buffer: once nothing
      // more waits to be read, give it back; the next read starts small.
      if (self->buffer.capacity() > kIdleBufferBytes && nothingToRead(self->ws)) {
        self->buffer.shrink_to_fit();
      }
    }
  }

  // The socket is done: out of the registry, its peer closed, the event logged.
  template <class Stream>
  Task<void> finish(std::shared_ptr<TunnelEnd<Stream>> self) {
    if (self->state == EndState::kWaiting) {
      registry<Stream>().removeAccept({self->deviceId, self->service}, self.get());
    }
    const bool wasPaired = self->state == EndState::kPaired;
    setState(*self, EndState::kClosed);
    if (auto peer = std::exchange(self->peer, nullptr)) {
      co_await closeEnd(peer, websocket::close_code::normal);
    }
    if (!self->closing && !stopping_) {
      co_await closeEnd(self, websocket::close_code::normal);
    }
    if (wasPaired) {
      log_.write(LogEvent("close")
                     .device(self->deviceId)
                     .service(self->service)
                     .sessionId(self->sessionId)
                     .bytes(self->bytesIn));
    }
  }

  const RelayServerOptions& options_;
  const std::string basePath_;
  RelayLog& log_;
  Store& store_;
  RelayMetrics metrics_;
  asio::io_context io_{1};
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  bool stopping_ = false;
  LiveConnections live_;
  RateLimiter deviceRate_;
  RateLimiter enrollRate_;
  SlotCounter<std::string> deviceSockets_;
  SlotCounter<PairingKey> acceptSockets_;
  PairingRegistry<TunnelEnd<PlainStream>> plainRegistry_;
  PairingRegistry<TunnelEnd<TlsStream>> tlsRegistry_;
};

}  // namespace

std::string normalizeBasePath(std::string_view basePath) {
  std::string p(basePath);
  while (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  if (!p.empty() && p.front() != '/') {
    p.insert(0, "/");
  }
  return p;
}

Status runRelayServer(const RelayServerOptions& options, const Context& ctx, RelayLog& log,
                      const std::function<void(const std::string&)>& onListening) {
  auto endpoint = parseListen(options.listen);
  if (!endpoint.ok()) {
    return std::move(endpoint).error();
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return Error("--tls-cert and --tls-key must be given together");
  }
  if (options.tlsCert.empty() && !endpoint->address().is_loopback()) {
    return Error("plain HTTP is allowed only on a loopback address; give --tls-cert and --tls-key");
  }
  if (options.dataDir.empty()) {
    return Error("--data is required");
  }
  auto store = Store::open(options.dataDir);
  if (!store.ok()) {
    return Error::wrap("cannot open relay data: ", store.error());
  }
  // The server goes before the store: its connections use the store until the end.
  {
    Server server(options, log, **store);
    if (auto st = server.start(*endpoint); !st.ok()) {
      return st;
    }
    const std::string bound = server.boundAddress();
    log.write(LogEvent("listening").detail(bound));
    onListening(bound);
    CancelRegistration stopOnCancel = ctx.onCancel([&server] { server.requestStop(); });
    server.run();
  }
  return okStatus();
}

}  // namespace zarn::relay_server
