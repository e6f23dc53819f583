/*
 * Builds the fixtures for TLS channel tests: devices with fresh identities written into a
 * temporary directory, pairing authorities, certificates issued under another certificate,
 * connected socketpair byte layers, and a loop that drives coroutines on one io_context until they
 * finish. secureBoth combines these by running secureWithMode for server and client at the same
 * time over the two layers. It records each end's channel and mode. Fixture failures are reported
 * with gtest EXPECT checks instead of being returned, so callers carry on afterwards.
 */
#include "relay/channel_test_support.h"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

namespace zarn::relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TestDevice TestDevices::make(const std::string& id) {
  std::string dir = dir_.file(id);
  std::filesystem::create_directories(dir);
  auto identity = crypto::createIdentity(id, now_);
  EXPECT_TRUE(identity.ok());
  profile::testing::writeFile(dir + "/identity.crt", identity->certificate.pem());
  auto keyPem = identity->key.toPkcs8Pem();
  EXPECT_TRUE(keyPem.ok());
  profile::testing::writeFile(dir + "/identity.key", *keyPem);
  profile::Config config;
  config.id = id;
  config.certificateFile = "identity.crt";
  config.keyFile = dir + "/identity.key";  // an absolute name is used as it is
  // make does not write config.json; only the identity files exist on disk.
  config.path = dir + "/config.json";
  return TestDevice{id, identity->certificate, identity->key, std::move(config), dir};
}

TestAuthority TestDevices::authority() {
  // The authority is valid for 30 days from the fixed test time now_.
  auto stored = profile::createPairingAuthority(now_, now_ + 24h * 30);
  EXPECT_TRUE(stored.ok());
  // Parses the stored CA and seed back at that same time, so the test holds both the record form
  // and the parsed form of one authority.
  auto parsed = profile::pairingAuthority(stored->caPem, stored->seed, now_);
  EXPECT_TRUE(parsed.ok());
  return TestAuthority{*stored, *parsed};
}

std::string TestDevices::writeFile(const TestDevice& device, const std::string& name,
                                   const std::string& pem) {
  profile::testing::writeFile(device.dir + "/" + name, pem);
  // Returns only the bare name, to be used as a relative file name in a configuration the way make
  // uses "identity.crt".
  return name;
}

void trustPeer(TestDevice& self, const TestDevice& peer, std::vector<std::string> services) {
  profile::Peer record;
  record.certificate = peer.certificate.pem();
  record.services = std::move(services);
  self.config.peers[peer.id] = std::move(record);
}

void provide(TestDevice& self, const std::string& service, std::vector<std::string> allow,
             const TestAuthority* authority) {
  profile::Service record;
  record.target = "127.0.0.1:22";
  record.allow = std::move(allow);
  if (authority != nullptr) {
    record.pairingCa = authority->stored.caPem;
    record.pairingSeed = authority->stored.seed;
  }
  self.config.services[service] = std::move(record);
}

crypto::Certificate issueFor(const crypto::PublicKey& subject, const crypto::PrivateKey& issuerKey,
                             const crypto::Certificate& issuer, const IssueOptions& options, WallTime now) {
  crypto::CertificateSpec spec;
  spec.commonName = options.dnsName + " issued";  // not the issuer's name: not self-issued
  spec.dnsNames = {options.dnsName};
  // Starting five minutes before `now` keeps the certificate valid if it is checked against a
  // slightly earlier clock reading.
  spec.notBefore = now - 5min;
  spec.notAfter = now + 24h;
  spec.basicConstraints = true;
  spec.isCA = options.isCA;
  spec.certificateSigning = options.isCA;
  spec.extendedKeyUsage = {crypto::ExtendedKeyUsage::kClientAuth, crypto::ExtendedKeyUsage::kServerAuth};
  auto issued = crypto::issueCertificate(spec, subject, issuerKey, &issuer);
  EXPECT_TRUE(issued.ok()) << issued.error().message();
  return std::move(issued).value();
}

std::pair<std::unique_ptr<net::ByteLayer>, std::unique_ptr<net::ByteLayer>> socketPairLayers(
    asio::io_context& io) {
  int fds[2];
  // SOCK_CLOEXEC keeps the descriptors from being inherited by child processes.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = net::socketByteLayer(io.get_executor(), fds[0]);
  auto b = net::socketByteLayer(io.get_executor(), fds[1]);
  EXPECT_TRUE(a.ok() && b.ok());
  return {std::move(a).value(), std::move(b).value()};
}

bool runAll(asio::io_context& io, std::vector<std::function<net::Task<void>()>> tasks) {
  std::size_t done = 0;
  for (auto& task : tasks) {
    // The handler counts every task, including one that threw, so the wait below still ends and
    // the EXPECT reports the exception.
    asio::co_spawn(io, task(), [&done](const std::exception_ptr& e) {
      EXPECT_FALSE(e) << "a test task threw";
      ++done;
    });
  }
  // restart clears any stopped state left by an earlier run; without it, run_one_for would return
  // at once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < tasks.size() && std::chrono::steady_clock::now() < deadline) {
    // When the context runs out of work while tasks are still pending, it stops. The loop then
    // restarts it and keeps polling until every task is done or the deadline passes.
    if (io.run_one_for(1s) == 0 && io.stopped()) {
      io.restart();
    }
  }
  return done == tasks.size();
}

void secureBoth(asio::io_context& io, const SessionSpec& spec,
                std::pair<std::unique_ptr<net::ByteLayer>, std::unique_ptr<net::ByteLayer>> layers,
                EndOutcome& server, EndOutcome& client, const Context& ctx) {
  // Both ends use session ID "s1". SessionSpec can override the peer the server sees and the
  // service the client sees.
  Paired serverPaired{"paired", spec.serverSeesPeer.value_or(spec.client->id), spec.service, "s1"};
  Paired clientPaired{"paired", spec.server->id, spec.clientSeesService.value_or(spec.service), "s1"};
  client.mode = spec.clientMode;
  const WallTime now = WallClock::now();
  bool finished =
      runAll(io, {[&]() -> net::Task<void> {
                    server.channel = co_await secureWithMode(
                        ctx, spec.server->config, std::move(layers.first), crypto::TlsSide::kServer,
                        spec.serverModeSlot ? &server.mode : nullptr, serverPaired, now, spec.limits);
                  },
                  [&]() -> net::Task<void> {
                    client.channel = co_await secureWithMode(
                        ctx, spec.client->config, std::move(layers.second), crypto::TlsSide::kClient,
                        &client.mode, clientPaired, now, spec.limits);
                  }});
  EXPECT_TRUE(finished) << "the session set-up did not finish";
}

}  // namespace zarn::relay::testing
