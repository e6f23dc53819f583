/*
 * Checks that WebSocket opening failures without any HTTP answer carry status 0, and that the HTTP
 * client refuses other schemes and names the unreachable address in its error.
 */
#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_client.h"

namespace zarn::net {
namespace {

// A loopback port with nothing listening on it.
std::string closedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; closing the acceptor leaves nothing listening on it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return std::to_string(port);
}

template <class T>
Result<T> runTask(Task<Result<T>> task) {
  // Runs the task alone on a fresh io_context for at most 30 seconds; a task that has not finished
  // by then gives a "task did not finish" error.
  boost::asio::io_context io;
  std::optional<Result<T>> out;
  auto store = [&](Task<Result<T>> t) -> Task<void> { out.emplace(co_await std::move(t)); };
  boost::asio::co_spawn(io, store(std::move(task)), boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
  return out ? std::move(*out) : Result<T>(Error("task did not finish"));
}

TEST(WebSocketClientTest, OpenFailuresCarryStatusZeroWithoutAnHttpAnswer) {
  const std::string port = closedPort();
  // A refused plain connection, a refused TLS connection, a wrong scheme and an unparsable URL
  // must each fail with status 0.
  for (const std::string& url : {"ws://127.0.0.1:" + port + "/t", "wss://127.0.0.1:" + port + "/t",
                                 std::string("http://127.0.0.1/t"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto ws = runTask(WebSocketClient::open(url, WebSocketOptions{}));
    ASSERT_FALSE(ws.ok());
    const auto* failure = ws.error().find<WebSocketOpenFailure>();
    ASSERT_NE(failure, nullptr) << ws.error().message();
    EXPECT_EQ(failure->status, 0u);
  }
}

TEST(HttpClientTest, RefusesOtherSchemesAndReportsUnreachableHosts) {
  HttpRequest r;
  r.url = "ws://127.0.0.1/";
  EXPECT_FALSE(runTask(httpRequest(r)).ok());
  r.url = "http://127.0.0.1:" + closedPort() + "/";
  auto res = runTask(httpRequest(r));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("connect 127.0.0.1:"), std::string::npos) << res.error().message();
}

}  // namespace
}  // namespace zarn::net
