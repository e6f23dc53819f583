/*
 * Plays a relay over blocking Beast calls. One thread accepts on a loopback port chosen by the OS.
 * Each accepted socket gets its own thread, which reads the HTTP upgrade request and then runs the
 * script on a Connection. The destructor sets a stop flag, wakes the accept with a connection of
 * its own, and joins every thread.
 */
#include "relay/scripted_relay_for_test.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zarn::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

class Connection final : public ScriptedConnection {
 public:
  explicit Connection(tcp::socket socket) : ws_(std::move(socket)) {
    // The 20-second time-outs make a blocking read or write in a stalled script fail instead of
    // hanging a thread that the destructor joins.
    timeval tv{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    beast::error_code ec;
    // Read here so that authorization() and requestTarget() can answer before the script decides
    // to accept or refuse.
    http::read(ws_.next_layer(), buffer_, request_, ec);
  }

  std::string authorization() const override { return std::string(request_[http::field::authorization]); }
  std::string requestTarget() const override { return std::string(request_.target()); }

  void refuse(unsigned status, std::string body) override {
    // In Beast's numbering, 11 is HTTP/1.1; prepare_payload sets the body length.
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.body() = std::move(body);
    response.set(http::field::content_type, "application/json");
    response.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), response, ec);
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept() override {
    beast::error_code ec;
    // Completes the handshake from the request already read instead of reading another one.
    ws_.accept(request_, ec);
  }

  std::optional<net::Message> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      return std::nullopt;
    }
    return net::Message{ws_.got_text() ? net::MessageKind::kText : net::MessageKind::kBinary,
                        beast::buffers_to_string(buffer.data())};
  }

  bool write(net::MessageKind kind, std::string_view data) override {
    ws_.text(kind == net::MessageKind::kText);
    beast::error_code ec;
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  void close(unsigned code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

// Held through unique_ptr so the raw pointer given to the accept thread stays valid for the
// relay's life; binding to port 0 lets the OS pick a free port.
struct ScriptedRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::thread> connections;
  std::thread acceptLoop;
};

ScriptedRelay::ScriptedRelay(Script script) : state_(std::make_unique<State>()) {
  state_->acceptLoop = std::thread([s = state_.get(), script = std::move(script)] {
    for (;;) {
      tcp::socket socket(s->io);
      beast::error_code ec;
      s->acceptor.accept(socket, ec);
      // The flag is checked after accept returns, so the destructor's wake-up connection is
      // dropped rather than served.
      if (s->stopping || ec) {
        return;
      }
      // The lock keeps this append from racing the destructor's walk over the threads.
      std::lock_guard lock(s->mu);
      s->connections.emplace_back([script, socket = std::move(socket)]() mutable {
        Connection connection(std::move(socket));
        script(connection);
      });
    }
  });
}

ScriptedRelay::~ScriptedRelay() {
  state_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  {
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(state_->acceptor.local_endpoint(), ec);
  }
  // The accept thread is joined first, so no connection thread can be added while the others are
  // joined.
  state_->acceptLoop.join();
  std::lock_guard lock(state_->mu);
  for (auto& t : state_->connections) {
    t.join();
  }
}

std::string ScriptedRelay::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

}  // namespace zarn::relay::testing
