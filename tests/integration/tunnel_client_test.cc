// The device's tunnel sockets against the real relay process: pairing an
// accept and a dial socket, TLS 1.3 over their stream views carrying a
// megabyte each way in order, and the caller's context ending a wait.
#include <gtest/gtest.h>

#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/random.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "profile/config.h"
#include "relay/dial_relay.h"
#include "relay_harness.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)
using relay_test::RelayProcess;
using relay_test::TempDir;

// Named, never a temporary inside co_await (g++ 12 relocates those bytewise).
const DialOptions kOptions;

// Each test gets a fresh data file in a temporary directory, two devices imported into it and its
// own relay process, so no state carries over between tests.
class TunnelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only "prov" is imported with "ssh" in the first list, and only "caller" is imported with the
    // pair {"prov", "ssh"}; the dial in the first test names exactly that device and service.
    const auto provider = relay_test::importDevice(data_, files_.path(), "prov", {"ssh"}, {});
    const auto caller = relay_test::importDevice(data_, files_.path(), "caller", {}, {{"prov", "ssh"}});
    // Address port 0 lets the relay take any free local port; httpUrl later builds URLs from
    // whatever address the process reports.
    relay_ =
        std::make_unique<RelayProcess>("127.0.0.1:0", data_, std::vector<std::string>{"--dial-wait", "10s"});
    ASSERT_TRUE(relay_->ok());
    // Configs are built only after ok() has passed, because config() dereferences relay_ to get
    // the tunnel URL.
    provider_ = config(provider);
    caller_ = config(caller);
  }

  profile::Config config(const relay_test::TestDevice& device) const {
    profile::Config c;
    c.id = device.id;
    c.token = device.token;
    c.relay = relay_->httpUrl("/zarn/device-tunnel");
    return c;
  }

  TempDir files_;
  // This initializer calls files_, so files_ must stay declared above data_; members are
  // initialised in declaration order.
  std::string data_ = files_.file("data");
  std::unique_ptr<RelayProcess> relay_;
  profile::Config provider_, caller_;
};

// TLS 1.3 contexts: the provider presents its identity, the caller trusts exactly that certificate.
struct TlsPair {
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
};

// The same freshly created "prov" certificate becomes the server's chain and the client's only
// added authority, so with verify_peer the client accepts this one identity.
bool makeTls(TlsPair& tls) {
  auto identity = crypto::createIdentity("prov", WallTime(WallClock::now()));
  if (!identity.ok()) {
    return false;
  }
  auto keyPem = identity->key.toPkcs8Pem();
  if (!keyPem.ok()) {
    return false;
  }
  const std::string certPem = identity->certificate.pem();
  for (ssl::context* ctx : {&tls.server, &tls.client}) {
    // Setting both the minimum and the maximum to the same version pins the handshake to TLS 1.3.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  }
  error_code ec;
  tls.server.use_certificate_chain(asio::buffer(certPem), ec);
  tls.server.use_private_key(asio::buffer(*keyPem), ssl::context::pem, ec);
  tls.client.add_certificate_authority(asio::buffer(certPem), ec);
  tls.client.set_verify_mode(ssl::verify_peer, ec);
  return !ec;
}

// The salt gives each direction different bytes, so swapped directions fail the comparison. The i
// / 4093 term shifts the pattern every 4093 bytes, so bytes moved by a multiple of 256 no longer
// match. Example: salt 1, i = 1 gives 131 + 1 = 132.
std::string pattern(std::size_t size, unsigned char salt) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + salt + i / 4093) & 0xff);
  }
  return s;
}

using TlsOverTunnel = ssl::stream<net::WebSocketByteStream&>;

net::Task<void> sendAll(TlsOverTunnel& tls, const std::string& data) {
  // In pieces of varied size, as a forwarded connection would write them.
  std::size_t pos = 0;
  std::size_t piece = 1;
  while (pos < data.size()) {
    const std::size_t n = std::min(piece, data.size() - pos);
    error_code ec;
    co_await asio::async_write(tls, asio::buffer(data.data() + pos, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ADD_FAILURE() << "write: " << ec.message();
      co_return;
    }
    pos += n;
    // Piece sizes run 1, 8, 57, 400, 2801, 19608, 17257, and so on, always between 1 and 40000
    // bytes.
    piece = piece * 7 % 40000 + 1;
  }
}

net::Task<void> expectAll(TlsOverTunnel& tls, const std::string& want) {
  std::string got(want.size(), '\0');
  error_code ec;
  // async_read completes only when the whole buffer is filled or an error occurs, so a short
  // stream shows up as an error code.
  co_await asio::async_read(tls, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == want) << "bytes lost, changed or out of order";
}

TEST_F(TunnelClientTest, AcceptAndDialPairAndCarryAMegabyteEachWayUnderTls) {
  TlsPair tls;
  ASSERT_TRUE(makeTls(tls));
  const std::string fromProvider = pattern(1 << 20, 1);
  const std::string fromCaller = pattern(1 << 20, 2);
  const Context ctx = Context::background().child();
  // Both dials run together under &&, so the accept and the dial are pending at the same time and
  // each has a partner to pair with.
  ASSERT_TRUE(relay_test::runClient([&]() -> net::Task<void> {
    auto [accepted, dialed] = co_await (dialRelay(ctx, provider_, "accept", "", "ssh", kOptions) &&
                                        dialRelay(ctx, caller_, "dial", "prov", "ssh", kOptions));
    EXPECT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_TRUE(dialed.ok()) << dialed.error().message();
    if (!accepted.ok() || !dialed.ok()) {
      co_return;
    }
    EXPECT_EQ(accepted->paired.peer, "caller");
    EXPECT_EQ(dialed->paired.peer, "prov");
    EXPECT_EQ(accepted->paired.sessionId, dialed->paired.sessionId);

    // The views are declared before the TLS streams that hold references to them, so they are
    // destroyed after those streams.
    auto providerView = accepted->socket.streamView(ctx);
    auto callerView = dialed->socket.streamView(ctx);
    TlsOverTunnel server(*providerView, tls.server);
    TlsOverTunnel client(*callerView, tls.client);
    error_code serverEc, clientEc;
    // Each handshake needs the other side's messages, so they run concurrently; awaiting one alone
    // in this coroutine would never finish.
    co_await (server.async_handshake(ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, serverEc)) &&
              client.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, clientEc)));
    EXPECT_FALSE(serverEc) << serverEc.message();
    EXPECT_FALSE(clientEc) << clientEc.message();
    if (serverEc || clientEc) {
      co_return;
    }
    // All four transfers run at once, so each megabyte is read while it is still being written, in
    // both directions.
    co_await (sendAll(server, fromProvider) && sendAll(client, fromCaller) &&
              expectAll(client, fromProvider) && expectAll(server, fromCaller));

    // The provider ends the session: the caller reads end of stream and answers
    // the close, which completes the provider's shutdown.
    auto callerSide = [&]() -> net::Task<void> {
      char byte = 0;
      co_await client.async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, clientEc));
      // Asio reports the peer's TLS close_notify as asio::error::eof.
      EXPECT_EQ(clientEc, asio::error::eof) << clientEc.message();
      co_await client.async_shutdown(asio::redirect_error(asio::use_awaitable, clientEc));
    };
    // The provider's async_shutdown sends its close_notify and waits for the caller's reply, which
    // callerSide sends only after reading eof.
    co_await (server.async_shutdown(asio::redirect_error(asio::use_awaitable, serverEc)) && callerSide());
    EXPECT_FALSE(serverEc) << serverEc.message();
    providerView->close();
    callerView->close();
  }));
}

TEST_F(TunnelClientTest, CallerContextEndingWhileWaitingEndsTheDial) {
  const Context ctx = Context::background().child();
  // Long enough for the socket to be open and waiting; the outcome does not depend on the exact moment.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ctx.cancel();
  });
  ASSERT_TRUE(relay_test::runClient([&]() -> net::Task<void> {
    // Nothing dials "prov" in this test, so this accept can only end through ctx.
    auto got = co_await dialRelay(ctx, provider_, "accept", "", "ssh", kOptions);
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), kCouldNotPairText);
    }
  }));
  // The thread captures ctx by reference, so it is joined before ctx goes out of scope.
  canceller.join();
}

}  // namespace
}  // namespace zarn::relay
