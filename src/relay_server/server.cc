#include "relay_server/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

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
#include "relay_server/ws_frames.h"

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

// Read buffers of tunnel sockets. A busy socket reads into a large buffer
// so that one read takes in many messages and one gathered write passes them
// on; a TLS socket that has gone idle waits with a small one (a plain socket
// waits with none at all).
constexpr std::size_t kReadBufferBytes = 256 * 1024;
constexpr std::size_t kIdleBufferBytes = 2048;
// Large buffers kept for reuse once their sockets idle: warm memory for the
// next burst, and a bound on what idle sessions leave behind.
constexpr std::size_t kPooledReadBuffers = 8;
// Frames up to this size are moved next to the frame before them, so a run
// of small messages leaves as one contiguous piece instead of many.
constexpr std::size_t kCoalesceBytes = 2048;
// Compact the read buffer when less than this is free behind unread bytes.
constexpr std::size_t kMinReadSpace = 64 * 1024;

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string codeBody(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}"; }

// Large read buffers of busy tunnel sockets, handed back when a socket idles
// so that a bulk transfer reuses warm memory instead of allocating afresh.
// Owned by the server; touched on the I/O thread only.
class ReadBufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  Buffer take() {
    if (free_.empty()) {
      return std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferBytes);
    }
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Buffer b) {
    if (free_.size() < kPooledReadBuffers) {
      free_.push_back(std::move(b));
    }
  }

 private:
  std::vector<Buffer> free_;
};

enum class EndState { kOpening, kWaiting, kClaimed, kPaired, kClosed };

// What the socket's timer guards: the Hello's arrival, liveness (pings when
// quiet), or the peer's answer to our close frame.
enum class TimerMode { kHello, kIdle, kClosing };

// What the reader of a socket is after: the Hello, relayed data, or nothing
// but the peer's close frame (everything else is dropped).
enum class ReadMode { kHello, kRelay, kDrain };

// One upgraded tunnel socket. Owned by the coroutine serving it (and, while
// paired, by its peer's reference); touched only on the server's I/O thread.
// The socket has one reader for its whole life (its own coroutine); writes
// are serialised with `lockWrite` because three parties write to a socket:
// its pairing, its peer's reader and closes.
template <class Stream>
struct TunnelEnd {
  explicit TunnelEnd(Stream&& s)
      : stream(std::move(s)),
        scanner(kMaxMessageBytes),
        timer(stream.get_executor()),
        writeWait(stream.get_executor()),
        wake(stream.get_executor()) {
    writeWait.expires_at(SteadyClock::time_point::max());
  }

  // Where frames are read and written: the bare socket of a plain
  // connection (its timeouts are the end's own timer), else the TLS stream.
  auto& io() {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return stream.socket();
    } else {
      return stream;
    }
  }
  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }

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
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
  }

  Stream stream;
  // Received bytes [inBegin, inEnd) of `in` are not yet handled: at most a
  // partial frame between reads.
  ReadBufferPool::Buffer in;
  std::size_t inCapacity = 0;
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  ws::FrameScanner scanner;
  std::string message;  // the Hello as it arrives
  bool messageText = false;
  std::string pong;  // the payload of the last ping, answered after the current batch
  bool pongDue = false;
  asio::steady_timer timer;
  TimerMode timerMode = TimerMode::kHello;
  std::uint64_t timerGeneration = 0;
  bool heard = false;   // bytes arrived since the last idle tick
  bool pinged = false;  // a keep-alive ping is out, unanswered
  bool broken = false;  // a frame error: nothing more can be parsed
  bool ended = false;   // the socket has been torn down
  asio::steady_timer writeWait;
  asio::steady_timer wake;  // a waiting dialer sleeps on it until handed an accept socket
  bool writing = false;
  bool closing = false;  // our close frame is out (or being sent): nothing else may follow it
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

// What one pass over the buffered frames of a socket found.
enum class Seen { kNothing, kHello, kText, kEarlyData, kBadFrame, kClose };
struct Scan {
  Seen seen = Seen::kNothing;
  std::size_t relayedBytes = 0;  // payload of the data frames gathered for the peer
  std::uint16_t closeCode = 0;   // kBadFrame: the code to close with; kClose: the code received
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

  // Starts the socket's timer afresh in `mode`; an earlier wait no longer counts.
  template <class Stream>
  void armTimer(const std::shared_ptr<TunnelEnd<Stream>>& e, TimerMode mode, SteadyClock::duration after) {
    e->timerMode = mode;
    const std::uint64_t generation = ++e->timerGeneration;
    e->timer.expires_after(after);
    e->timer.async_wait([this, weak = std::weak_ptr(e), generation](error_code ec) {
      auto end = weak.lock();
      if (ec || !end || end->timerGeneration != generation || end->ended) {
        return;
      }
      onTimer(end);
    });
  }

  // A Hello or a close answer that did not come in time drops the socket; so
  // does silence for a whole idle timeout, with a ping sent halfway.
  template <class Stream>
  void onTimer(const std::shared_ptr<TunnelEnd<Stream>>& e) {
    if (e->timerMode != TimerMode::kIdle) {
      e->abort();
      return;
    }
    if (e->heard) {
      e->heard = false;
      e->pinged = false;
    } else if (e->pinged) {
      e->abort();
      return;
    } else {
      e->pinged = true;
      spawn(sendPing(e));
    }
    armTimer(e, TimerMode::kIdle, options_.idleTimeout / 2);
  }

  template <class Stream>
  Task<void> sendPing(std::shared_ptr<TunnelEnd<Stream>> e) {
    std::string empty;
    co_await sendFrame(e, ws::kPing, std::move(empty));
  }

  // Writes one whole frame to `e`, in turn with its other writers. Nothing
  // but the close frame itself goes out once the socket is closing. False
  // when it was not written.
  template <class Stream>
  Task<bool> sendFrame(std::shared_ptr<TunnelEnd<Stream>> e, std::uint8_t opcode, std::string payload) {
    co_await e->lockWrite();
    if (e->ended || (e->closing && opcode != ws::kClose)) {
      e->unlockWrite();
      co_return false;
    }
    std::array<std::uint8_t, ws::kMaxOutHeaderBytes> header{};
    const std::size_t headerSize = ws::encodeFrameHeader(header.data(), true, opcode, payload.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), headerSize),
                                                  asio::buffer(payload)};
    error_code ec;
    co_await asio::async_write(e->io(), frame, withError(ec));
    e->unlockWrite();
    co_return !ec;
  }

  // Starts the closing handshake with `code`, once per socket: the close
  // frame goes out after any write in flight, and the socket's reader waits
  // for the answer, bounded by the handshake limit.
  template <class Stream>
  Task<void> closeEnd(std::shared_ptr<TunnelEnd<Stream>> e, websocket::close_code code) {
    if (e->closing || e->ended) {
      co_return;
    }
    e->closing = true;
    e->wake.cancel();
    armTimer(e, TimerMode::kClosing, kHandshakeLimit);
    const auto value = static_cast<std::uint16_t>(code);
    std::string payload{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
    const bool sent = co_await sendFrame(e, ws::kClose, std::move(payload));
    if (!sent) {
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
    // Beast answers the upgrade (and refuses malformed ones); from then on
    // the socket's frames are our own, and its stream moves to the end.
    auto upgrade = std::make_unique<websocket::stream<Stream>>(std::move(stream));
    beast::get_lowest_layer(*upgrade).expires_after(kHandshakeLimit);
    const auto upgradeId = live_.add([raw = upgrade.get()](bool) { beast::get_lowest_layer(*raw).close(); });
    error_code ec;
    co_await upgrade->async_accept(req, withError(ec));
    live_.remove(upgradeId);
    req = Request();  // its headers are not needed again while the tunnel lives
    if (ec) {
      deviceSockets_.release(deviceId);
      co_return;
    }
    beast::get_lowest_layer(*upgrade).expires_never();
    auto end = std::make_shared<TunnelEnd<Stream>>(std::move(upgrade->next_layer()));
    upgrade.reset();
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
    co_await runTunnel(end);
    live_.remove(liveId);
    deviceSockets_.release(deviceId);
  }

  template <class Stream>
  Task<void> runTunnel(std::shared_ptr<TunnelEnd<Stream>> end) {
    // Exactly one Hello, promptly: pings alone must not keep a silent socket.
    armTimer(end, TimerMode::kHello, kHandshakeLimit);
    const bool gotHello = co_await readFrames(end, ReadMode::kHello);
    if (!gotHello) {
      co_return;
    }
    armTimer(end, TimerMode::kIdle, options_.idleTimeout / 2);
    auto hello = end->messageText ? parseHello(end->message) : Result<Hello>(Error("invalid hello"));
    end->message = std::string();
    if (!hello.ok()) {
      co_await refuseTunnel(end, websocket::close_code::protocol_error, "TUNNEL_BAD_HELLO");
    } else {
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
    // A refused or abandoned socket still gets its closing handshake.
    if (!end->ended) {
      co_await closeEnd(end, websocket::close_code::normal);
      co_await readFrames(end, ReadMode::kDrain);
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
    std::string waiting = encodePaired("waiting", "", end->service, "");
    const bool sent = co_await sendFrame(end, ws::kText, std::move(waiting));
    if (sent && !end->closing) {
      // Offered only now, so the "waiting" write never overlaps the "paired" one.
      if (auto dialer = registry<Stream>().offerAccept(key, end)) {
        setState(*end, EndState::kClaimed);
        dialer->matched = end;
        dialer->wake.cancel();
      }
      co_await readFrames(end, ReadMode::kRelay);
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
    std::string toDial = encodePaired("paired", accept->deviceId, dial->service, sessionId);
    bool sent = co_await sendFrame(dial, ws::kText, std::move(toDial));
    if (sent) {
      std::string toAccept = encodePaired("paired", dial->deviceId, dial->service, sessionId);
      sent = co_await sendFrame(accept, ws::kText, std::move(toAccept));
    }
    if (sent) {
      // The dialer's reader starts only now; anything it sent meanwhile waits in its buffer.
      co_await readFrames(dial, ReadMode::kRelay);
    }
    co_await finish(dial);
  }

  // Takes in more bytes from the socket: into the buffer behind any partial
  // frame, compacting or growing it as needed. An idle plain socket holds no
  // buffer while it waits. False once the socket is closed or failed.
  template <class Stream>
  Task<bool> readMore(std::shared_ptr<TunnelEnd<Stream>> self) {
    TunnelEnd<Stream>& e = *self;
    if (e.inBegin == e.inEnd) {
      e.inBegin = e.inEnd = 0;
      if (e.in) {
        error_code ec;
        if (e.socket().available(ec) == 0 || ec) {
          releaseBuffer(e);
        }
      }
    }
    if (!e.in) {
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        error_code ec;
        co_await e.socket().async_wait(tcp::socket::wait_read, withError(ec));
        if (ec) {
          co_return false;
        }
        e.in = bufferPool_.take();
        e.inCapacity = kReadBufferBytes;
      } else {
        // TLS may hold decrypted bytes the socket no longer shows; read, never just wait.
        e.in = std::make_unique_for_overwrite<std::uint8_t[]>(kIdleBufferBytes);
        e.inCapacity = kIdleBufferBytes;
      }
    } else if (e.inBegin > 0 && e.inCapacity - e.inEnd < std::min(kMinReadSpace, e.inCapacity)) {
      std::memmove(e.in.get(), e.in.get() + e.inBegin, e.inEnd - e.inBegin);
      e.inEnd -= e.inBegin;
      e.inBegin = 0;
    }
    if (e.inEnd == e.inCapacity) {
      // Only a small buffer fills up with a partial frame: a large one holds any whole frame.
      auto larger = bufferPool_.take();
      std::memcpy(larger.get(), e.in.get(), e.inEnd);
      e.in = std::move(larger);
      e.inCapacity = kReadBufferBytes;
    }
    error_code ec;
    const std::size_t n = co_await e.io().async_read_some(
        asio::buffer(e.in.get() + e.inEnd, e.inCapacity - e.inEnd), withError(ec));
    if (ec) {
      co_return false;
    }
    e.inEnd += n;
    e.heard = true;
    co_return true;
  }

  template <class Stream>
  void releaseBuffer(TunnelEnd<Stream>& e) {
    if (e.inCapacity == kReadBufferBytes) {
      bufferPool_.give(std::move(e.in));
    }
    e.in.reset();
    e.inCapacity = 0;
    e.inBegin = e.inEnd = 0;
  }

  // One pass over the complete frames in the buffer. Pings are noted for an
  // answer, data frames of a paired socket are unmasked and re-framed in
  // place and gathered into `out` for the peer; the pass stops at anything
  // the caller must act on first.
  template <class Stream>
  Scan scanFrames(TunnelEnd<Stream>& e, ReadMode mode, std::vector<asio::const_buffer>& out) {
    Scan scan;
    std::uint8_t* gatheredEnd = nullptr;
    while (e.inBegin < e.inEnd && !e.broken) {
      std::uint8_t* at = e.in.get() + e.inBegin;
      const auto step = e.scanner.next(at, e.inEnd - e.inBegin);
      if (step.kind == ws::FrameScanner::Step::kNeedMore) {
        break;
      }
      if (step.kind == ws::FrameScanner::Step::kError) {
        e.broken = true;
        if (!e.closing && mode != ReadMode::kDrain) {
          scan.seen = Seen::kBadFrame;
          scan.closeCode = ws::closeCodeFor(step.error);
        }
        break;
      }
      e.inBegin += step.frameSize;
      const ws::FrameHeader& h = step.header;
      std::uint8_t* payload = at + h.headerSize;
      const auto size = static_cast<std::size_t>(h.payloadSize);
      if (h.opcode == ws::kPing) {
        e.pong.assign(reinterpret_cast<const char*>(payload), size);
        e.pongDue = true;
        continue;
      }
      if (h.opcode == ws::kPong) {
        continue;
      }
      if (h.opcode == ws::kClose) {
        const int code = ws::closeCodeOf(payload, size);
        if (code < 0 && !e.closing) {
          e.broken = true;
          scan.seen = Seen::kBadFrame;
          scan.closeCode = ws::kCloseProtocolError;
        } else {
          scan.seen = Seen::kClose;
          scan.closeCode = static_cast<std::uint16_t>(std::max(code, 0));
        }
        break;
      }
      if (e.closing || mode == ReadMode::kDrain) {
        continue;  // data after our close frame is dropped
      }
      if (mode == ReadMode::kHello) {
        e.message.append(reinterpret_cast<const char*>(payload), size);
        if (h.fin) {
          e.messageText = step.messageOpcode == ws::kText;
          scan.seen = Seen::kHello;
          break;
        }
        continue;
      }
      if (step.messageOpcode == ws::kText) {
        scan.seen = Seen::kText;
        break;
      }
      if (e.state != EndState::kPaired || !e.peer) {
        scan.seen = Seen::kEarlyData;
        break;
      }
      const std::size_t shift = ws::reframeInPlace(at, h);
      std::uint8_t* frame = at + shift;
      const std::size_t frameSize = step.frameSize - shift;
      if (gatheredEnd != nullptr && frameSize <= kCoalesceBytes) {
        std::memmove(gatheredEnd, frame, frameSize);
        out.back() = asio::const_buffer(out.back().data(), out.back().size() + frameSize);
        gatheredEnd += frameSize;
      } else {
        out.emplace_back(frame, frameSize);
        gatheredEnd = frame + frameSize;
      }
      scan.relayedBytes += size;
    }
    if (e.broken) {
      e.inBegin = e.inEnd;
    }
    return scan;
  }

  // The socket's reader: handles every frame it receives until, in kHello
  // mode, the Hello is complete (true), or the socket is done and torn down
  // (false). Relayed frames go to the peer in one gathered write per read,
  // and the next read waits for that write: a slow peer pauses this socket
  // instead of growing a buffer. Ends on close, error, a text message, data
  // before pairing or a frame error (each answered with a close frame).
  template <class Stream>
  Task<bool> readFrames(std::shared_ptr<TunnelEnd<Stream>> self, ReadMode mode) {
    std::vector<asio::const_buffer> out;
    bool closeReceived = false;
    for (;;) {
      const Scan scan = scanFrames(*self, mode, out);
      if (!out.empty()) {
        auto peer = self->peer;
        bool delivered = false;
        if (peer && !peer->closing && !peer->ended) {
          co_await peer->lockWrite();
          if (!peer->closing && !peer->ended) {
            error_code ec;
            co_await asio::async_write(peer->io(), out, withError(ec));
            delivered = !ec;
          }
          peer->unlockWrite();
        }
        out.clear();
        if (delivered) {
          self->bytesIn += scan.relayedBytes;
          metrics_.bytesRelayed += scan.relayedBytes;
        } else {
          co_await closeEnd(self, websocket::close_code::normal);
          co_await closePeer(self);
        }
      }
      if (self->pongDue && !self->closing) {
        self->pongDue = false;
        std::string pong = std::move(self->pong);
        self->pong = std::string();
        co_await sendFrame(self, ws::kPong, std::move(pong));
      }
      if (scan.seen == Seen::kHello) {
        co_return true;
      }
      if (scan.seen == Seen::kText || scan.seen == Seen::kEarlyData) {
        co_await refuseTunnel(
            self, websocket::close_code::policy_error,
            scan.seen == Seen::kText ? "TUNNEL_TEXT_AFTER_HELLO" : "TUNNEL_DATA_BEFORE_PAIRING");
        co_await closePeer(self);
      } else if (scan.seen == Seen::kBadFrame) {
        co_await closeEnd(self, static_cast<websocket::close_code>(scan.closeCode));
        co_await closePeer(self);
      } else if (scan.seen == Seen::kClose) {
        if (!self->closing) {
          // The device closes first: answer with its code, as the handshake asks.
          self->closing = true;
          self->wake.cancel();
          armTimer(self, TimerMode::kClosing, kHandshakeLimit);
          std::string answer;
          if (scan.closeCode != 0) {
            answer = {static_cast<char>(scan.closeCode >> 8), static_cast<char>(scan.closeCode & 0xff)};
          }
          co_await sendFrame(self, ws::kClose, std::move(answer));
        }
        closeReceived = true;
        break;
      }
      const bool more = co_await readMore(self);
      if (!more) {
        break;
      }
    }
    co_await teardown(self, closeReceived);
    co_return false;
  }

  // Ends the connection under a socket whose reader is done: after a clean
  // close the TLS session is shut down and, for plain TCP, our side is shut
  // and the device's end awaited, as the closing handshake prescribes.
  template <class Stream>
  Task<void> teardown(std::shared_ptr<TunnelEnd<Stream>> self, bool clean) {
    if (clean) {
      // After any write in flight; the close frame was the last one.
      co_await self->lockWrite();
      error_code ec;
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await self->stream.async_shutdown(withError(ec));
        self->unlockWrite();
      } else {
        self->socket().shutdown(tcp::socket::shutdown_send, ec);
        self->unlockWrite();
        std::array<std::uint8_t, 512> sink{};
        while (!ec) {
          co_await self->socket().async_read_some(asio::buffer(sink), withError(ec));
        }
      }
    }
    self->ended = true;
    ++self->timerGeneration;
    self->timer.cancel();
    releaseBuffer(*self);
    self->abort();
  }

  // Closes this socket's peer, which leaves the session.
  template <class Stream>
  Task<void> closePeer(std::shared_ptr<TunnelEnd<Stream>> self) {
    if (auto peer = std::exchange(self->peer, nullptr)) {
      co_await closeEnd(peer, websocket::close_code::normal);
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
    co_await closePeer(self);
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
  ReadBufferPool bufferPool_;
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
