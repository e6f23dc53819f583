#include "relay/tls_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "relay/channel_test_support.h"

namespace zarn::relay {
namespace {

// Sessions of one running serve or forward share TLS contexts until an input
// changes; a shared context is recognisable by its OpenSSL object.
class TlsConfigCacheTest : public ::testing::Test {
 protected:
  TlsConfigCacheTest() : provider_(devices_.make("provider")), caller_(devices_.make("caller")) {
    testing::trustPeer(caller_, provider_, {"ssh"});
    testing::trustPeer(provider_, caller_, {});
    testing::provide(provider_, "ssh", {caller_.id});
  }

  // Callers keep the result alive, so that a later context cannot take over its memory.
  std::optional<crypto::TlsContext> contextOf(const profile::Config& config, WallTime now) {
    Result<crypto::TlsContext> tls = tlsConfig(config, provider_.id, "ssh", crypto::TlsSide::kClient, now);
    EXPECT_TRUE(tls.ok()) << (tls.ok() ? "" : tls.error().message());
    return tls.ok() ? std::optional(*tls) : std::nullopt;
  }

  static void replace(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::writeFileAtomically(path, text).ok());
  }
  static std::chrono::seconds kMaxAge() { return TlsConfigCache::kMaxAge; }

  testing::TestDevices devices_;
  testing::TestDevice provider_;
  testing::TestDevice caller_;
};

TEST_F(TlsConfigCacheTest, ReusesAContextUntilAnInputChanges) {
  const WallTime now = devices_.now();
  struct Case {
    const char* name;
    // Changes one input of the caller's configuration or the clock; returns the time to ask at.
    std::function<WallTime(profile::Config&)> change;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [&](profile::Config&) { return now + std::chrono::seconds(1); }, true},
      {"older than the limit", [&](profile::Config&) { return now + kMaxAge() + std::chrono::seconds(1); },
       false},
      {"clock went backwards", [&](profile::Config&) { return now - std::chrono::seconds(1); }, false},
      // Profile files are replaced atomically, so even the same content is a new file.
      {"certificate file replaced",
       [&](profile::Config& config) {
         replace(profile::localPath(config, config.certificateFile), caller_.certificate.pem());
         return now;
       },
       false},
      {"key file replaced",
       [&](profile::Config& config) {
         replace(profile::localPath(config, config.keyFile), *caller_.key.toPkcs8Pem());
         return now;
       },
       false},
      {"another certificate file",
       [&](profile::Config& config) {
         config.certificateFile = devices_.writeFile(caller_, "copy.crt", caller_.certificate.pem());
         return now;
       },
       false},
      {"peer certificate changed",
       [&](profile::Config& config) {
         // The provider's name with a new identity, as after the provider was set up again.
         testing::TestDevices elsewhere;
         config.peers[provider_.id].certificate = elsewhere.make(provider_.id).certificate.pem();
         return now;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Config config = withTlsCache(caller_.config);
    std::optional<crypto::TlsContext> first = contextOf(config, now);
    const WallTime askAt = c.change(config);
    std::optional<crypto::TlsContext> second = contextOf(config, askAt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sslContext() == second->sslContext(), c.reused);
  }
}

TEST_F(TlsConfigCacheTest, WithoutACacheEverySessionBuildsItsOwn) {
  // Both kept alive, so that the second cannot reuse the first one's memory.
  Result<crypto::TlsContext> first =
      tlsConfig(caller_.config, provider_.id, "ssh", crypto::TlsSide::kClient, devices_.now());
  Result<crypto::TlsContext> second =
      tlsConfig(caller_.config, provider_.id, "ssh", crypto::TlsSide::kClient, devices_.now());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->sslContext(), second->sslContext());
}

TEST_F(TlsConfigCacheTest, AnIdentityThatNoLongerLoadsIsReportedNotServedFromTheCache) {
  profile::Config config = withTlsCache(caller_.config);
  ASSERT_TRUE(contextOf(config, devices_.now()).has_value());
  replace(profile::localPath(config, config.keyFile), "not a key");
  Result<crypto::TlsContext> tls =
      tlsConfig(config, provider_.id, "ssh", crypto::TlsSide::kClient, devices_.now());
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), kCannotLoadIdentityText);
}

}  // namespace
}  // namespace zarn::relay
