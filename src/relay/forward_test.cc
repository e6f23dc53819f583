/*
 * Tests forward on refusals at start, a listen error, the connection-slot limit with cancellation,
 * and sessions that fail to start. The later tests run forward on its own thread with a child
 * context. They read the bound port from the "listening=" line that arrives through SharedText,
 * connect local sockets with Asio, and end by cancelling the context and joining the thread. A
 * ScriptedRelay plays the relay: its per-connection script decides whether the tunnel socket is
 * accepted, what follows the Hello, and how long the socket stays open.
 */
#include "relay/forward.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "relay/dial_relay.h"
#include "relay/scripted_relay_for_test.h"
#include "relay/serve.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ScriptedConnection;
using testing::ScriptedRelay;

// Text written by another thread, readable while it is still being written.
class SharedText : public std::streambuf {
 public:
  // Waits (bounded) until the text contains `part`; returns the text.
  std::string waitFor(const std::string& part) {
    // wait_for gives up after 30 seconds even if `part` never appears. The text is returned either
    // way, so a missing line makes the caller's comparison fail instead of hanging the test.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(part) != std::string::npos; });
    return text_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  // No put area is ever set, so every character written through the ostream arrives here one at a
  // time. Each is appended under the lock and wakes any waiter. Returning not_eof tells the stream
  // the write succeeded, even for an eof argument.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_ += static_cast<char>(c);
      changed_.notify_all();
    }
    return traits_type::not_eof(c);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

profile::Config callerConfig(const std::string& relay) {
  profile::Config config;
  config.id = "caller-a";
  config.relay = relay;
  config.token = "tok-2";
  profile::Peer provider;
  provider.services = {"web"};
  config.peers["provider-a"] = provider;
  return config;
}

TEST(ForwardTest, RefusesServicesThatAreNotTrustedAndBadListeners) {
  const profile::Config config = callerConfig("http://127.0.0.1:1");
  struct Case {
    const char* name;
    const char* peer;
    const char* service;
    const char* listen;
    std::string want;
  };
  // An empty `want` checks only that the call fails, since the address errors come from the listen
  // check rather than a fixed text here. "Web" shows the trust check is exact about case.
  const Case cases[] = {
      {"unknown peer", "provider-b", "web", "127.0.0.1:0", std::string(kUntrustedServiceText)},
      {"service not trusted", "provider-a", "ssh", "127.0.0.1:0", std::string(kUntrustedServiceText)},
      {"not a device name", "provider-a", "Web", "127.0.0.1:0", std::string(kUntrustedServiceText)},
      {"empty peer", "", "web", "127.0.0.1:0", std::string(kUntrustedServiceText)},
      {"not loopback", "provider-a", "web", "0.0.0.0:2222", ""},
      {"no port", "provider-a", "web", "127.0.0.1", ""},
      {"any port of a non-loopback host", "provider-a", "web", "0.0.0.0:0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    Status forwarded = forward(Context::background(), config, c.peer, c.service, c.listen, out, err);
    ASSERT_FALSE(forwarded.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(forwarded.error().message(), c.want);
    }
    // A failed start prints nothing on `out`, not even a partial "listening=" line.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ForwardTest, ListenFailureIsReturned) {
  asio::io_context io;
  // The acceptor stays open, so the port is taken while forward tries to listen on the same
  // address; the returned error must name that address.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::ostringstream out, err;
  Status forwarded = forward(Context::background(), callerConfig("http://127.0.0.1:1"), "provider-a", "web",
                             address, out, err);
  ASSERT_FALSE(forwarded.ok());
  EXPECT_NE(forwarded.error().message().find(address), std::string::npos) << forwarded.error().message();
  EXPECT_EQ(out.str(), "");
}

// Eight local connections wait for pairing at a relay that never answers;
// a ninth is closed at once. Ending the context closes the listener, ends
// the waiting sessions and returns success.
TEST(ForwardTest, NinthConnectionIsClosedAndCancellationReturnsSuccess) {
  std::mutex mu;
  std::condition_variable arrived;
  int sockets = 0;
  std::atomic<bool> stop = false;
  // Each tunnel socket is accepted, its Hello read and counted, and then it is kept open without
  // any pairing answer. Every local connection therefore stays in its wait for pairing and holds a
  // slot.
  ScriptedRelay relay([&](ScriptedConnection& conn) {
    conn.accept();
    conn.read();  // Hello
    {
      std::lock_guard lock(mu);
      ++sockets;
      arrived.notify_all();
    }
    // The loop ends when `stop` is set, which happens only after forward has returned, or when a
    // read fails because the other side closed the tunnel socket.
    while (!stop && conn.read()) {
    }
  });
  const Context ctx = Context::background().child();
  SharedText outText, errText;
  std::ostream out(&outText), err(&errText);
  const profile::Config config = callerConfig(relay.baseUrl());
  // Seeded with an error so it holds a defined value even if forward never assigns it; it is read
  // only after the join.
  Status forwarded = Error("not run");
  // forward blocks until the context ends, so it runs on its own thread while this one plays the
  // local clients.
  std::thread running(
      [&] { forwarded = forward(ctx, config, "provider-a", "web", "127.0.0.1:0", out, err); });

  // The ready text is printed after the listening line, so once it is present the whole listening
  // line is in `printed`.
  const std::string printed = outText.waitFor(std::string(kListenerReadyText));
  const std::string prefix = "listening=127.0.0.1:";
  // If the line is missing, forward most likely failed at start. Cancel and join first, because
  // FAIL returns from the test and destroying a joinable std::thread terminates the process.
  if (!printed.starts_with(prefix)) {
    ctx.cancel();
    running.join();
    FAIL() << printed << forwarded.error().message();
  }
  const std::size_t space = printed.find(' ');
  const std::string port = printed.substr(prefix.size(), space - prefix.size());
  EXPECT_EQ(printed, prefix + port + " peer=provider-a service=web\n" + std::string(kListenerReadyText));
  // Port 0 was asked for, so the line must report the port that was actually bound.
  EXPECT_NE(port, "0");

  asio::io_context io;
  const tcp::endpoint listener(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoul(port)));
  std::vector<tcp::socket> held;
  // Fills every slot with a held connection.
  for (int i = 0; i < kConnectionSlots; ++i) {
    held.emplace_back(io).connect(listener);
  }
  {
    // Waiting until the relay has seen eight Hellos makes sure all eight slots are taken before
    // the ninth connection arrives.
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return sockets == kConnectionSlots; }));
  }
  // The ninth connection is closed on arrival. A one-byte read then ends with eof or a reset;
  // either one means the connection is closed.
  tcp::socket ninth(io);
  ninth.connect(listener);
  char byte;
  boost::system::error_code ec;
  asio::read(ninth, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // join returns only after forward has waited for its running sessions. `stop` is set after that
  // so the relay scripts can leave their loops.
  ctx.cancel();
  running.join();
  stop = true;
  EXPECT_TRUE(forwarded.ok()) << forwarded.error().message();
  {
    std::lock_guard lock(mu);
    // Still eight: the ninth connection never reached the relay.
    EXPECT_EQ(sockets, kConnectionSlots);
  }
  // Ending the context also closed each held local connection.
  for (tcp::socket& socket : held) {
    asio::read(socket, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

// A local connection whose session cannot be set up is closed, and the
// caller says why on its error stream: the relay's refusal or a wrong pairing
// as "tunnel connection failed", a session that cannot be secured as the
// authentication line.
TEST(ForwardTest, SessionsThatCannotStartCloseTheLocalConnectionWithTheirLine) {
  // The correct pairing: the trusted peer and service. It still fails later, because the session
  // cannot be secured.
  const std::string paired = R"({"state":"paired","peer":"provider-a","service":"web","sessionId":"s-1"})";
  struct Case {
    const char* name;
    // An HTTP status makes the relay refuse the tunnel-socket upgrade with that code.
    unsigned refuseWith;  // 0: accept the upgrade
    std::string answer;   // the pairing message sent after the Hello
    std::string line;
  };
  const Case cases[] = {
      {"relay refuses the socket", 503, "",
       "tunnel connection failed: relay service unavailable; wait for recovery (changing keys will not "
       "help) (HTTP 503)\n"},
      {"relay pairs another provider", 0,
       R"({"state":"paired","peer":"provider-b","service":"web","sessionId":"s-1"})",
       "tunnel connection failed: " + std::string(kUnexpectedPairingText) + "\n"},
      {"relay sends no pairing", 0, R"(["paired"])",
       "tunnel connection failed: " + std::string(kCouldNotPairText) + "\n"},
      // The caller holds no certificate of the provider, so the session is never secured.
      {"paired but not secured", 0, paired, std::string(kAuthenticationRejectedText) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script refuses and returns without reading, or accepts, reads the Hello, sends the
    // case's answer and drains the socket until the caller closes it.
    ScriptedRelay relay([&c](ScriptedConnection& conn) {
      if (c.refuseWith != 0) {
        conn.refuse(c.refuseWith, "");
        return;
      }
      conn.accept();
      conn.read();  // Hello
      conn.write(net::MessageKind::kText, c.answer);
      while (conn.read()) {
      }
    });
    const Context ctx = Context::background().child();
    SharedText outText, errText;
    std::ostream out(&outText), err(&errText);
    const profile::Config config = callerConfig(relay.baseUrl());
    Status forwarded = Error("not run");
    std::thread running(
        [&] { forwarded = forward(ctx, config, "provider-a", "web", "127.0.0.1:0", out, err); });
    const std::string printed = outText.waitFor(std::string(kListenerReadyText));
    const std::size_t colon = printed.find(':');
    const std::size_t space = printed.find(' ');
    if (colon == std::string::npos || space == std::string::npos) {
      ctx.cancel();
      running.join();
      FAIL() << printed;
    }
    asio::io_context io;
    tcp::socket local(io);
    boost::system::error_code ec;
    local.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(std::stoul(printed.substr(colon + 1, space - colon - 1)))),
        ec);
    EXPECT_FALSE(ec) << ec.message();
    char byte;
    // Only a clean eof is expected: the local connection is closed, not reset.
    asio::read(local, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    // waitFor returns the whole error text, so this equality also requires that nothing else was
    // written to `err` before the line.
    EXPECT_EQ(errText.waitFor(c.line), c.line);
    ctx.cancel();
    running.join();
    // A failed session does not fail forward; ending the context still returns success.
    EXPECT_TRUE(forwarded.ok()) << forwarded.error().message();
  }
}

}  // namespace
}  // namespace zarn::relay
