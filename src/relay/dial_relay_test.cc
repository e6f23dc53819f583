/*
 * Tests dialRelay and the paired byte stream against a ScriptedRelay whose connection script runs
 * on its own thread, while the device side runs as a coroutine on a fresh io_context through
 * runCoroutine. Table-driven cases cover the pairing replies, the request's authorization, target
 * and Hello, and the ways an opening fails. Other tests end the caller's context mid-wait and
 * exercise the stream's reads, writes, deadlines and closing through withStream. Values seen by
 * the relay thread are passed out under a mutex or in atomics and checked once the relay's scope
 * has closed.
 */
#include "relay/dial_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "profile/config.h"
#include "relay/relay_failure.h"
#include "relay/scripted_relay_for_test.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using net::MessageKind;
using testing::ScriptedConnection;
using testing::ScriptedRelay;

// Runs `body` on a fresh io_context until it completes; everything the body
// opens is destroyed inside it, before the io_context.
void runCoroutine(const std::function<net::Task<void>()>& body) {
  asio::io_context io;
  // use_future turns the coroutine's end into a future, and get() after run() rethrows any
  // exception the body threw, so it fails the test.
  auto done = asio::co_spawn(io, body(), asio::use_future);
  // Returns once no work is left, that is when the body and everything it started have completed.
  io.run();
  done.get();
}

profile::Config configFor(const std::string& relay) {
  profile::Config config;
  // The token is what the Authorization check expects as "Bearer tok-123".
  config.id = "device-a";
  config.relay = relay;
  config.token = "tok-123";
  return config;
}

std::string pairedText(std::string_view peer, std::string_view service, std::string_view state = "paired") {
  // For example pairedText("bob", "ssh") gives
  // {"state":"paired","peer":"bob","service":"ssh","sessionId":"s-9"}.
  return R"({"state":")" + std::string(state) + R"(","peer":")" + std::string(peer) + R"(","service":")" +
         std::string(service) + R"(","sessionId":"s-9"})";
}

// Keeps the connection open until the device closes it.
void drain(ScriptedConnection& c) {
  // The script ends only once its read returns nothing, which keeps the relay side alive until the
  // device ends the connection.
  while (c.read()) {
  }
}

// Named, never a temporary inside co_await (g++ 12 relocates those bytewise).
const DialOptions noOptions;

struct Reply {
  MessageKind kind;
  std::string data;
};

TEST(DialRelayTest, PairingExchange) {
  const std::string waiting = R"({"state":"waiting"})";
  std::string oversized = pairedText("bob", "ssh");
  // Pads with spaces just before the closing brace, so the JSON stays valid and only its length
  // changes: 1025 bytes here, 1024 in largest below.
  oversized.insert(oversized.size() - 1, std::string(1025 - oversized.size(), ' '));
  std::string largest = pairedText("bob", "ssh");
  largest.insert(largest.size() - 1, std::string(1024 - largest.size(), ' '));
  const std::string kCould(kCouldNotPairText);
  const std::string kUnexpected(kUnexpectedPairingText);

  struct Case {
    const char* name;
    std::string role;
    std::string target;
    std::vector<Reply> replies;
    bool closeAfterReplies;
    std::string wantError;  // empty: paired with peer "bob"
  };
  // kCould marks replies that cannot be read or decoded as a Paired; kUnexpected marks decoded
  // replies that fail pairedAsAsked, such as a waiting reply to a dialer.
  const Case cases[] = {
      {"accept after three waiting",
       "accept",
       "",
       {{MessageKind::kText, waiting},
        {MessageKind::kText, waiting},
        {MessageKind::kText, waiting},
        {MessageKind::kText, pairedText("bob", "ssh")}},
       false,
       ""},
      {"dial paired with its target",
       "dial",
       "bob",
       {{MessageKind::kText, pairedText("bob", "ssh")}},
       false,
       ""},
      {"largest paired message", "accept", "", {{MessageKind::kText, largest}}, false, ""},
      {"waiting to a dial", "dial", "bob", {{MessageKind::kText, waiting}}, false, kUnexpected},
      {"upper-case peer", "accept", "", {{MessageKind::kText, pairedText("Bob", "ssh")}}, false, kUnexpected},
      {"underscore in peer",
       "accept",
       "",
       {{MessageKind::kText, pairedText("bo_b", "ssh")}},
       false,
       kUnexpected},
      {"empty peer", "accept", "", {{MessageKind::kText, pairedText("", "ssh")}}, false, kUnexpected},
      {"other service", "accept", "", {{MessageKind::kText, pairedText("bob", "web")}}, false, kUnexpected},
      {"dial paired with another peer",
       "dial",
       "bob",
       {{MessageKind::kText, pairedText("carol", "ssh")}},
       false,
       kUnexpected},
      {"unknown state",
       "accept",
       "",
       {{MessageKind::kText, pairedText("bob", "ssh", "ready")}},
       false,
       kUnexpected},
      {"1025 bytes", "accept", "", {{MessageKind::kText, oversized}}, false, kCould},
      {"binary message", "accept", "", {{MessageKind::kBinary, pairedText("bob", "ssh")}}, false, kCould},
      {"not JSON", "accept", "", {{MessageKind::kText, "paired"}}, false, kCould},
      {"not an object", "accept", "", {{MessageKind::kText, "[]"}}, false, kCould},
      {"wrong type", "accept", "", {{MessageKind::kText, R"({"state":"paired","peer":7})"}}, false, kCould},
      {"relay closes", "accept", "", {{MessageKind::kText, waiting}}, true, kCould},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script writes these strings on the relay's thread; the checks read them on this one.
    std::mutex mu;
    std::string authorization, target, hello;
    {
      ScriptedRelay relay([&](ScriptedConnection& conn) {
        {
          std::lock_guard lock(mu);
          authorization = conn.authorization();
          target = conn.requestTarget();
        }
        conn.accept();
        // The first message from the device is its Hello; nothing read leaves hello empty.
        auto first = conn.read();
        {
          std::lock_guard lock(mu);
          hello = first ? first->data : "";
        }
        for (const auto& r : c.replies) {
          conn.write(r.kind, r.data);
        }
        if (c.closeAfterReplies) {
          // A normal close after the waiting reply makes the device's next read fail, giving
          // kCould.
          conn.close(1000);
        }
        drain(conn);
      });
      // With the trailing slash, the request target checked below is /base/connect/v2/session.
      const auto config = configFor(relay.baseUrl() + "/base/");
      runCoroutine([&]() -> net::Task<void> {
        // Named options, not a temporary built in the co_await.
        auto got = co_await dialRelay(Context::background(), config, c.role, c.target, "ssh", noOptions);
        if (c.wantError.empty()) {
          EXPECT_TRUE(got.ok()) << got.error().message();
          if (got.ok()) {
            EXPECT_EQ(got->paired.state, "paired");
            EXPECT_EQ(got->paired.peer, "bob");
            EXPECT_EQ(got->paired.service, "ssh");
            EXPECT_EQ(got->paired.sessionId, "s-9");
          }
        } else {
          EXPECT_FALSE(got.ok());
          if (!got.ok()) {
            EXPECT_EQ(got.error().message(), c.wantError);
            // Only opening failures are RelayFailure; pairing failures are plain errors.
            EXPECT_FALSE(got.error().is<RelayFailure>());
          }
        }
      });
    }
    EXPECT_EQ(authorization, "Bearer tok-123");
    EXPECT_EQ(target, "/base/connect/v2/session");
    // The relay must have received exactly the Hello encoded from the same fields.
    EXPECT_EQ(hello, encodeHello({c.role, c.target, "ssh"}));
  }
}

TEST(DialRelayTest, RefusedOrMissingAnswerIsRelayFailureWithoutCode) {
  // The body's code is dropped: dialRelayTask passes an empty code, so the expected failure code
  // is "".
  ScriptedRelay refusing(
      [](ScriptedConnection& conn) { conn.refuse(401, R"({"code":"TUNNEL_DEVICE_REVOKED"})"); });
  // A listener that accepts connections but never answers: only the opening limit ends the wait.
  asio::io_context silentIo;
  // silentIo is never run, so connections reach this listener's backlog and nothing ever answers
  // them.
  asio::ip::tcp::acceptor silent(silentIo, {asio::ip::make_address("127.0.0.1"), 0});
  // A port with nothing listening.
  std::string closedPort;
  {
    // A system-chosen port whose acceptor closes at the end of this block, leaving the port
    // without a listener.
    asio::ip::tcp::acceptor a(silentIo, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(a.local_endpoint().port());
  }
  struct Case {
    const char* name;
    std::string relay;
    int wantStatus;
    std::string wantText;
  };
  // wantStatus -1 marks a case that must carry no RelayFailure; the ftp URL fails in relayURL
  // before any opening.
  const Case cases[] = {
      {"401 on upgrade", refusing.baseUrl(), 401, "device registration not accepted by relay (HTTP 401)"},
      {"connection refused", "http://127.0.0.1:" + closedPort, 0,
       "relay unreachable; check network and HTTPS connectivity (HTTP 0)"},
      {"no answer within the opening limit",
       "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), 0,
       "relay unreachable; check network and HTTPS connectivity (HTTP 0)"},
      {"bad relay URL", "ftp://127.0.0.1", -1, "relay requires HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = configFor(c.relay);
    runCoroutine([&]() -> net::Task<void> {
      DialOptions options;
      // A short opening limit lets the silent listener's case end through the timeout race within
      // 300 ms.
      options.openTimeout = std::chrono::milliseconds(300);
      auto got = co_await dialRelay(Context::background(), config, "accept", "", "ssh", options);
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().message(), c.wantText);
        const auto* failure = got.error().find<RelayFailure>();
        if (c.wantStatus < 0) {
          EXPECT_EQ(failure, nullptr);
        } else if (failure != nullptr) {
          EXPECT_EQ(failure->status, c.wantStatus);
          EXPECT_EQ(failure->code, "");
        } else {
          ADD_FAILURE() << "no RelayFailure";
        }
      }
    });
  }
}

TEST(DialRelayTest, CallerContextEndingWhileWaitingClosesTheSocket) {
  // A child context, so that cancelling it here ends only this dial.
  const Context ctx = Context::background().child();
  std::atomic<bool> deviceClosed{false};
  {
    ScriptedRelay relay([&](ScriptedConnection& conn) {
      conn.accept();
      (void)conn.read();
      conn.write(MessageKind::kText, R"({"state":"waiting"})");
      // Ending the context fires the hook, which aborts the socket, so the device's pending read
      // fails and the dial returns kCouldNotPairText.
      ctx.cancel();  // from this thread, as a signal would
      drain(conn);
      // Set only after drain returns, once the device has closed the socket.
      deviceClosed = true;
    });
    const auto config = configFor(relay.baseUrl());
    runCoroutine([&]() -> net::Task<void> {
      auto got = co_await dialRelay(ctx, config, "accept", "", "ssh", noOptions);
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().message(), kCouldNotPairText);
      }
    });
  }
  // The relay's read ended because the device closed the socket.
  EXPECT_TRUE(deviceClosed);
}

// A paired socket and its stream view against a scripted relay that, once the
// device is paired, runs `afterPairing`.
void withStream(const std::function<void(ScriptedConnection&)>& afterPairing,
                const std::function<net::Task<void>(net::WebSocketByteStream&, PairedSocket&)>& body,
                const Context& ctx = Context::background()) {
  ScriptedRelay relay([&](ScriptedConnection& conn) {
    conn.accept();
    (void)conn.read();
    conn.write(MessageKind::kText, pairedText("bob", "ssh"));
    afterPairing(conn);
    drain(conn);
  });
  const auto config = configFor(relay.baseUrl());
  runCoroutine([&]() -> net::Task<void> {
    // The dial itself runs on the background context; only the stream view is bound to ctx.
    auto got = co_await dialRelay(Context::background(), config, "accept", "", "ssh", noOptions);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (got.ok()) {
      auto view = got->socket.streamView(ctx);
      co_await body(*view, got->socket);
    }
  });
}

struct ReadOutcome {
  error_code ec;
  std::string data;
};

net::Task<ReadOutcome> readSome(net::WebSocketByteStream& view, std::size_t max) {
  // The buffer is cut down to the bytes read, and the error is captured rather than thrown.
  std::string buffer(max, '\0');
  error_code ec;
  const std::size_t n =
      co_await view.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  buffer.resize(n);
  co_return ReadOutcome{ec, buffer};
}

TEST(PairedStreamTest, ReadsBinaryPayloadsAsOneStreamUntilATextMessage) {
  withStream(
      [](ScriptedConnection& conn) {
        // The relay writes all five messages at once; the final binary one lies after the text
        // message and must never be read.
        conn.write(MessageKind::kBinary, "hello");
        conn.write(MessageKind::kBinary, "");
        conn.write(MessageKind::kBinary, "-world-12345");
        conn.write(MessageKind::kText, "not data");
        conn.write(MessageKind::kBinary, "after");
      },
      [](net::WebSocketByteStream& view, PairedSocket&) -> net::Task<void> {
        // A zero-byte read completes posted, never inline, and consumes nothing.
        bool initiated = false;
        bool inlineCompletion = false;
        std::promise<void> zeroDone;
        // initiated is still false while async_read_some itself runs, so a handler run inline
        // would set inlineCompletion.
        view.async_read_some(asio::mutable_buffer(), [&](error_code ec, std::size_t n) {
          inlineCompletion = !initiated;
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, 0u);
          zeroDone.set_value();
        });
        initiated = true;
        // A 3-byte read takes "hel"; 4-byte reads then gather the rest, and the empty binary
        // message adds nothing.
        auto first = co_await readSome(view, 3);
        EXPECT_FALSE(inlineCompletion);
        // By the time a later read completes, the posted zero-byte handler has already run.
        EXPECT_EQ(zeroDone.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);

        std::string all = first.data;
        for (;;) {
          auto r = co_await readSome(view, 4);
          if (r.ec) {
            EXPECT_EQ(r.ec, net::ByteStreamError::kTextMessage) << r.ec.message();
            break;
          }
          all += r.data;
        }
        EXPECT_EQ(all, "hello-world-12345");
        // The stream has ended: later reads repeat the error.
        auto again = co_await readSome(view, 4);
        EXPECT_EQ(again.ec, net::ByteStreamError::kTextMessage);
      });
}

TEST(PairedStreamTest, EachWriteIsOneBinaryMessageAndACloseReadsAsEndOfStream) {
  std::vector<net::Message> received;
  // 16391 bytes, written with async_write; the relay still sees it as a single binary message.
  const std::string big(16 * 1024 + 7, 'x');
  withStream(
      [&](ScriptedConnection& conn) {
        for (int i = 0; i < 2; ++i) {
          if (auto m = conn.read()) {
            received.push_back(*m);
          }
        }
        // 65536 bytes is the socket's read limit, so this message is still accepted.
        conn.write(MessageKind::kBinary, std::string(65536, 'm'));
        conn.close(1000);
      },
      [&](net::WebSocketByteStream& view, PairedSocket&) -> net::Task<void> {
        error_code ec;
        auto n = co_await view.async_write_some(asio::buffer(std::string_view("abc")),
                                                asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 3u);
        co_await asio::async_write(view, asio::buffer(big), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec);
        // A 70000-byte read gets the whole 65536-byte message, then eof from the relay's normal
        // close.
        std::string in(70000, '\0');
        n = co_await asio::async_read(view, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        EXPECT_EQ(n, 65536u);
      });
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].kind, MessageKind::kBinary);
  EXPECT_EQ(received[0].data, "abc");
  EXPECT_EQ(received[1].kind, MessageKind::kBinary);
  EXPECT_EQ(received[1].data, big);
}

TEST(PairedStreamTest, MessageAboveTheReadLimitIsAnError) {
  // One byte over the 65536-byte read limit.
  withStream([](ScriptedConnection& conn) { conn.write(MessageKind::kBinary, std::string(65537, 'm')); },
             [](net::WebSocketByteStream& view, PairedSocket&) -> net::Task<void> {
               // The relay's frames may split the message: the limit applies to the whole of it.
               std::size_t total = 0;
               for (;;) {
                 auto r = co_await readSome(view, 100000);
                 total += r.data.size();
                 if (r.ec) {
                   EXPECT_NE(r.ec, asio::error::eof);
                   break;
                 }
               }
               // Bytes delivered before the error stay within the limit.
               EXPECT_LE(total, 65536u);
             });
}

TEST(PairedStreamTest, DeadlinesCloseTheStreamAndClearedOnesDoNot) {
  std::promise<void> release;
  auto released = release.get_future().share();
  withStream(
      [released](ScriptedConnection& conn) {
        // Holds the relay silent until the device side releases it, or for at most 20 seconds.
        released.wait_for(std::chrono::seconds(20));
        conn.write(MessageKind::kBinary, "late");
      },
      [&](net::WebSocketByteStream& view, PairedSocket&) -> net::Task<void> {
        // A deadline already passed but cleared before its timer could fire has no effect.
        view.setReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        view.clearReadDeadline();
        view.setWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        view.clearWriteDeadline();
        error_code ec;
        co_await view.async_write_some(asio::buffer(std::string_view("ping")),
                                       asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        // The relay stays silent: the read deadline ends the pending read and the stream.
        view.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        auto r = co_await readSome(view, 16);
        // The expired read deadline ends the stream, so the following write fails with timed_out
        // as well.
        EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
        co_await view.async_write_some(asio::buffer(std::string_view("x")),
                                       asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
        // Lets the relay's script go on and end once the device side is done.
        release.set_value();
      });
}

TEST(PairedStreamTest, BoundContextEndAndCloseEndPendingOperations) {
  for (const bool byContext : {true, false}) {
    SCOPED_TRACE(byContext ? "context" : "close");
    const Context ctx = Context::background().child();
    std::atomic<bool> relaySawEnd{false};
    withStream(
        [&](ScriptedConnection& conn) {
          if (byContext) {
            // Cancelled from the relay's thread while the device's read may already be pending.
            ctx.cancel();  // on the relay's thread, as a signal handler's thread would
          }
          drain(conn);
          relaySawEnd = true;
        },
        [&](net::WebSocketByteStream& view, PairedSocket&) -> net::Task<void> {
          if (!byContext) {
            // Posted, so close() runs only after the coroutine has started its read and suspended.
            asio::post(view.get_executor(), [&view] { view.close(); });
          }
          auto r = co_await readSome(view, 16);
          // Both ways of ending fail the pending read with operation_aborted.
          EXPECT_EQ(r.ec, asio::error::operation_aborted) << r.ec.message();
        },
        ctx);
    // drain returned, so the device closed the socket in both cases.
    EXPECT_TRUE(relaySawEnd);
  }
}

}  // namespace
}  // namespace zarn::relay
