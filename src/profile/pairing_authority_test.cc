#include "profile/pairing_authority.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/encoding.h"

namespace zarn::profile {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const WallTime kNow = WallTime{sys_days{2024y / March / 10} + 12h};
const WallTime kExpires = kNow + 90 * 24h;

NewPairingAuthority create(WallTime now = kNow, WallTime expires = kExpires) {
  auto made = createPairingAuthority(now, expires);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return std::move(made).value();
}

std::string errorOf(const Result<PairingAuthority>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST(PairingAuthorityTest, CreatedAuthorityPassesItsOwnCheck) {
  NewPairingAuthority made = create();
  EXPECT_EQ(made.seed.size(), 43u);  // 32 bytes, unpadded URL-safe base64
  auto seed = base64UrlDecode(made.seed);
  ASSERT_TRUE(seed.has_value());

  auto authority = pairingAuthority(made.caPem, made.seed, kNow);
  ASSERT_TRUE(authority.ok()) << authority.error().message();
  EXPECT_EQ(authority->certificate.commonName(), "zarn-connect invitation");
  EXPECT_EQ(authority->certificate.notAfter(), kExpires);
  EXPECT_EQ(authority->certificate.notBefore(), kNow - 5min);
  // The returned key is the seed's key and signs what the certificate's key verifies.
  auto fromSeed = crypto::PrivateKey::ed25519FromSeed(*seed);
  ASSERT_TRUE(fromSeed.ok());
  EXPECT_TRUE(authority->key.publicKey().equals(fromSeed->publicKey()));
  auto sig = authority->key.sign("invitation");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(authority->certificate.publicKey().verify("invitation", *sig));

  NewPairingAuthority other = create();
  EXPECT_NE(other.seed, made.seed);
}

TEST(PairingAuthorityTest, RefusesWithTheExactTexts) {
  NewPairingAuthority made = create();
  NewPairingAuthority other = create();
  NewPairingAuthority expired = create(kNow - 2 * 365 * 24h, kNow - 365 * 24h);

  // A self-signed Ed25519 certificate of the seed's key that is not a CA.
  auto seed = base64UrlDecode(made.seed).value();
  auto key = crypto::PrivateKey::ed25519FromSeed(seed).value();
  crypto::CertificateSpec leafSpec;
  leafSpec.commonName = "zarn-connect invitation";
  leafSpec.notBefore = kNow - 5min;
  leafSpec.notAfter = kExpires;
  leafSpec.certificateSigning = true;
  auto notCA = crypto::issueCertificate(leafSpec, key.publicKey(), key, nullptr);
  ASSERT_TRUE(notCA.ok());

  // A valid self-signed P-256 CA: no seed can match it.
  auto identity = crypto::createIdentity("dev-1", kNow);
  ASSERT_TRUE(identity.ok());

  // A CA of the seed's key issued by another authority (with the very same name).
  auto otherKey = crypto::PrivateKey::ed25519FromSeed(base64UrlDecode(other.seed).value()).value();
  auto otherCA = crypto::Certificate::fromPem(other.caPem).value();
  crypto::CertificateSpec caSpec = leafSpec;
  caSpec.isCA = true;
  caSpec.maxPathLength = 0;
  auto notSelfSigned = crypto::issueCertificate(caSpec, key.publicKey(), otherKey, &otherCA);
  ASSERT_TRUE(notSelfSigned.ok()) << notSelfSigned.error().message();

  const std::string kBadAuthority = "invalid pairing authority";
  const std::string kExpired = "invalid or expired pairing authority";
  const std::string kBadKey = "invalid connection key";
  const std::string kMismatch = "connection key does not match authority";
  struct Case {
    const char* name;
    std::string ca;
    std::string seed;
    WallTime now;
    std::string want;
  } cases[] = {
      {"valid", made.caPem, made.seed, kNow, "ok"},
      {"trailing white space", made.caPem + " \r\n\t\n", made.seed, kNow, "ok"},
      {"second PEM block after", made.caPem + other.caPem, made.seed, kNow, kBadAuthority},
      {"trailing text", made.caPem + "x", made.seed, kNow, kBadAuthority},
      {"empty", "", made.seed, kNow, kBadAuthority},
      {"not a certificate block", crypto::encodePem("PRIVATE KEY", notCA->der()), made.seed, kNow,
       kBadAuthority},
      {"certificate that does not parse", crypto::encodePem("CERTIFICATE", Bytes{1, 2, 3}), made.seed, kNow,
       kExpired},
      {"not a CA", notCA->pem(), made.seed, kNow, kExpired},
      {"not self-signed", notSelfSigned->pem(), made.seed, kNow, kExpired},
      {"expired", expired.caPem, expired.seed, kNow, kExpired},
      {"at its not-after instant", made.caPem, made.seed, kExpires, kExpired},
      {"one second before its not-after", made.caPem, made.seed, kExpires - 1s, "ok"},
      {"before its not-before", made.caPem, made.seed, kNow - 5min - 1s, kExpired},
      {"seed of another authority", made.caPem, other.seed, kNow, kMismatch},
      {"P-256 CA", identity->certificate.pem(), made.seed, kNow, kMismatch},
      {"seed of 31 bytes", made.caPem, base64UrlEncode(Bytes(31, 1)), kNow, kBadKey},
      {"seed of 33 bytes", made.caPem, base64UrlEncode(Bytes(33, 1)), kNow, kBadKey},
      {"padded seed", made.caPem, made.seed + "=", kNow, kBadKey},
      {"standard alphabet seed", made.caPem, base64Encode(Bytes(32, 0xfb)).substr(0, 43), kNow, kBadKey},
      {"empty seed", made.caPem, "", kNow, kBadKey},
      // The seed is checked first, so a bad seed wins over a bad certificate.
      {"bad seed and bad certificate", "", "!", kNow, kBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(pairingAuthority(c.ca, c.seed, c.now)), c.want);
  }
}

TEST(PairingAuthorityTest, ParseCAAloneChecksOnlyTheCertificate) {
  NewPairingAuthority made = create();
  auto ca = parseCA(made.caPem, kNow);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  EXPECT_TRUE(ca->isCA());
  auto identity = crypto::createIdentity("dev-1", kNow);
  ASSERT_TRUE(identity.ok());
  EXPECT_TRUE(parseCA(identity->certificate.pem(), kNow).ok());
  auto late = parseCA(made.caPem, kExpires + 1s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "invalid or expired pairing authority");
}

}  // namespace
}  // namespace zarn::profile
