// Shared pieces of the channel tests: devices with real identities in a
// temporary profile directory, pairing authorities and joined certificates,
// socketpair byte layers, and running both ends of a session on one
// io_context. Test-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/context.h"
#include "crypto/crypto.h"
#include "net/tls_stream.h"
#include "profile/config.h"
#include "profile/pairing_authority.h"
#include "profile/profile_test_support.h"
#include "relay/tls_channel.h"

namespace zarn::relay::testing {

// A device with its identity files in its own profile directory and an
// in-memory configuration pointing at them.
struct TestDevice {
  std::string id;
  crypto::Certificate certificate;
  crypto::PrivateKey key;
  profile::Config config;
  std::string dir;
};

struct TestAuthority {
  profile::NewPairingAuthority stored;  // as a service record keeps it
  profile::PairingAuthority parsed;
};

class TestDevices {
 public:
  TestDevice make(const std::string& id);
  TestAuthority authority();
  // Writes `pem` into the device's directory and returns the file name.
  std::string writeFile(const TestDevice& device, const std::string& name, const std::string& pem);
  WallTime now() const { return now_; }

 private:
  profile::testing::TempDir dir_;
  WallTime now_ = WallClock::now();
};

// `self` trusts `peer` and may dial `services` of it.
void trustPeer(TestDevice& self, const TestDevice& peer, std::vector<std::string> services);
// `self` provides `service` on a loopback target, allowing `allow` by name
// and, when given, callers invited through `authority`.
void provide(TestDevice& self, const std::string& service, std::vector<std::string> allow,
             const TestAuthority* authority = nullptr);

struct IssueOptions {
  std::string dnsName;  // the certificate's DNS name (the subject's ID)
  bool isCA = false;
};
// A certificate for `subject`'s identity key issued by `issuerKey`/`issuer`.
crypto::Certificate issueFor(const crypto::PublicKey& subject, const crypto::PrivateKey& issuerKey,
                             const crypto::Certificate& issuer, const IssueOptions& options, WallTime now);

// The two ends of a connected socketpair as byte layers on `io`.
std::pair<std::unique_ptr<net::ByteLayer>, std::unique_ptr<net::ByteLayer>> socketPairLayers(
    boost::asio::io_context& io);

// Runs `tasks` concurrently on `io` until all have completed (at most 60 s, a
// bound on hangs); false if they did not all complete.
bool runAll(boost::asio::io_context& io, std::vector<std::function<net::Task<void>()>> tasks);

struct EndOutcome {
  Result<std::unique_ptr<TlsChannel>> channel = Error("not run");
  std::string mode;  // the server's slot, or the client's requested mode
};

struct SessionSpec {
  const TestDevice* server = nullptr;
  const TestDevice* client = nullptr;
  std::string service = "ssh";
  // What each side's relay record names; defaults are the other device's ID and `service`.
  std::optional<std::string> serverSeesPeer;
  std::optional<std::string> clientSeesService;
  bool serverModeSlot = true;
  std::string clientMode;
  ChannelLimits limits;
};

// Both ends over `layers` (server first); the channels stay on `io`.
void secureBoth(boost::asio::io_context& io, const SessionSpec& spec,
                std::pair<std::unique_ptr<net::ByteLayer>, std::unique_ptr<net::ByteLayer>> layers,
                EndOutcome& server, EndOutcome& client, const Context& ctx = Context::background());

}  // namespace zarn::relay::testing
