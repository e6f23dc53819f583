// registration.json and `share` on real profiles in temporary directories.
#include "pairing/registration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "pairing/connection_key.h"
#include "pairing/share.h"
#include "profile/initialize.h"
#include "profile/private_files.h"
#include "profile/profile_test_support.h"

namespace zarn::pairing {
namespace {

using profile::testing::readFile;
using profile::testing::TempDir;
using profile::testing::writeFile;

// Relay used to initialise every profile; the connection-key test expects to find it again in the
// key.
constexpr char kRelay[] = "https://relay.example/zarn/device-tunnel";

// Each test starts from a new temporary profile for device dev-provider, created by
// profile::initialize and loaded from its config.json, so tests share no state.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream created;
    ASSERT_TRUE(profile::initialize("dev-provider", dir_.path(), kRelay, created).ok());
    reload();
  }

  // Reading config.json back shows what was actually saved, not the in-memory copy that share
  // edited.
  void reload() {
    Result<profile::Config> loaded = profile::load(dir_.file("config.json"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    config_ = std::move(*loaded);
  }

  // Parses the key file that share writes for `service`, located through connectionKeyFileName.
  Result<ConnectionKey> savedKey(const std::string& service) {
    return parseConnectionKey(readFile(dir_.file(connectionKeyFileName(service))));
  }

  TempDir dir_;
  profile::Config config_;
};

// Two services have no authority, so the document must have no pairing key. services must be
// sorted (api before web), and allow keeps the peer's own order, including ssh, which is not a
// configured service.
TEST_F(ShareTest, RegistrationWithoutSharedServicesHasNoPairingKey) {
  const std::string peerPem = profile::testing::certificatePem("peer-b", WallClock::now());
  config_.peers["peer-b"] = profile::Peer{peerPem, {"web", "ssh"}, {}};
  config_.services["web"] = profile::Service{"127.0.0.1:80", {"peer-b"}, "", ""};
  config_.services["api"] = profile::Service{"127.0.0.1:81", {"peer-b"}, "", ""};
  ASSERT_TRUE(exportRegistration(config_, dir_.file("out.json")).ok());

  // The expected bytes have two-space indentation, keys in ascending order and a final newline.
  const std::string expected =
      "{\n"
      "  \"allow\": [\n"
      "    {\n"
      "      \"device\": \"peer-b\",\n"
      "      \"service\": \"web\"\n"
      "    },\n"
      "    {\n"
      "      \"device\": \"peer-b\",\n"
      "      \"service\": \"ssh\"\n"
      "    }\n"
      "  ],\n"
      "  \"expiresAt\": \"" +
      config_.expiresAt +
      "\",\n"
      "  \"id\": \"dev-provider\",\n"
      "  \"services\": [\n"
      "    \"api\",\n"
      "    \"web\"\n"
      "  ],\n"
      "  \"tokenSha256\": \"" +
      hexEncode(crypto::sha256(config_.token)) +
      "\"\n"
      "}\n";
  EXPECT_EQ(readFile(dir_.file("out.json")), expected);
  // The exported document must be readable and writable by the owner only.
  EXPECT_EQ(profile::testing::fileMode(dir_.file("out.json")), 0600u);
}

TEST_F(ShareTest, ShareWritesKeyConfigurationAndRegistration) {
  std::ostringstream out;
  Status shared = share(config_, "", "", out);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  const std::string keyPath = dir_.file("connection-key-ssh.txt");
  const std::string registrationPath = dir_.file("registration.json");
  EXPECT_EQ(out.str(), "connectionKeyFile=" + keyPath + "\nregistration=" + registrationPath + "\n");

  const std::string keyText = readFile(keyPath);
  // Together with the next check, this means the key file holds exactly one line, and its only
  // newline is the last byte.
  ASSERT_TRUE(keyText.ends_with("\n"));
  EXPECT_EQ(keyText.find('\n'), keyText.size() - 1);
  EXPECT_EQ(profile::testing::fileMode(keyPath), 0600u);
  Result<ConnectionKey> key = parseConnectionKey(keyText);
  ASSERT_TRUE(key.ok()) << key.error().message();
  const std::string certificatePem = readFile(dir_.file("identity.crt"));
  Result<crypto::Certificate> certificate = crypto::Certificate::fromPem(certificatePem);
  ASSERT_TRUE(certificate.ok());
  EXPECT_EQ(key->relay, kRelay);
  EXPECT_EQ(key->provider, "dev-provider");
  EXPECT_EQ(key->service, "ssh");
  // The fingerprint covers the certificate's DER bytes, not its PEM text.
  EXPECT_EQ(key->fingerprint, hexEncode(crypto::sha256(certificate->der())));
  // A key written for the first time has no grant.
  EXPECT_EQ(key->grant, "");

  // The saved configuration holds the authority the key's seed belongs to.
  reload();
  const profile::Service& service = config_.services.at("ssh");
  EXPECT_EQ(service.target, "127.0.0.1:22");
  EXPECT_EQ(service.pairingSeed, key->seed);

  Registration registration;
  ASSERT_TRUE(profile::readJSON(registrationPath, [&](const json::Value& v) {
                return fromJson(v, registration);
              }).ok());
  ASSERT_TRUE(registration.pairing.has_value());
  ASSERT_EQ(registration.pairing->size(), 1u);
  EXPECT_EQ(registration.pairing->at(0).service, "ssh");
  // The registration carries the same authority that was saved in the configuration, and the
  // certificate file's PEM verbatim.
  EXPECT_EQ(registration.pairing->at(0).caCertificate, service.pairingCa);
  EXPECT_EQ(registration.pairing->at(0).certificate, certificatePem);
  EXPECT_EQ(registration.services, std::vector<std::string>{"ssh"});
}

// The seed comes from the service's authority, which is created once, so it stays the same across
// shares; the grant survives only while every other key field matches.
TEST_F(ShareTest, RepeatedShareKeepsSeedAndGrantUntilTheCertificateChanges) {
  std::ostringstream out;
  ASSERT_TRUE(share(config_, "ssh", "", out).ok());
  Result<ConnectionKey> first = savedKey("ssh");
  ASSERT_TRUE(first.ok());

  // A grant issued meanwhile is kept by the next share.
  ConnectionKey granted = *first;
  // Writes a grant by hand, as 32 random bytes in base64url, into the existing key file.
  granted.grant = base64UrlEncode(randomBytes(32));
  writeFile(dir_.file("connection-key-ssh.txt"), connectionKeyText(granted) + "\n");
  ASSERT_TRUE(share(config_, "ssh", "127.0.0.1:22", out).ok());
  Result<ConnectionKey> second = savedKey("ssh");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seed, first->seed);
  EXPECT_EQ(second->grant, granted.grant);

  // Another device certificate means another fingerprint: the grant is dropped.
  Result<crypto::IdentityMaterial> other = crypto::createIdentity("dev-provider", WallClock::now());
  ASSERT_TRUE(other.ok());
  // A new identity certificate changes the fingerprint; the seed stays the same because the
  // authority already exists.
  writeFile(dir_.file("identity.crt"), other->certificate.pem());
  ASSERT_TRUE(share(config_, "ssh", "", out).ok());
  Result<ConnectionKey> third = savedKey("ssh");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->seed, first->seed);
  EXPECT_NE(third->fingerprint, first->fingerprint);
  EXPECT_EQ(third->grant, "");
}

TEST_F(ShareTest, RefusesBadNamesAndAnotherTarget) {
  config_.services["ssh"] = profile::Service{"127.0.0.1:2200", {}, "", ""};
  struct Case {
    std::string service;
    std::string target;
    std::string error;  // empty: shared
  };
  const Case cases[] = {
      {"Web", "", "invalid service name"},
      {"web", "10.0.0.1:80", "only explicit loopback addresses are supported"},
      {"ssh", "", "service already targets a different address"},
      {"ssh", "127.0.0.1:22", "service already targets a different address"},
      {"ssh", "localhost:2200", ""},
      {"", "127.0.0.1:2200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.target);
    std::ostringstream out;
    Status shared = share(config_, c.service, c.target, out);
    if (c.error.empty()) {
      EXPECT_TRUE(shared.ok()) << shared.error().message();
    } else {
      ASSERT_FALSE(shared.ok());
      EXPECT_EQ(shared.error().message(), c.error);
      // A refused share prints nothing.
      EXPECT_EQ(out.str(), "");
    }
  }
  // No case may change the stored target, whether it was refused or accepted.
  EXPECT_EQ(config_.services.at("ssh").target, "127.0.0.1:2200");
}

}  // namespace
}  // namespace zarn::pairing
