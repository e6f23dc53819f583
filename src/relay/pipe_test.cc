/*
 * Runs `pipe` on both ends of a secured session, each end joined to a local socketpair, and checks
 * what reaches the far socket. The fixture builds the session and the socketpairs. Each test runs
 * both pipes and the application and service coroutines together through `runAll` on one
 * io_context, then checks the recorded statuses and compares payloads by size and SHA-256 digest.
 */
#include "relay/pipe.h"

#include <gtest/gtest.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.h"
#include "relay/channel_test_support.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

// Deterministic filler: byte i is (i times a fixed constant) shifted right by 13 and truncated to
// a char, so every run sends the same data and the digest checks repeat exactly.
std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  return s;
}

// Writes `data` in uneven pieces, then half-closes.
net::Task<void> sendAndHalfClose(Socket& socket, const std::string& data) {
  // Piece sizes follow piece * 3 % 70001 + 1, starting at 1000: 1000, 3001, 9004, 27013, 11039,
  // and so on, with the last piece cut to what is left, so the data arrives in uneven writes.
  std::size_t offset = 0;
  std::size_t piece = 1000;
  while (offset < data.size()) {
    const std::size_t n = std::min(piece, data.size() - offset);
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(data.data() + offset, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec) << ec.message();
    offset += n;
    piece = piece * 3 % 70001 + 1;
  }
  // The half-close is the end of stream that makes the pipe on the other side send its end frame;
  // without it that pipe never reports success.
  socket.shutdown(asio::socket_base::shutdown_send);
}

// Everything until the end of the stream.
net::Task<std::string> receiveAll(Socket& socket) {
  std::string all;
  char buffer[65536];
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are kept before the error check. Only end of stream is an expected finish; any other
    // error fails the test but still returns what arrived.
    all.append(buffer, n);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      co_return all;
    }
  }
}

std::string digest(const std::string& data) { return hexEncode(crypto::sha256(data)); }

// An established session and a local socketpair on each side: the caller's
// application talks to `app`, the provider's service is `service`.
class PipeTest : public ::testing::Test {
 protected:
  // Secures the "web" session on both ends over socket-pair layers and stops the test unless both
  // channels came up. Then it pairs the application with the caller pipe's socket and the service
  // with the provider pipe's socket.
  void SetUp() override {
    testing::trustPeer(provider_, caller_, {});
    testing::trustPeer(caller_, provider_, {"web"});
    testing::provide(provider_, "web", {caller_.id});
    testing::SessionSpec spec;
    spec.server = &provider_;
    spec.client = &caller_;
    spec.service = "web";
    testing::secureBoth(io_, spec, testing::socketPairLayers(io_), server_, client_);
    ASSERT_TRUE(server_.channel.ok() && client_.channel.ok());
    asio::local::connect_pair(app_, callerEnd_);
    asio::local::connect_pair(service_, providerEnd_);
  }

  TlsChannel& serverChannel() { return **server_.channel; }
  TlsChannel& clientChannel() { return **client_.channel; }

  asio::io_context io_;
  testing::TestDevices devices_;
  testing::TestDevice provider_ = devices_.make("provider");
  testing::TestDevice caller_ = devices_.make("caller");
  testing::EndOutcome server_;
  testing::EndOutcome client_;
  Socket app_{io_}, callerEnd_{io_}, service_{io_}, providerEnd_{io_};
  // A child context, so a test can cancel it to end its own pipes.
  Context ctx_ = Context::background().child();
  // These start as errors, so a pipe that never completed fails the ok checks.
  Status callerPipe_ = Error("not run");
  Status providerPipe_ = Error("not run");
};

TEST_F(PipeTest, CopiesBothWaysAtOnceUntilBothHalfClose) {
  // 3 << 20 is 3,145,728 bytes up and (2 << 20) + 12345 is 2,109,497 bytes down, each many pipe
  // reads long.
  const std::string up = randomBytes(3 << 20);
  const std::string down = randomBytes((2 << 20) + 12345);
  std::string atService, atApp;
  // All six coroutines run at once, so both directions are in flight together, and each pipe
  // returns only after both of its copy tasks have ended.
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> { callerPipe_ = co_await pipe(ctx_, callerEnd_, clientChannel()); },
            [&]() -> net::Task<void> { providerPipe_ = co_await pipe(ctx_, providerEnd_, serverChannel()); },
            [&]() -> net::Task<void> { co_await sendAndHalfClose(app_, up); },
            [&]() -> net::Task<void> { co_await sendAndHalfClose(service_, down); },
            [&]() -> net::Task<void> { atService = co_await receiveAll(service_); },
            [&]() -> net::Task<void> { atApp = co_await receiveAll(app_); }}));
  EXPECT_TRUE(callerPipe_.ok()) << callerPipe_.error().message();
  EXPECT_TRUE(providerPipe_.ok()) << providerPipe_.error().message();
  EXPECT_EQ(atService.size(), up.size());
  EXPECT_EQ(digest(atService), digest(up));
  EXPECT_EQ(atApp.size(), down.size());
  EXPECT_EQ(digest(atApp), digest(down));
}

// The application half-closes first; the service sees the end and only then
// answers, which still reaches the application.
TEST_F(PipeTest, DataFlowsBackAfterTheLocalSideHalfCloses) {
  // The service reads to end of stream before replying, so the reply can travel back only after
  // the caller pipe has sent its end frame and the provider pipe has half-closed the service
  // socket.
  const std::string request = randomBytes(100000);
  std::string reply;
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> { callerPipe_ = co_await pipe(ctx_, callerEnd_, clientChannel()); },
            [&]() -> net::Task<void> { providerPipe_ = co_await pipe(ctx_, providerEnd_, serverChannel()); },
            [&]() -> net::Task<void> {
              co_await sendAndHalfClose(app_, request);
              reply = co_await receiveAll(app_);
            },
            [&]() -> net::Task<void> {
              std::string got = co_await receiveAll(service_);
              co_await sendAndHalfClose(service_, "digest " + digest(got));
            }}));
  EXPECT_TRUE(callerPipe_.ok());
  EXPECT_TRUE(providerPipe_.ok());
  EXPECT_EQ(reply, "digest " + digest(request));
}

TEST_F(PipeTest, ControlFrameInTheDataPhaseEndsThePipe) {
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> { providerPipe_ = co_await pipe(ctx_, providerEnd_, serverChannel()); },
            [&]() -> net::Task<void> {
              // Only the provider pipe runs here; the client channel is driven by hand.
              EXPECT_TRUE((co_await clientChannel().writeFrame(FrameKind::kData, "before")).ok());
              EXPECT_TRUE((co_await clientChannel().writeFrame(FrameKind::kControl, "ssh")).ok());
            }}));
  ASSERT_FALSE(providerPipe_.ok());
  EXPECT_EQ(providerPipe_.error().message(), kUnexpectedControlText);
  char buffer[16];
  // The six bytes of "before" were delivered to the service before the control frame arrived, and
  // they stay readable after the pipe has ended.
  EXPECT_EQ(service_.read_some(asio::buffer(buffer)), 6u);
}

TEST_F(PipeTest, EndOfTheContextEndsBothPipesWithItsError) {
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> { callerPipe_ = co_await pipe(ctx_, callerEnd_, clientChannel()); },
            [&]() -> net::Task<void> { providerPipe_ = co_await pipe(ctx_, providerEnd_, serverChannel()); },
            [&]() -> net::Task<void> {
              // Some traffic first, so both pipes are in their copy loops.
              co_await asio::async_write(app_, asio::buffer("ping", 4), asio::use_awaitable);
              char buffer[4];
              co_await asio::async_read(service_, asio::buffer(buffer), asio::use_awaitable);
              // Cancelling only after "ping" has crossed means both pipes have relayed data and
              // are inside their copy loops.
              ctx_.cancel();
            }}));
  ASSERT_FALSE(callerPipe_.ok());
  ASSERT_FALSE(providerPipe_.ok());
  EXPECT_TRUE(callerPipe_.error().isCancelled()) << callerPipe_.error().message();
  EXPECT_TRUE(providerPipe_.error().isCancelled()) << providerPipe_.error().message();
}

}  // namespace
}  // namespace zarn::relay
