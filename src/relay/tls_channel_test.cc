/*
 * Tests the end-to-end channel. Two test devices share one io_context and secure both ends,
 * usually over socket-pair layers and once over real WebSocket connections through a small relay.
 * The cases cover mutual authentication, pin and invitation refusals, binding outcomes, time
 * limits, batching of data-phase writes, and failure at each I/O step. SessionSetup holds the
 * devices and the outcome of each end; helpers shape each device's configuration before run calls
 * secureBoth. Table-driven tests build a fresh SessionSetup per row, so no configuration carries
 * over between rows.
 */
#include "relay/tls_channel.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/channel_test_support.h"
#include "relay/dial_relay.h"
#include "relay/tls_config.h"

namespace zarn::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EndOutcome;
using testing::SessionSpec;
using testing::TestDevice;

// The text of an error's wrapped cause, or "" when it has none.
std::string causeOf(const Error& error) {
  std::optional<Error> cause = error.cause();
  return cause ? cause->message() : std::string();
}

// Success shows as "ok", so each outcome compares against a single expected string in the tables.
std::string messageOf(const EndOutcome& end) {
  return end.channel.ok() ? std::string("ok") : end.channel.error().message();
}

// Two devices and one io_context, set up per case.
struct SessionSetup {
  // Both devices come from `devices_`, which is declared before them and so is constructed first.
  SessionSetup() : provider_(devices_.make("provider")), caller_(devices_.make("caller")) {}

  // A provider offering `service` to the caller by name, both trusting each other.
  void pairByName(const std::string& service) {
    // Clearing peers first makes this name pairing the only trust between the two devices.
    provider_.config.peers.clear();
    caller_.config.peers.clear();
    testing::trustPeer(provider_, caller_, {});
    // Only the caller names the service in its trust of the provider. The provider trusts the
    // caller with no services and instead lists the caller's ID in the service's allow list.
    testing::trustPeer(caller_, provider_, {service});
    testing::provide(provider_, service, {caller_.id});
  }

  void run(const SessionSpec& spec) {
    // Each run builds fresh socket-pair layers and stores both ends' outcomes in server_ and
    // client_.
    testing::secureBoth(io_, spec, testing::socketPairLayers(io_), server_, client_);
  }

  // `device` presents a new key's certificate issued by its own identity for `dnsName`.
  void presentIssuedLeaf(TestDevice& device, const std::string& dnsName) {
    // The new leaf chains to the device's identity but has its own key, so it no longer matches
    // the identity the peer pinned.
    auto key = crypto::PrivateKey::generateP256();
    crypto::Certificate leaf = testing::issueFor(key->publicKey(), device.key, device.certificate,
                                                 {.dnsName = dnsName}, devices_.now());
    device.config.certificateFile = devices_.writeFile(device, "leaf.crt", leaf.pem());
    device.config.keyFile = devices_.writeFile(device, "leaf.key", *key->toPkcs8Pem());
  }

  // The provider offers "ssh" through a pairing authority only; the caller
  // joined with a certificate for `dnsName` from that authority or another one.
  void invite(bool ownAuthority, const std::string& dnsName, bool isCA) {
    // Two authorities are made on every call, so that `other` exists for the case of a foreign
    // issuer.
    testing::TestAuthority authority = devices_.authority();
    testing::TestAuthority other = devices_.authority();
    testing::trustPeer(caller_, provider_, {"ssh"});
    // With an empty allow list, the pairing authority is the provider's only way to admit the
    // caller.
    testing::provide(provider_, "ssh", {}, &authority);
    const testing::TestAuthority& issuer = ownAuthority ? authority : other;
    crypto::Certificate joined =
        testing::issueFor(caller_.key.publicKey(), issuer.parsed.key, issuer.parsed.certificate,
                          {dnsName, isCA}, devices_.now());
    // The caller presents this certificate only for "ssh" at this provider.
    caller_.config.peers[provider_.id].clientCertificates["ssh"] =
        devices_.writeFile(caller_, "joined.crt", joined.pem());
  }

  SessionSpec spec(const std::string& service) {
    SessionSpec s;
    s.server = &provider_;
    s.client = &caller_;
    s.service = service;
    return s;
  }

  asio::io_context io_;
  testing::TestDevices devices_;
  TestDevice provider_;
  TestDevice caller_;
  EndOutcome server_;
  EndOutcome client_;
};

class ChannelTest : public ::testing::Test, protected SessionSetup {};

TEST_F(ChannelTest, PinnedSessionAuthenticatesBothSidesAndCarriesFrames) {
  pairByName("web");
  run(spec("web"));
  ASSERT_TRUE(server_.channel.ok()) << messageOf(server_);
  ASSERT_TRUE(client_.channel.ok()) << messageOf(client_);
  // A plain session leaves the server's mode slot empty.
  EXPECT_EQ(server_.mode, "");
  // Each side sees the other's identity certificate.
  EXPECT_EQ((*server_.channel)->peerCertificate()->der(), caller_.certificate.der());
  EXPECT_EQ((*client_.channel)->peerCertificate()->der(), provider_.certificate.der());

  // Seeded with an error, so the checks below fail if the reading task never ran.
  Result<Frame> received = Error("not read");
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> {
              Status s = co_await (*client_.channel)->writeFrame(FrameKind::kData, "hello");
              EXPECT_TRUE(s.ok());
            },
            [&]() -> net::Task<void> { received = co_await (*server_.channel)->readFrame(); }}));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received->kind, FrameKind::kData);
  EXPECT_EQ(received->payload, "hello");
}

// Two WebSocket connections on 127.0.0.1, relayed to each other message by
// message as a relay does, with the size of every message from the first
// connection to the second recorded. Runs on its own thread; the destructor
// closes both and joins it.
class MessageRelay {
 public:
  // Port 0 lets the system choose a free port; url() reads the bound port back.
  MessageRelay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the thread starts, so io_.run always has work and does not return at once.
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MessageRelay() {
    // The closing is posted to the relay's own thread so it does not race the pumps. Once the
    // acceptor and sockets are closed, pending operations fail, the coroutines end, io_.run
    // returns and the join finishes.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& ws : sockets_) {
        boost::beast::get_lowest_layer(*ws).close(ignored);
      }
    });
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::vector<std::size_t> forwardSizes() {
    std::lock_guard lock(mu_);
    return forwardSizes_;
  }

 private:
  using Ws = boost::beast::websocket::stream<asio::ip::tcp::socket>;

  net::Task<void> run() {
    // Accepts exactly two connections. The test opens the caller's socket first, so the sizes
    // recorded are those of messages from the caller to the provider.
    for (int i = 0; i < 2; ++i) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      sockets_.push_back(std::make_unique<Ws>(std::move(socket)));
      co_await sockets_.back()->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
    }
    // The pumps start only after both WebSocket handshakes succeeded; an error in either one
    // leaves nothing to relay.
    asio::co_spawn(io_, pump(*sockets_[0], *sockets_[1], true), asio::detached);
    asio::co_spawn(io_, pump(*sockets_[1], *sockets_[0], false), asio::detached);
  }

  net::Task<void> pump(Ws& from, Ws& to, bool record) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await from.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      // Locked because forwardSizes() is read from the test's thread while the pumps run on the
      // relay's thread.
      if (record) {
        std::lock_guard lock(mu_);
        forwardSizes_.push_back(buffer.size());
      }
      to.binary(true);
      co_await to.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      // Consuming the buffer makes each read hold exactly one message, so buffer.size() above is
      // that message's size.
      buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    // Closing the other connection once one direction ends makes its pump fail too, so both pumps
    // end.
    boost::beast::get_lowest_layer(to).close(ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Ws>> sockets_;
  std::mutex mu_;
  std::vector<std::size_t> forwardSizes_;
  std::thread thread_;
};

// Over real tunnel sockets the TLS records of one frame leave as one message
// in the data phase (the relay then handles one message, not two), and the
// frame arrives whole; a frame that fits one record is one message as before.
TEST_F(ChannelTest, OverTunnelSocketsEachFrameOfTheDataPhaseIsOneMessage) {
  pairByName("web");
  MessageRelay relay;
  std::unique_ptr<PairedSocket> callerSocket;
  std::unique_ptr<PairedSocket> providerSocket;
  // Named arguments: g++ 12 mishandles class-type temporaries passed to a coroutine.
  const std::string url = relay.url();
  const net::WebSocketOptions options;
  ASSERT_TRUE(testing::runAll(io_, {[&]() -> net::Task<void> {
                                auto first = co_await net::WebSocketClient::open(url, options);
                                auto second = co_await net::WebSocketClient::open(url, options);
                                if (first.ok() && second.ok()) {
                                  // The sockets are kept only when both opened; the assertion
                                  // below catches either failure.
                                  callerSocket = std::make_unique<PairedSocket>(std::move(first).value());
                                  providerSocket = std::make_unique<PairedSocket>(std::move(second).value());
                                }
                              }}));
  ASSERT_TRUE(callerSocket && providerSocket);
  // The channels run on the sockets: they go first, however the test ends.
  struct ChannelsFirst {
    ~ChannelsFirst() {
      client.channel = Error("closed");
      server.channel = Error("closed");
    }
    EndOutcome& client;
    EndOutcome& server;
  } channelsFirst{client_, server_};
  // Each end's Paired names the other device as its peer, as the relay's pairing message would,
  // with the same service and session.
  const Paired toProvider{"paired", provider_.id, "web", "s"};
  const Paired toCaller{"paired", caller_.id, "web", "s"};
  ASSERT_TRUE(testing::runAll(io_, {[&]() -> net::Task<void> {
                                      client_.channel = co_await secureWithMode(
                                          Context::background(), caller_.config, *callerSocket,
                                          crypto::TlsSide::kClient, nullptr, toProvider);
                                    },
                                    [&]() -> net::Task<void> {
                                      server_.channel = co_await secureWithMode(
                                          Context::background(), provider_.config, *providerSocket,
                                          crypto::TlsSide::kServer, &server_.mode, toCaller);
                                    }}));
  ASSERT_TRUE(client_.channel.ok()) << messageOf(client_);
  ASSERT_TRUE(server_.channel.ok()) << messageOf(server_);

  // The largest payload a frame allows, filled with varying bytes rather than zeros.
  std::string payload(kMaxFramePayload, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 7 + i / 251);
  }
  // Only messages after the handshake and the binding count here; those before went one message
  // per TLS record.
  const std::size_t before = relay.forwardSizes().size();
  std::vector<Result<Frame>> received;
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> {
              EXPECT_TRUE((co_await (*client_.channel)->writeFrame(FrameKind::kData, payload)).ok());
              EXPECT_TRUE((co_await (*client_.channel)->writeFrame(FrameKind::kEnd, "")).ok());
            },
            [&]() -> net::Task<void> {
              for (int i = 0; i < 2; ++i) {
                received.push_back(co_await (*server_.channel)->readFrame());
              }
            }}));
  ASSERT_EQ(received.size(), 2u);
  ASSERT_TRUE(received[0].ok()) << received[0].error().message();
  EXPECT_EQ(received[0]->kind, FrameKind::kData);
  EXPECT_TRUE(received[0]->payload == payload);
  ASSERT_TRUE(received[1].ok()) << received[1].error().message();
  EXPECT_EQ(received[1]->kind, FrameKind::kEnd);

  // TLS 1.3 adds 22 bytes to each record of at most 16,384 bytes: the
  // largest frame (32,773 bytes) takes three records, in one message.
  constexpr std::size_t kRecordOverhead = 22;
  const std::size_t frameBytes = kFrameHeaderSize + kMaxFramePayload;
  // (32773 + 16383) / 16384 = 3 records, so the expected message is 32773 + 3 * 22 = 32839 bytes.
  const std::size_t records = (frameBytes + 16383) / 16384;
  const std::vector<std::size_t> sizes = relay.forwardSizes();
  // Exactly two new messages, one for each frame, which shows the three records of the large frame
  // left together.
  ASSERT_EQ(sizes.size(), before + 2);
  EXPECT_EQ(sizes[before], frameBytes + records * kRecordOverhead);
  // The end frame has an empty payload, so it is the header alone in a single record.
  EXPECT_EQ(sizes[before + 1], kFrameHeaderSize + kRecordOverhead);
}

TEST_F(ChannelTest, ClientPresentsItsJoinedCertificateToAnInvitingProvider) {
  // The provider allows no caller by name and admits the caller only through the authority; the
  // joined certificate names the caller's own ID.
  testing::TestAuthority authority = devices_.authority();
  testing::trustPeer(caller_, provider_, {"ssh"});
  testing::provide(provider_, "ssh", {}, &authority);
  crypto::Certificate joined =
      testing::issueFor(caller_.key.publicKey(), authority.parsed.key, authority.parsed.certificate,
                        {.dnsName = caller_.id}, devices_.now());
  caller_.config.peers[provider_.id].clientCertificates["ssh"] =
      devices_.writeFile(caller_, "joined-provider-ssh.crt", joined.pem());

  run(spec("ssh"));
  ASSERT_TRUE(server_.channel.ok()) << messageOf(server_) << ": " << causeOf(server_.channel.error());
  ASSERT_TRUE(client_.channel.ok()) << messageOf(client_);
  // The server sees the joined certificate, not the caller's identity certificate.
  EXPECT_EQ((*server_.channel)->peerCertificate()->der(), joined.der());
}

// Refusals in the handshake. The server judges the client's certificate after
// the client's handshake has completed, so a refused client learns it when
// reading the binding answer.
TEST_F(ChannelTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::function<void(SessionSetup&)> setUp;
    std::string service;
    std::string serverError, serverCause;  // "" cause: not checked
    std::string clientError, clientCause;
  };
  const std::string tls(kTlsFailedText), binding(kBindingFailedText);
  const Case cases[] = {
      {"provider presents a certificate issued by its pinned identity (another pin)",
       [](SessionSetup& t) {
         t.pairByName("web");
         // The caller refuses the provider's leaf in its own handshake, so the caller's cause is
         // the pin mismatch.
         t.presentIssuedLeaf(t.provider_, t.provider_.id);
       },
       "web", tls, "", tls, std::string(kPinMismatchText)},
      {"caller presents a certificate issued by its pinned identity (another pin)",
       [](SessionSetup& t) {
         t.pairByName("web");
         // The server refuses after the caller's handshake has already completed, so the caller
         // only learns of it when the binding echo does not come.
         t.presentIssuedLeaf(t.caller_, t.caller_.id);
       },
       "web", tls, std::string(kPinMismatchText), binding, ""},
      {"provider certificate issued by its identity for another name",
       [](SessionSetup& t) {
         t.pairByName("web");
         // The leaf chains to the pinned identity but names another device, so only the name check
         // refuses it.
         t.presentIssuedLeaf(t.provider_, "someone-else");
       },
       "web", tls, "", tls, "hostname mismatch"},
      {"provider replaced by another identity with the same ID",
       [](SessionSetup& t) {
         t.pairByName("web");
         // Same ID but a new key, so the caller's pin no longer matches; no cause is checked in
         // this row.
         auto identity = crypto::createIdentity(t.provider_.id, t.devices_.now());
         t.provider_.config.certificateFile =
             t.devices_.writeFile(t.provider_, "other.crt", identity->certificate.pem());
         t.provider_.config.keyFile =
             t.devices_.writeFile(t.provider_, "other.key", *identity->key.toPkcs8Pem());
       },
       "web", tls, "", tls, ""},
      {"invited caller with a certificate from another authority",
       [](SessionSetup& t) { t.invite(/*ownAuthority=*/false, t.caller_.id, /*isCA=*/false); }, "ssh", tls,
       "", binding, ""},
      {"invited caller presenting a CA certificate",
       [](SessionSetup& t) { t.invite(true, t.caller_.id, /*isCA=*/true); }, "ssh", tls,
       std::string(kInvalidInvitedCertificateText), binding, ""},
      {"invited caller whose certificate names another device than the relay does",
       [](SessionSetup& t) { t.invite(true, "mallory", false); }, "ssh", tls, "hostname mismatch", binding,
       ""},
  };
  // A fresh SessionSetup per row gives each case its own devices, io_context and outcomes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSetup t;
    c.setUp(t);
    t.run(t.spec(c.service));
    EXPECT_EQ(messageOf(t.server_), c.serverError);
    // A cause is checked only when the row names one and that end actually failed.
    if (!c.serverCause.empty() && !t.server_.channel.ok()) {
      EXPECT_EQ(causeOf(t.server_.channel.error()), c.serverCause);
    }
    EXPECT_EQ(messageOf(t.client_), c.clientError);
    if (!c.clientCause.empty() && !t.client_.channel.ok()) {
      EXPECT_EQ(causeOf(t.client_.channel.error()), c.clientCause);
    }
  }
}

// One end run by hand: the TLS handshake with `tls` and nothing else.
net::Task<Result<std::unique_ptr<TlsChannel>>> handshakeOnly(std::unique_ptr<net::ByteLayer> layer,
                                                             crypto::TlsContext tls) {
  auto stream = std::make_unique<net::TlsStream>(std::move(layer), tls.sslContext(), Context::background());
  if (Status s = tls.configureConnection(stream->nativeHandle()); !s.ok()) {
    co_return s.error();
  }
  if (Status s = co_await stream->handshake(tls.side() == crypto::TlsSide::kServer); !s.ok()) {
    co_return s.error();
  }
  // No stream view is passed, so this channel never batches.
  co_return std::make_unique<TlsChannel>(std::move(stream), std::move(tls));
}

TEST_F(ChannelTest, PinnedPeerPresentingAChainOfTwoIsRefusedEvenIfTheFirstIsPinned) {
  pairByName("web");
  auto tls = tlsConfig(provider_.config, caller_.id, "web", crypto::TlsSide::kServer, devices_.now());
  ASSERT_TRUE(tls.ok());
  TestDevice extra = devices_.make("extra");
  // The server sends the extra device's certificate after its own identity, so it presents a chain
  // of two.
  ASSERT_TRUE(tls->addChainCertificateForTest(extra.certificate).ok());
  auto layers = testing::socketPairLayers(io_);
  Result<std::unique_ptr<TlsChannel>> server = Error("not run");
  Paired paired{"paired", provider_.id, "web", "s1"};
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> { server = co_await handshakeOnly(std::move(layers.first), *tls); },
            [&]() -> net::Task<void> {
              client_.channel =
                  co_await secureWithMode(Context::background(), caller_.config, std::move(layers.second),
                                          crypto::TlsSide::kClient, nullptr, paired, devices_.now());
            }}));
  // The server ends with an error as well, since the caller aborts the handshake.
  EXPECT_FALSE(server.ok());
  ASSERT_FALSE(client_.channel.ok());
  EXPECT_EQ(client_.channel.error().message(), kTlsFailedText);
  // The caller refuses with a pin mismatch even though the first certificate in the chain is the
  // pinned one.
  EXPECT_EQ(causeOf(client_.channel.error()), kPinMismatchText);
}

TEST_F(ChannelTest, Bindings) {
  struct Case {
    const char* name;
    std::string service;                    // the provider's service, "web" or "ssh"
    std::optional<std::string> clientAsks;  // the service the caller's relay record names
    bool serverSlot;
    std::string clientMode;
    std::string serverResult, clientResult, acceptedMode;
  };
  const std::string failed(kBindingFailedText);
  const Case cases[] = {
      {"plain session", "web", std::nullopt, true, "", "ok", "ok", ""},
      {"plain ssh session through a server with a mode slot", "ssh", std::nullopt, true, "", "ok", "ok", ""},
      {"access mode accepted into the slot", "ssh", std::nullopt, true, "ssh-access-v1", "ok", "ok",
       "ssh-access-v1"},
      {"access mode on a service other than ssh", "web", std::nullopt, true, "ssh-access-v1", failed, failed,
       ""},
      {"server without a mode slot", "ssh", std::nullopt, false, "ssh-access-v1", failed, failed, ""},
      {"unknown mode", "ssh", std::nullopt, true, "ssh-access-v2", failed, failed, ""},
      {"plain binding for the wrong service", "web", "db", true, "", failed, failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSetup t;
    t.pairByName(c.service);
    SessionSpec s = t.spec(c.service);
    // Lets the caller bind for a service other than the provider's, as in the wrong-service row.
    s.clientSeesService = c.clientAsks;
    // Without a slot, the server passes a null mode and so accepts plain bindings only.
    s.serverModeSlot = c.serverSlot;
    s.clientMode = c.clientMode;
    t.run(s);
    // In every failing row both ends fail alike: the server refuses the binding, and the caller
    // then gets no matching echo.
    EXPECT_EQ(messageOf(t.server_), c.serverResult);
    EXPECT_EQ(messageOf(t.client_), c.clientResult);
    EXPECT_EQ(t.server_.mode, c.acceptedMode);
  }
}

TEST(BindingTest, ServerDecision) {
  EXPECT_EQ(*acceptBinding("ssh", "ssh\nssh-access-v1", true), "ssh-access-v1");
  EXPECT_EQ(*acceptBinding("ssh", "ssh", true), "");
  EXPECT_FALSE(acceptBinding("ssh", "ssh\nssh-access-v1", false).ok());
  // "ssh\n" and a trailing line feed both fail, because the mode match is exact and the plain
  // match needs the bare service.
  EXPECT_FALSE(acceptBinding("ssh", "ssh\n", true).ok());
  EXPECT_FALSE(acceptBinding("ssh", "ssh\nssh-access-v1\n", true).ok());
  EXPECT_FALSE(acceptBinding("web", "web\nssh-access-v1", true).ok());
  // The comparison is exact, so case differences fail.
  EXPECT_FALSE(acceptBinding("web", "Web", true).ok());
  EXPECT_EQ(bindingFor("ssh", ""), "ssh");
  EXPECT_EQ(bindingFor("ssh", "ssh-access-v1"), "ssh\nssh-access-v1");
}

TEST_F(ChannelTest, ConfigurationRefusals) {
  // Not allowed, no pairing authority, not a trusted peer.
  testing::provide(provider_, "web", {"someone"});
  auto server = tlsConfig(provider_.config, caller_.id, "web", crypto::TlsSide::kServer, devices_.now());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), kPeerNotTrustedText);

  testing::trustPeer(caller_, provider_, {"web"});
  // An unreadable key file fails when the identity is loaded.
  caller_.config.keyFile = devices_.writeFile(caller_, "broken.key", "not a key");
  auto client = tlsConfig(caller_.config, provider_.id, "web", crypto::TlsSide::kClient, devices_.now());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), kCannotLoadIdentityText);

  // The key of another device does not pair with the own certificate.
  caller_.config.keyFile = provider_.dir + "/identity.key";
  client = tlsConfig(caller_.config, provider_.id, "web", crypto::TlsSide::kClient, devices_.now());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), kCannotLoadIdentityText);
}

// A peer that never answers: each step ends at its limit.
TEST_F(ChannelTest, HandshakeAndBindingAreBoundedInTime) {
  pairByName("web");
  SessionSpec s = spec("web");
  // Short limits keep the test quick; each step fails once its 200 ms have passed.
  s.limits = {.handshake = 200ms, .binding = 200ms};
  auto layers = testing::socketPairLayers(io_);
  // Held in scope, so the other end stays open but silent and the server waits until its limit
  // runs out.
  std::unique_ptr<net::ByteLayer> silent = std::move(layers.second);
  Paired paired{"paired", caller_.id, "web", "s1"};
  ASSERT_TRUE(testing::runAll(io_, {[&]() -> net::Task<void> {
                                server_.channel =
                                    co_await secureWithMode(Context::background(), provider_.config,
                                                            std::move(layers.first), crypto::TlsSide::kServer,
                                                            &server_.mode, paired, devices_.now(), s.limits);
                              }}));
  ASSERT_FALSE(server_.channel.ok());
  EXPECT_EQ(server_.channel.error().message(), kTlsFailedText);
  // The handshake timeout is reported as kTlsFailedText with the timeout as its cause.
  EXPECT_EQ(causeOf(server_.channel.error()), "i/o timeout");

  // The caller completes TLS and then says nothing.
  auto tls = tlsConfig(caller_.config, provider_.id, "web", crypto::TlsSide::kClient, devices_.now());
  ASSERT_TRUE(tls.ok());
  layers = testing::socketPairLayers(io_);
  Result<std::unique_ptr<TlsChannel>> quiet = Error("not run");
  ASSERT_TRUE(testing::runAll(
      io_, {[&]() -> net::Task<void> {
              server_.channel = co_await secureWithMode(Context::background(), provider_.config,
                                                        std::move(layers.first), crypto::TlsSide::kServer,
                                                        &server_.mode, paired, devices_.now(), s.limits);
            },
            [&]() -> net::Task<void> { quiet = co_await handshakeOnly(std::move(layers.second), *tls); }}));
  ASSERT_TRUE(quiet.ok());
  ASSERT_FALSE(server_.channel.ok());
  EXPECT_EQ(server_.channel.error().message(), kBindingFailedText);
}

// A layer that fails its `failAt`-th non-empty operation, then stays closed.
class FaultLayer final : public net::ByteLayer {
 public:
  FaultLayer(std::unique_ptr<net::ByteLayer> inner, int failAt, bool& triggered)
      : inner_(std::move(inner)), failAt_(failAt), triggered_(triggered) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  void startRead(asio::mutable_buffer buffer, IoCompletion done) override {
    // Empty operations are passed through and not counted, so only real transfers are counted
    // towards `failAt`.
    if (buffer.size() != 0 && fault()) {
      return failLater(std::move(done));
    }
    inner_->startRead(buffer, std::move(done));
  }
  void startWrite(asio::const_buffer data, IoCompletion done) override {
    if (data.size() != 0 && fault()) {
      return failLater(std::move(done));
    }
    inner_->startWrite(data, std::move(done));
  }
  void close() override { inner_->close(); }

 private:
  bool fault() {
    // Reads and writes share one count, and only the operation whose count equals `failAt` fails
    // itself; later operations go to the closed inner layer.
    if (++count_ != failAt_) {
      return false;
    }
    triggered_ = true;
    // Closing the inner layer makes the peer see the connection end too, so neither side waits
    // forever.
    inner_->close();
    return true;
  }
  void failLater(IoCompletion done) {
    // The failure is posted instead of called inline, so the completion never runs inside
    // startRead or startWrite.
    asio::post(inner_->executor(),
               [done = std::move(done)]() mutable { std::move(done)(asio::error::connection_reset, 0); });
  }
  std::unique_ptr<net::ByteLayer> inner_;
  int failAt_;
  int count_ = 0;
  bool& triggered_;
};

// Every step of the handshake and the binding fails in turn, on either side:
// the faulty side fails, no side hangs, and the caller never believes in a
// session that the provider did not accept.
TEST(ChannelFaultTest, EachStepFailsInTurn) {
  for (bool faultOnServer : {true, false}) {
    // Starts as true so the loop runs its first attempt.
    bool triggered = true;
    int failAt = 0;
    // Each attempt fails one step later, until an attempt completes without reaching its fault or
    // 100 attempts have run.
    for (failAt = 1; triggered && failAt < 100; ++failAt) {
      SCOPED_TRACE((faultOnServer ? "server fails operation " : "client fails operation ") +
                   std::to_string(failAt));
      SessionSetup t;
      t.pairByName("ssh");
      SessionSpec s = t.spec("ssh");
      // The access mode makes the binding carry a mode as well, so its steps are counted too.
      s.clientMode = std::string(kSSHAccessMode);
      triggered = false;
      auto layers = testing::socketPairLayers(t.io_);
      auto& faulty = faultOnServer ? layers.first : layers.second;
      faulty = std::make_unique<FaultLayer>(std::move(faulty), failAt, triggered);
      testing::secureBoth(t.io_, s, std::move(layers), t.server_, t.client_);
      // The fault was never reached, so the whole session fits in fewer operations and both ends
      // must succeed with the mode.
      if (!triggered) {
        EXPECT_EQ(messageOf(t.server_), "ok");
        EXPECT_EQ(messageOf(t.client_), "ok");
        EXPECT_EQ(t.server_.mode, kSSHAccessMode);
        break;
      }
      const EndOutcome& failing = faultOnServer ? t.server_ : t.client_;
      EXPECT_FALSE(failing.channel.ok());
      // The caller must never hold a channel while the provider failed.
      EXPECT_FALSE(t.client_.channel.ok() && !t.server_.channel.ok());
      for (const EndOutcome* end : {&t.server_, &t.client_}) {
        if (!end->channel.ok()) {
          const std::string& text = end->channel.error().message();
          // A write error is returned as it is.
          EXPECT_TRUE(text == kTlsFailedText || text == kBindingFailedText ||
                      text == "Connection reset by peer" || text == "Broken pipe")
              << text;
        }
      }
    }
    // The loop breaks before the increment, so failAt is the first count that was never reached.
    // For example, a session of 10 operations triggers faults at 1 to 10 and stops with failAt at
    // 11.
    EXPECT_GT(failAt, 4) << "the handshake and binding take several operations";
    // Still true here only if all 100 attempts hit a fault.
    EXPECT_FALSE(triggered) << "the session never completed without a fault";
  }
}

}  // namespace
}  // namespace zarn::relay
