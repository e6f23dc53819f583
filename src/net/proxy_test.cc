#include "net/proxy.h"

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace zarn::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Endpoint endpoint(std::string scheme, std::string host, std::string port) {
  Endpoint e;
  e.scheme = std::move(scheme);
  e.host = std::move(host);
  e.port = std::move(port);
  e.target = "/";
  return e;
}

TEST(ProxyForTest, ChoosesByScheme) {
  const ProxySettings settings{"http://secure-proxy:3128", "http://plain-proxy:3128", ""};
  EXPECT_EQ(proxyFor(endpoint("wss", "relay.example", "443"), settings), "http://secure-proxy:3128");
  EXPECT_EQ(proxyFor(endpoint("https", "relay.example", "443"), settings), "http://secure-proxy:3128");
  EXPECT_EQ(proxyFor(endpoint("ws", "relay.example", "80"), settings), "http://plain-proxy:3128");
  EXPECT_EQ(proxyFor(endpoint("wss", "relay.example", "443"), ProxySettings{}), "");
}

TEST(ProxyForTest, ExclusionsAndLoopback) {
  struct Case {
    std::string host;
    std::string port;
    std::string noProxy;
    bool direct;
  };
  const Case cases[] = {
      {"relay.example", "443", "", false},
      {"127.0.0.1", "443", "", true},
      {"::1", "443", "", true},
      {"localhost", "443", "", true},
      {"relay.example", "443", "*", true},
      {"relay.example", "443", "other.example, relay.example", true},
      {"a.relay.example", "443", "relay.example", true},
      {"a.relay.example", "443", ".relay.example", true},
      {"notrelay.example", "443", "relay.example", false},
      {"RELAY.example", "443", "relay.EXAMPLE", true},
      {"relay.example", "443", "relay.example:443", true},
      {"relay.example", "443", "relay.example:8443", false},
      {"10.1.2.3", "443", "10.0.0.0/8", true},
      {"11.1.2.3", "443", "10.0.0.0/8", false},
      {"10.1.2.3", "443", "10.1.2.3", true},
      {"2001:db8::5", "443", "2001:db8::/32", true},
      {"2001:db9::5", "443", "2001:db8::/32", false},
      {"2001:db8::5", "443", "[2001:db8::5]:443", true},
      {"relay.example", "443", ",, ,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.noProxy);
    const ProxySettings settings{"http://proxy:3128", "", c.noProxy};
    EXPECT_EQ(proxyFor(endpoint("wss", c.host, c.port), settings).empty(), c.direct);
  }
}

// A one-connection CONNECT proxy that records the request, answers with
// `answer`, and then echoes what it receives (standing in for the far end).
class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) {
        return;
      }
      std::string head;
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      request_ = head;
      asio::write(s, asio::buffer(answer_), ec);
      char buf[64];
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) {
          return;
        }
        asio::write(s, asio::buffer(buf, n), ec);
      }
    });
  }
  ~FakeConnectProxy() {
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://user%40x:p%3Ass@127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Read after the proxy's thread has seen the request (once the client got its answer).
  const std::string& request() const { return request_; }

 private:
  std::string answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request_;
  std::thread thread_;
};

TEST(ConnectThroughProxyTest, TunnelsAfterA2xxAndRefusesOtherAnswers) {
  struct Case {
    std::string answer;
    std::string wantError;  // empty: the tunnel carries bytes
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxy: CONNECT refused with HTTP 407"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy: CONNECT refused with HTTP 502"},
      {"SSH-2.0-nonsense\r\n\r\n", "proxy: malformed answer to CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeConnectProxy proxy(c.answer);
    asio::io_context io;
    const Endpoint target = endpoint("wss", "relay.example", "443");
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto socket = co_await connectThroughProxy(
              proxy.url(), target, std::chrono::steady_clock::now() + std::chrono::seconds(20));
          if (!c.wantError.empty()) {
            EXPECT_FALSE(socket.ok());
            if (!socket.ok()) {
              EXPECT_EQ(socket.error().message(), c.wantError);
            }
            co_return;
          }
          EXPECT_TRUE(socket.ok()) << socket.error().message();
          if (!socket.ok()) {
            co_return;
          }
          co_await asio::async_write(*socket, asio::buffer(std::string_view("through")), asio::use_awaitable);
          std::string echoed(7, '\0');
          co_await asio::async_read(*socket, asio::buffer(echoed), asio::use_awaitable);
          EXPECT_EQ(echoed, "through");
        },
        asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(proxy.request(),
              "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
              "Proxy-Authorization: Basic dXNlckB4OnA6c3M=\r\n\r\n");
  }
}

TEST(ConnectThroughProxyTest, HttpRequestsGoThroughTheProxyWhenOneIsSet) {
  FakeConnectProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
  asio::io_context io;
  HttpRequest request;
  request.method = "POST";
  request.url = "https://relay.example/zarn/device-tunnel/enroll";
  request.proxy = proxy.url();
  request.timeout = std::chrono::seconds(20);
  std::optional<Result<HttpResponse>> answer;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { answer.emplace(co_await httpRequest(std::move(request))); },
      asio::detached);
  io.run();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(), "proxy: CONNECT refused with HTTP 403");
  EXPECT_EQ(proxy.request().rfind("CONNECT relay.example:443 HTTP/1.1\r\n", 0), 0u) << proxy.request();
}

TEST(ConnectThroughProxyTest, RefusesProxiesItCannotSpeakTo) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const Endpoint target = endpoint("wss", "relay.example", "443");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto socks = co_await connectThroughProxy("socks5://127.0.0.1:1080", target, deadline);
        EXPECT_FALSE(socks.ok());
        auto empty = co_await connectThroughProxy("http://", target, deadline);
        EXPECT_FALSE(empty.ok());
      },
      asio::use_future);
  io.run();
  done.get();
}

}  // namespace
}  // namespace zarn::net
