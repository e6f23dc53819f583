// The relay's tunnel endpoint, driven through real sockets against the real
// zarn-relay process: pairing, relaying, refusals and operator commands.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/random.h"
#include "net/http_client.h"
#include "net/websocket_client.h"
#include "relay_harness.h"

namespace zarn::relay_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::MessageKind;
using net::Task;
using net::WebSocketClient;
using Socket = std::unique_ptr<WebSocketClient>;

// Default path for openTunnel; DefaultRelayPathPairsToo checks that a second path reaches the same
// endpoint.
constexpr char kTunnelPath[] = "/zarn/device-tunnel/connect/v2/session";

// The device's token goes in a Bearer authorization header; a refused upgrade comes back as an
// error carrying WebSocketOpenFailure with the HTTP status.
Task<Result<Socket>> openTunnel(const RelayProcess& relay, const TestDevice& device,
                                const std::string& path = kTunnelPath) {
  net::WebSocketOptions options;
  options.authorization = "Bearer " + device.token;
  co_return co_await WebSocketClient::open(relay.wsUrl(path), options);
}

// Builds the Hello JSON by plain concatenation with no escaping; an empty target drops the key,
// e.g. ("dial","prov","ssh") gives {"role":"dial","target":"prov","service":"ssh"} while
// ("accept","","ssh") gives {"role":"accept","service":"ssh"}.
std::string hello(const std::string& role, const std::string& target, const std::string& service) {
  return target.empty()
             ? R"({"role":")" + role + R"(","service":")" + service + "\"}"
             : R"({"role":")" + role + R"(","target":")" + target + R"(","service":")" + service + "\"}";
}

// Opens a tunnel socket and sends its Hello; null (with a test failure) when either fails.
Task<Socket> helloSocket(const RelayProcess& relay, const TestDevice& device, const std::string& role,
                         const std::string& target, const std::string& service) {
  auto ws = co_await openTunnel(relay, device);
  if (!ws.ok()) {
    ADD_FAILURE() << "open: " << ws.error().message();
    co_return nullptr;
  }
  // A failed send is recorded but the socket is still returned, so the caller goes on to read
  // whatever the relay sent.
  auto sent = co_await (*ws)->write(MessageKind::kText, hello(role, target, service));
  EXPECT_TRUE(sent.ok());
  co_return std::move(*ws);
}

// One field per key of the relay's status message; state is "waiting" for an accept with no dial
// yet and "paired" once matched.
struct Paired {
  std::string state, peer, service, sessionId;
};

// The next message as a Paired record; state "error: …" when it is not one.
Task<Paired> readPaired(WebSocketClient& ws) {
  auto m = co_await ws.read();
  if (!m.ok()) {
    co_return Paired{"error: " + m.error().message(), "", "", ""};
  }
  EXPECT_EQ(m->kind, MessageKind::kText);
  auto v = json::parse(m->data);
  // Exactly four keys are required, so an extra or missing field counts as not Paired; four keys
  // with other names read as empty strings through value's default.
  if (!v.ok() || !v->is_object() || v->size() != 4) {
    co_return Paired{"error: not Paired: " + m->data, "", "", ""};
  }
  co_return Paired{v->value("state", ""), v->value("peer", ""), v->value("service", ""),
                   v->value("sessionId", "")};
}

// The close code the relay ended the socket with (0 for anything but a close).
Task<unsigned> closeCode(WebSocketClient& ws) {
  // A read is expected to fail here; only a WebSocketClosed error yields a code, and a message or
  // any other error gives 0, which no expected code equals.
  auto m = co_await ws.read();
  if (m.ok()) {
    ADD_FAILURE() << "unexpected message: " << m->data.substr(0, 100);
    co_return 0;
  }
  const auto* closed = m.error().find<net::WebSocketClosed>();
  co_return closed != nullptr ? closed->code : 0;
}

// Each test gets a relay on an OS-chosen loopback port whose store already holds three imported
// devices: prov with services ssh and web, caller with (prov, ssh) and (prov, web) entries, and
// stranger with none.
class RelayTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = importDevice(data_, files_.path(), "prov", {"ssh", "web"}, {});
    caller_ = importDevice(data_, files_.path(), "caller", {}, {{"prov", "ssh"}, {"prov", "web"}});
    stranger_ = importDevice(data_, files_.path(), "stranger", {}, {});
    relay_ = std::make_unique<RelayProcess>("127.0.0.1:0", data_,
                                            std::vector<std::string>{"--dial-wait", "300ms"});
    ASSERT_TRUE(relay_->ok());
  }

  // files_ must be declared before data_, which is built from it, and relay_ last so it is
  // destroyed first and the relay stops before the directory is removed.
  TempDir files_;
  std::string data_ = files_.file("data");
  TestDevice provider_, caller_, stranger_;
  std::unique_ptr<RelayProcess> relay_;
};

// Sends `count` binary messages of varying sizes (up to the 64 KiB limit) cut from `data`.
std::vector<std::string> cutMessages(const Bytes& data) {
  // Cuts data into consecutive messages of 1 to 65536 bytes each, the last holding whatever
  // remains; the seed is random, so each run splits differently.
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::uint64_t seed = randomU64();
  while (pos < data.size()) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper bits of each linear congruential step give (seed >> 33) % 65536 plus one,
    // averaging about 32 KiB, so 10 MiB becomes roughly 320 messages.
    const std::size_t size = std::min<std::size_t>(data.size() - pos, 1 + (seed >> 33) % 65536);
    out.emplace_back(reinterpret_cast<const char*>(data.data() + pos), size);
    pos += size;
  }
  return out;
}

Task<void> sendAll(WebSocketClient& ws, const std::vector<std::string>& messages) {
  // Stops at the first failed write after recording it, leaving the rest unsent.
  for (const auto& m : messages) {
    if (auto st = co_await ws.write(MessageKind::kBinary, m); !st.ok()) {
      ADD_FAILURE() << st.error().message();
      co_return;
    }
  }
}

Task<void> expectAll(WebSocketClient& ws, const std::vector<std::string>& messages) {
  // Reads exactly messages.size() messages and requires each to be binary and equal, in order; the
  // first mismatch fails once and stops reading.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto m = co_await ws.read();
    if (!m.ok() || m->kind != MessageKind::kBinary || m->data != messages[i]) {
      ADD_FAILURE() << "message " << i << " of " << messages.size() << " lost or changed";
      co_return;
    }
  }
}

TEST_F(RelayTunnelTest, PairsAndRelaysTenMegabytesEachWayUnchanged) {
  // Each side sends 10 << 20 bytes (10 MiB) cut into random sizes; the accept socket first gets
  // "waiting" with no peer or session, then both get "paired" naming each other with one shared
  // session ID.
  const auto fromProvider = cutMessages(randomBytes(10 << 20));
  const auto fromCaller = cutMessages(randomBytes(10 << 20));
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    Socket accept = co_await helloSocket(*relay_, provider_, "accept", "", "ssh");
    if (!accept) co_return;
    const Paired waiting = co_await readPaired(*accept);
    EXPECT_EQ(waiting.state, "waiting");
    EXPECT_EQ(waiting.service, "ssh");
    EXPECT_EQ(waiting.peer, "");
    EXPECT_EQ(waiting.sessionId, "");

    Socket dial = co_await helloSocket(*relay_, caller_, "dial", "prov", "ssh");
    if (!dial) co_return;
    const Paired dialSide = co_await readPaired(*dial);
    const Paired acceptSide = co_await readPaired(*accept);
    EXPECT_EQ(dialSide.state, "paired");
    EXPECT_EQ(dialSide.peer, "prov");
    EXPECT_EQ(acceptSide.state, "paired");
    EXPECT_EQ(acceptSide.peer, "caller");
    EXPECT_EQ(dialSide.service, "ssh");
    EXPECT_EQ(acceptSide.service, "ssh");
    EXPECT_FALSE(dialSide.sessionId.empty());
    EXPECT_EQ(dialSide.sessionId, acceptSide.sessionId);

    // The four coroutines run concurrently and the statement ends when all finish, so both
    // directions move at once and no side stalls sending while its peer is not yet reading.
    co_await (sendAll(*accept, fromProvider) && sendAll(*dial, fromCaller) &&
              expectAll(*dial, fromProvider) && expectAll(*accept, fromCaller));

    // A close on one side reaches the other.
    EXPECT_TRUE((co_await dial->close()).ok());
    // The relay passes the caller's normal closure, code 1000, on to the provider's socket.
    EXPECT_EQ(co_await closeCode(*accept), 1000u);
  }));
  const std::string log = relay_->logOnceItHolds("\"event\":\"close\"");
  EXPECT_NE(log.find("\"event\":\"pair\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"event\":\"close\""), std::string::npos) << log;
  EXPECT_EQ(log.find(provider_.token), std::string::npos) << "the log must never carry a token";
  EXPECT_EQ(log.find(caller_.token), std::string::npos) << "the log must never carry a token";
}

TEST_F(RelayTunnelTest, TwoSessionsOnOneProviderStayApart) {
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    // Two accept sockets for the same provider and service both wait, so two dials can each take
    // one.
    Socket a1 = co_await helloSocket(*relay_, provider_, "accept", "", "ssh");
    Socket a2 = co_await helloSocket(*relay_, provider_, "accept", "", "ssh");
    if (!a1 || !a2) co_return;
    EXPECT_EQ((co_await readPaired(*a1)).state, "waiting");
    EXPECT_EQ((co_await readPaired(*a2)).state, "waiting");
    Socket d1 = co_await helloSocket(*relay_, caller_, "dial", "prov", "ssh");
    Socket d2 = co_await helloSocket(*relay_, caller_, "dial", "prov", "ssh");
    if (!d1 || !d2) co_return;
    const Paired p1 = co_await readPaired(*d1);
    const Paired p2 = co_await readPaired(*d2);
    EXPECT_EQ(p1.state, "paired");
    EXPECT_EQ(p2.state, "paired");
    EXPECT_NE(p1.sessionId, p2.sessionId);
    // Find which accept socket each dial got by its session ID.
    const Paired q1 = co_await readPaired(*a1);
    const Paired q2 = co_await readPaired(*a2);
    // E.g. if a1's session ID equals d1's, then a1 is d1's peer and a2 is d2's; otherwise the
    // reverse, which the check below confirms is a true swap.
    WebSocketClient& peerOfD1 = q1.sessionId == p1.sessionId ? *a1 : *a2;
    WebSocketClient& peerOfD2 = q1.sessionId == p1.sessionId ? *a2 : *a1;
    EXPECT_TRUE((q1.sessionId == p1.sessionId && q2.sessionId == p2.sessionId) ||
                (q1.sessionId == p2.sessionId && q2.sessionId == p1.sessionId));
    const std::vector<std::string> one{"for session one"}, two{"for session two"};
    co_await (sendAll(*d1, one) && sendAll(*d2, two) && expectAll(peerOfD1, one) && expectAll(peerOfD2, two));
    // Ending one session leaves the other working.
    EXPECT_TRUE((co_await d1->close()).ok());
    EXPECT_EQ(co_await closeCode(peerOfD1), 1000u);
    // d2's session still carries data in the other direction after d1's peer was closed.
    co_await (sendAll(peerOfD2, one) && expectAll(*d2, one));
  }));
}

TEST_F(RelayTunnelTest, RefusesDialsAndAcceptsTheStoreDoesNotAllow) {
  struct Case {
    const char* name;
    const TestDevice* device;
    const char* role;
    const char* target;
    const char* service;
    unsigned close;
  };
  // The expected codes are standard WebSocket close codes: 1008 policy violation, 1013 try again
  // later and 1002 protocol error; the malformed case is a dial whose Hello, with an empty target,
  // has no target key.
  const Case cases[] = {
      {"dial without enrollment", &stranger_, "dial", "prov", "ssh", 1008},
      {"dial of a service the provider does not offer", &caller_, "dial", "prov", "ftp", 1008},
      {"accept of a service not registered", &caller_, "accept", "", "ssh", 1008},
      {"enrolled dial with no provider waiting", &caller_, "dial", "prov", "web", 1013},
      {"malformed hello", &caller_, "dial", "", "ssh", 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own socket in a fresh client run, so one refusal does not affect the
    // next.
    ASSERT_TRUE(runClient([&]() -> Task<void> {
      Socket ws = co_await helloSocket(*relay_, *c.device, c.role, c.target, c.service);
      if (!ws) co_return;
      EXPECT_EQ(co_await closeCode(*ws), c.close);
    }));
  }
}

TEST_F(RelayTunnelTest, TextAfterPairingEndsTheSessionForBoth) {
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    Socket accept = co_await helloSocket(*relay_, provider_, "accept", "", "web");
    if (!accept) co_return;
    EXPECT_EQ((co_await readPaired(*accept)).state, "waiting");
    Socket dial = co_await helloSocket(*relay_, caller_, "dial", "prov", "web");
    if (!dial) co_return;
    EXPECT_EQ((co_await readPaired(*dial)).state, "paired");
    EXPECT_EQ((co_await readPaired(*accept)).state, "paired");
    // Once paired, a text frame ends the session: the sender gets 1008, and the peer only needs to
    // see some close code.
    EXPECT_TRUE((co_await dial->write(MessageKind::kText, "not binary")).ok());
    EXPECT_EQ(co_await closeCode(*dial), 1008u);
    EXPECT_NE(co_await closeCode(*accept), 0u);
  }));
}

TEST_F(RelayTunnelTest, RefusesUpgradesWithHttpStatus) {
  struct Case {
    const char* name;
    std::string authorization;
    unsigned status;
  };
  // The upgrade itself is refused with HTTP 401 for an unknown token, no header, or a known token
  // under a scheme other than Bearer.
  const Case cases[] = {
      {"unknown token", "Bearer not-a-known-token", 401},
      {"missing token", "", 401},
      {"other scheme", "Basic " + caller_.token, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runClient([&]() -> Task<void> {
      net::WebSocketOptions options;
      options.authorization = c.authorization;
      auto ws = co_await WebSocketClient::open(relay_->wsUrl(kTunnelPath), options);
      EXPECT_FALSE(ws.ok());
      if (!ws.ok()) {
        const auto* failure = ws.error().find<net::WebSocketOpenFailure>();
        EXPECT_TRUE(failure != nullptr && failure->status == c.status) << ws.error().message();
      }
    }));
  }
}

TEST_F(RelayTunnelTest, DefaultRelayPathPairsToo) {
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    auto ws = co_await openTunnel(*relay_, provider_, "/zarn/local-http-relay/connect/ssh/v2/session");
    EXPECT_TRUE(ws.ok());
    if (!ws.ok()) co_return;
    EXPECT_TRUE((co_await (*ws)->write(MessageKind::kText, hello("accept", "", "ssh"))).ok());
    EXPECT_EQ((co_await readPaired(**ws)).state, "waiting");
  }));
}

TEST_F(RelayTunnelTest, RevokeTakesEffectOnTheRunningRelay) {
  // revoke runs as a separate process against the same data directory while the fixture relay is
  // serving, and the running relay must apply it on the next upgrade.
  CommandResult r = runRelayCommand({"revoke", "--data", data_, "caller"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "revoked=caller\n");
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    auto ws = co_await openTunnel(*relay_, caller_);
    EXPECT_FALSE(ws.ok());
    if (ws.ok()) co_return;
    const auto* failure = ws.error().find<net::WebSocketOpenFailure>();
    // A revoked device is told apart from an unknown one: 403 with a code body, not 401.
    EXPECT_TRUE(failure != nullptr && failure->status == 403 &&
                failure->body == R"({"code":"TUNNEL_DEVICE_REVOKED"})")
        << ws.error().message();
  }));
}

TEST_F(RelayTunnelTest, RegistrationsSurviveARestartAndAreGoneWithTheData) {
  // 0 requires the relay to exit cleanly on SIGTERM; 143 would mean it died of the signal.
  EXPECT_EQ(relay_->stop(), 0);  // SIGTERM: a clean exit
  // A new relay on the same data directory still knows prov, so its accept waits as before.
  relay_ = std::make_unique<RelayProcess>("127.0.0.1:0", data_);
  ASSERT_TRUE(relay_->ok());
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    Socket ws = co_await helloSocket(*relay_, provider_, "accept", "", "ssh");
    if (!ws) co_return;
    EXPECT_EQ((co_await readPaired(*ws)).state, "waiting");
  }));
  EXPECT_EQ(relay_->stop(), 0);
  // Removing the data leaves data_ + ".log", which sits beside it; the next relay starts with an
  // empty store, so prov's token is unknown and the upgrade gets 401 rather than a revoked
  // device's 403.
  std::filesystem::remove_all(data_);
  relay_ = std::make_unique<RelayProcess>("127.0.0.1:0", data_);
  ASSERT_TRUE(relay_->ok());
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    auto ws = co_await openTunnel(*relay_, provider_);
    EXPECT_FALSE(ws.ok());
    if (ws.ok()) co_return;
    const auto* failure = ws.error().find<net::WebSocketOpenFailure>();
    EXPECT_TRUE(failure != nullptr && failure->status == 401) << ws.error().message();
  }));
}

TEST_F(RelayTunnelTest, SocketCapPerDeviceAnswers429) {
  // Replaces the fixture relay with one limited to two open sockets per device.
  relay_ = std::make_unique<RelayProcess>("127.0.0.1:0", data_,
                                          std::vector<std::string>{"--max-device-sockets", "2"});
  ASSERT_TRUE(relay_->ok());
  ASSERT_TRUE(runClient([&]() -> Task<void> {
    // first and second stay open until the lambda ends, so they count against the cap when third
    // is opened.
    auto first = co_await openTunnel(*relay_, provider_);
    auto second = co_await openTunnel(*relay_, provider_);
    auto third = co_await openTunnel(*relay_, provider_);
    EXPECT_TRUE(first.ok());
    EXPECT_TRUE(second.ok());
    EXPECT_FALSE(third.ok());
    if (!third.ok()) {
      const auto* failure = third.error().find<net::WebSocketOpenFailure>();
      EXPECT_TRUE(failure != nullptr && failure->status == 429) << third.error().message();
    }
    auto other = co_await openTunnel(*relay_, caller_);  // the cap is per device
    EXPECT_TRUE(other.ok());
  }));
}

}  // namespace
}  // namespace zarn::relay_test
