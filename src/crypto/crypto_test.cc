/*
 * Tests for the crypto layer that check results wherever possible by parsing the output again with
 * OpenSSL directly, not only through the layer's own accessors. Identity and pairing-authority
 * certificates are compared field by field with their documented contents, with validity times
 * pinned by fixed instants built with at(). Key tests round-trip PKCS #8 and SPKI encodings, check
 * signatures against tampering and compare Ed25519 output with fixed expected bytes. Certificate
 * tests cover encodings, digests, host matching and a full chain check, and table-driven PEM tests
 * pin the strict splitting rules. Several tests end by requiring an empty OpenSSL error queue, so
 * a refused input must leave nothing queued.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>

namespace zarn::crypto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Fixed instants, so validity checks compare against literal dates.
WallTime at(year_month_day day, seconds timeOfDay, milliseconds fraction = 0ms) {
  // The day, time of day and fraction add up as one sys_days-based instant; the fraction lets
  // tests check how milliseconds are dropped in certificate times.
  return WallTime{sys_days{day} + timeOfDay + fraction};
}

// The certificate's own DER parsed again by OpenSSL, independent of our accessors.
struct RawCert {
  // d2i_X509 advances p past what it parses; on a parse failure x stays null, so callers assert it
  // is non-null before use.
  explicit RawCert(const Certificate& cert) {
    Bytes der = cert.der();
    const unsigned char* p = der.data();
    x.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  std::unique_ptr<X509, decltype(&X509_free)> x{nullptr, X509_free};
};

// True when `t` is the instant written in ASN.1 form `expected` ("YYYYMMDDHHMMSSZ").
bool timeIs(const ASN1_TIME* t, const char* expected) {
  // ASN1_TIME_set_string returns 1 on success; without that check a failed parse would be compared
  // as an empty time.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> want(ASN1_TIME_new(), ASN1_TIME_free);
  // ASN1_TIME_compare compares instants, so a UTCTime in the certificate still equals a
  // GeneralizedTime-style expected string for the same moment.
  return ASN1_TIME_set_string(want.get(), expected) == 1 && ASN1_TIME_compare(t, want.get()) == 0;
}

// The serial becomes a BIGNUM the caller owns, freed by BN_free when the pointer goes out of
// scope.
std::unique_ptr<BIGNUM, decltype(&BN_free)> serialOf(X509* x) {
  return {ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr), BN_free};
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Used only with literal hex, so value() is expected to hold.
Bytes hex(std::string_view s) { return hexDecode(s).value(); }

// Has a non-zero millisecond part, so tests see that certificate times keep whole seconds only.
const WallTime kNow = at(2024y / March / 10, 12h + 34min + 56s, 789ms);

TEST(IdentityCertificate, HasExactlyTheDescribedContents) {
  auto made = createIdentity("dev-1", kNow);
  ASSERT_TRUE(made.ok()) << made.error().message();
  RawCert raw(made->certificate);
  X509* x = raw.x.get();
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // A non-negative serial of at most 128 bits fits a uniform random 128-bit value; a random draw
  // may use fewer bits, so the bound is an upper one.
  auto serial = serialOf(x);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  // Subject: the common name alone; issuer: the same name.
  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cnText = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnText)),
                        static_cast<std::size_t>(ASN1_STRING_length(cnText))),
            "dev-1");
  // A zero from X509_NAME_cmp means issuer and subject are the same name, as a self-signed
  // certificate needs.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  // Exactly these four extensions.
  EXPECT_EQ(X509_get_ext_count(x), 4);

  int crit = -1;
  // crit receives the extension's criticality; the subject alternative name's criticality is not
  // checked here.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))),
            "dev-1");
  GENERAL_NAMES_free(names);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(crit, 1);
  EXPECT_NE(bc->ca, 0);
  // A null pathlen means the basic constraints carry no path-length limit.
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  // X509_get_key_usage returns the usage bits, so equality proves no bit other than these two is
  // set.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));

  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  // Order matters: client authentication must come before server authentication.
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  // 12:34:56.789 minus 5 minutes is 12:29:56.789, written without the fraction as 122956Z.
  EXPECT_TRUE(timeIs(X509_get0_notBefore(x), "20240310122956Z"));
  // The end keeps the time of day and moves the date one year, from 2024-03-10 to 2025-03-10.
  EXPECT_TRUE(timeIs(X509_get0_notAfter(x), "20250310123456Z"));

  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64];
  size_t groupLen = 0;
  // prime256v1 is OpenSSL's group name for P-256.
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // The certificate verifies with its own public key, as a self-signed certificate must.
  EXPECT_EQ(X509_verify(x, pub), 1);

  // Our accessors read the same certificate.
  const Certificate& cert = made->certificate;
  EXPECT_EQ(cert.commonName(), "dev-1");
  EXPECT_EQ(cert.dnsNames(), std::vector<std::string>{"dev-1"});
  EXPECT_TRUE(cert.isCA());
  EXPECT_TRUE(cert.selfSigned());
  // The accessor returns whole seconds too: the 789 ms of kNow are gone.
  EXPECT_EQ(cert.notBefore(), at(2024y / March / 10, 12h + 29min + 56s));
  EXPECT_EQ(cert.notAfter(), at(2025y / March / 10, 12h + 34min + 56s));
  EXPECT_EQ(cert.publicKey().type(), KeyType::kP256);
  EXPECT_EQ(made->key.type(), KeyType::kP256);
  EXPECT_TRUE(checkKeyPair(cert, made->key).ok());
}

// Two identities made for the same ID at the same instant must still get fresh serials and fresh
// keys.
TEST(IdentityCertificate, SerialsAndKeysDifferBetweenCertificates) {
  auto a = createIdentity("dev-1", kNow);
  auto b = createIdentity("dev-1", kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  RawCert ra(a->certificate);
  RawCert rb(b->certificate);
  EXPECT_NE(BN_cmp(serialOf(ra.x.get()).get(), serialOf(rb.x.get()).get()), 0);
  EXPECT_FALSE(a->certificate.publicKey().equals(b->certificate.publicKey()));
  // checkKeyPair must refuse a key that belongs to another identity's certificate.
  EXPECT_FALSE(checkKeyPair(a->certificate, b->key).ok());
  EXPECT_FALSE(checkKeyPair(b->certificate, a->key).ok());
}

// Each case gives the expected notBefore (now minus 5 minutes, fraction dropped) and notAfter
// (same date next year) as ASN.1 time strings.
TEST(IdentityCertificate, ValidityEndsOnTheSameDateNextYear) {
  struct Case {
    const char* name;
    WallTime now;
    const char* notBefore;
    const char* notAfter;
  } cases[] = {
      {"ordinary day", at(2024y / June / 1, 0s), "20240531235500Z", "20250601000000Z"},
      {"leap day clamps to 28 February", at(2024y / February / 29, 10h), "20240229095500Z",
       "20250228100000Z"},
      {"end of year", at(2023y / December / 31, 23h + 59min + 59s, 999ms), "20231231235459Z",
       "20241231235959Z"},
      {"28 February in a leap year stays", at(2023y / February / 28, 1h), "20230228005500Z",
       "20240228010000Z"},
      {"beyond 2049 (GeneralizedTime)", at(2049y / July / 1, 0s), "20490630235500Z", "20500701000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = createIdentity("dev-1", c.now);
    ASSERT_TRUE(made.ok()) << made.error().message();
    RawCert raw(made->certificate);
    EXPECT_TRUE(timeIs(X509_get0_notBefore(raw.x.get()), c.notBefore));
    EXPECT_TRUE(timeIs(X509_get0_notAfter(raw.x.get()), c.notAfter));
  }
}

// The device ID must become one literal DNS name, whatever characters it holds.
TEST(IdentityCertificate, DeviceIdIsNeverReadAsConfiguration) {
  // A comma or a type prefix in a configuration string would add names.
  auto made = createIdentity("a,DNS:evil", kNow);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->certificate.dnsNames(), std::vector<std::string>{"a,DNS:evil"});
  EXPECT_FALSE(made->certificate.matchesHost("evil"));
  // An empty device ID is refused outright.
  EXPECT_FALSE(createIdentity("", kNow).ok());
}

TEST(PrivateKeyTest, Pkcs8RoundTripKeepsTheKey) {
  for (bool ed : {false, true}) {
    SCOPED_TRACE(ed ? "Ed25519" : "P-256");
    // A fixed seed makes the Ed25519 key repeatable; the P-256 key is fresh on each run.
    auto key = ed ? PrivateKey::ed25519FromSeed(Bytes(32, 7)) : PrivateKey::generateP256();
    ASSERT_TRUE(key.ok());
    auto pem = key->toPkcs8Pem();
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    auto split = decodeFirstPem(*pem);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->block.type, "PRIVATE KEY");
    // The PEM text holds exactly one block, with at most white space after it.
    EXPECT_TRUE(onlyWhiteSpace(split->rest));

    auto back = PrivateKey::fromPem(*pem);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->type(), key->type());
    EXPECT_TRUE(back->publicKey().equals(key->publicKey()));
    auto sig = back->sign("message");
    ASSERT_TRUE(sig.ok());
    // A signature from the reloaded key verifying under the first key shows both hold the same
    // private key.
    EXPECT_TRUE(key->publicKey().verify("message", *sig));
  }
}

TEST(PrivateKeyTest, ReadsLegacyEcKeysAndRefusesOtherBlocks) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key.ok());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The traditional writer emits the legacy EC PRIVATE KEY form, which fromPem must also read.
  ASSERT_EQ(
      PEM_write_bio_PrivateKey_traditional(bio.get(), key->raw(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into a string while the BIO is alive.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string legacy(data, static_cast<std::size_t>(len));
  ASSERT_NE(legacy.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  auto back = PrivateKey::fromPem(legacy);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->publicKey().equals(key->publicKey()));

  auto id = createIdentity("dev-1", kNow);
  ASSERT_TRUE(id.ok());
  // A certificate block, a PRIVATE KEY block with junk bytes and empty text are all refused.
  EXPECT_FALSE(PrivateKey::fromPem(id->certificate.pem()).ok());
  EXPECT_FALSE(PrivateKey::fromPem(encodePem("PRIVATE KEY", bytesOf("not a key"))).ok());
  EXPECT_FALSE(PrivateKey::fromPem("").ok());
  // Even after three refusals the OpenSSL error queue must be empty.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

// A P-384 key wrapped directly through the constructor must not count as P-256, and signing with
// it fails.
TEST(PrivateKeyTest, OtherCurvesAreNotP256) {
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  ASSERT_NE(p384, nullptr);
  PrivateKey key(std::shared_ptr<EVP_PKEY>(p384, EVP_PKEY_free));
  EXPECT_EQ(key.type(), KeyType::kOther);
  EXPECT_EQ(key.publicKey().type(), KeyType::kOther);
  EXPECT_FALSE(key.sign("m").ok());
}

TEST(Signatures, EcdsaVerifiesAndRejectsTampering) {
  auto key = PrivateKey::generateP256();
  auto other = PrivateKey::generateP256();
  ASSERT_TRUE(key.ok() && other.ok());
  auto sig = key->sign("hello");
  ASSERT_TRUE(sig.ok());
  // A DER ECDSA-Sig-Value, consumed whole.
  const unsigned char* p = sig->data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(p, sig->data() + sig->size());
  ECDSA_SIG_free(parsed);

  PublicKey pub = key->publicKey();
  EXPECT_TRUE(pub.verify("hello", *sig));
  EXPECT_FALSE(pub.verify("hellp", *sig));
  EXPECT_FALSE(other->publicKey().verify("hello", *sig));
  Bytes bad = *sig;
  // Flipping the lowest bit of the last byte alters the signature's last integer, which must then
  // fail to verify.
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(pub.verify("hello", bad));
  // An empty signature is refused, not treated as a parse error that escapes as a failure.
  EXPECT_FALSE(pub.verify("hello", {}));
  EXPECT_EQ(ERR_peek_error(), 0UL);  // a refusal leaves nothing queued
}

TEST(Signatures, Ed25519MatchesRfc8032TestVector1) {
  // The seed, public key and signature are fixed expected values, so the Ed25519 output is checked
  // byte for byte.
  auto key =
      PrivateKey::ed25519FromSeed(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->type(), KeyType::kEd25519);
  EXPECT_EQ(key->publicKey().rawEd25519(),
            hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The message is empty, so the signature covers zero bytes.
  auto sig = key->sign("");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(
      *sig,
      hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
          "6bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(key->publicKey().verify("", *sig));
  EXPECT_FALSE(key->publicKey().verify("x", *sig));

  auto ecdsa = PrivateKey::generateP256();
  ASSERT_TRUE(ecdsa.ok());
  EXPECT_TRUE(ecdsa->publicKey().rawEd25519().empty());
  // An Ed25519 signature must not verify under an ECDSA key, and that key has no raw Ed25519 form.
  EXPECT_FALSE(ecdsa->publicKey().verify("", *sig));

  // Seeds must be exactly 32 bytes: 31 and 33 are both refused.
  EXPECT_FALSE(PrivateKey::ed25519FromSeed(Bytes(31, 1)).ok());
  EXPECT_FALSE(PrivateKey::ed25519FromSeed(Bytes(33, 1)).ok());
}

TEST(PublicKeyTest, SpkiRoundTrip) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key.ok());
  Bytes spki = key->publicKey().spkiDer();
  auto back = PublicKey::fromSpkiDer(spki);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->equals(key->publicKey()));
  EXPECT_EQ(back->type(), KeyType::kP256);
  // One extra byte after valid SPKI DER must make the parse fail, so trailing data is not ignored.
  spki.push_back(0);
  EXPECT_FALSE(PublicKey::fromSpkiDer(spki).ok());
  EXPECT_FALSE(PublicKey::fromSpkiDer(bytesOf("junk")).ok());
}

TEST(CertificateTest, EncodingsAndDigests) {
  auto id = createIdentity("dev-1", kNow);
  ASSERT_TRUE(id.ok());
  const Certificate& cert = id->certificate;
  Bytes der = cert.der();

  auto fromPem = Certificate::fromPem(cert.pem());
  ASSERT_TRUE(fromPem.ok());
  EXPECT_EQ(fromPem->der(), der);

  // OpenSSL's own digest of the certificate is the reference for sha256Fingerprint.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ASSERT_EQ(X509_digest(cert.raw(), EVP_sha256(), md, &mdLen), 1);
  EXPECT_EQ(cert.sha256Fingerprint(), hexEncode(md, mdLen));
  // publicKeySha256 must equal the SHA-256 of the key's SPKI DER, hex encoded.
  EXPECT_EQ(cert.publicKeySha256(), hexEncode(sha256(id->key.publicKey().spkiDer())));
  // The digest of "abc" is a fixed SHA-256 result, checking the string_view overload.
  EXPECT_EQ(hexEncode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Bytes trailing = der;
  trailing.push_back(0);
  // DER with one trailing byte, or missing its last byte, is refused.
  EXPECT_FALSE(Certificate::fromDer(trailing).ok());
  EXPECT_FALSE(Certificate::fromDer(Bytes(der.begin(), der.end() - 1)).ok());
  // A PEM block of the wrong type is refused even though its bytes are a valid certificate.
  EXPECT_FALSE(Certificate::fromPem(encodePem("PRIVATE KEY", der)).ok());
  EXPECT_FALSE(Certificate::fromPem("no pem here").ok());
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(CertificateTest, MatchesHostOnlyByExactDnsName) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key.ok());
  // Issues a one-day self-signed P-256 certificate; every case shares the same key.
  auto issue = [&](std::string cn, std::vector<std::string> dns) {
    CertificateSpec spec;
    spec.commonName = std::move(cn);
    spec.dnsNames = std::move(dns);
    spec.notBefore = kNow;
    spec.notAfter = kNow + 24h;
    auto cert = issueCertificate(spec, key->publicKey(), *key, nullptr);
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    return std::move(cert).value();
  };
  Certificate device = issue("dev-1", {"dev-1"});
  Certificate wildcard = issue("x", {"*.example.com"});
  // Has no DNS names, so the subject alternative name extension is left out and only the common
  // name holds dev-1.
  Certificate cnOnly = issue("dev-1", {});
  // The wildcard certificate would match without our flags: the case is meaningful.
  ASSERT_EQ(X509_check_host(wildcard.raw(), "a.example.com", 0, 0, nullptr), 1);

  struct Case {
    const Certificate* cert;
    std::string host;
    bool want;
  } cases[] = {
      {&device, "dev-1", true},
      {&device, "DEV-1", true},
      {&device, "dev-2", false},
      {&device, "dev-10", false},
      {&device, "", false},
      {&device, std::string("dev-1\0x", 7), false},
      {&wildcard, "a.example.com", false},
      {&wildcard, "*.example.com", true},
      {&cnOnly, "dev-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.cert->matchesHost(c.host), c.want);
  }
}

// An Ed25519 authority signs a P-256 client certificate, which must pass OpenSSL's full chain
// check.
TEST(CertificateTest, LeafIssuedByEd25519AuthorityVerifiesAsTlsClient) {
  auto caKey = PrivateKey::ed25519FromSeed(Bytes(32, 1));
  auto otherCaKey = PrivateKey::ed25519FromSeed(Bytes(32, 2));
  auto leafKey = PrivateKey::generateP256();
  ASSERT_TRUE(caKey.ok() && otherCaKey.ok() && leafKey.ok());
  auto ca = createPairingAuthorityCertificate(*caKey, kNow, kNow + 90 * 24h);
  auto otherCa = createPairingAuthorityCertificate(*otherCaKey, kNow, kNow + 90 * 24h);
  ASSERT_TRUE(ca.ok() && otherCa.ok()) << ca.error().message();

  CertificateSpec spec;
  spec.commonName = "caller";
  spec.dnsNames = {"caller"};
  spec.notBefore = kNow - 5min;
  spec.notAfter = kNow + 30 * 24h;
  // The spec keeps the defaults: basic constraints present with CA false, and no certificate
  // signing, so the leaf is a non-CA with digital signature only.
  spec.extendedKeyUsage = {ExtendedKeyUsage::kClientAuth};
  auto leaf = issueCertificate(spec, leafKey->publicKey(), *caKey, &*ca);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();

  EXPECT_TRUE(leaf->issuedBy(*ca));
  // The other authority's key does not verify the signature, so issuedBy is false.
  EXPECT_FALSE(leaf->issuedBy(*otherCa));
  EXPECT_FALSE(leaf->selfSigned());
  EXPECT_FALSE(leaf->isCA());
  EXPECT_TRUE(checkKeyPair(*leaf, *leafKey).ok());
  EXPECT_EQ(X509_get_signature_nid(leaf->raw()), NID_ED25519);
  EXPECT_EQ(X509_get_key_usage(leaf->raw()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf->raw()), X509_get_subject_name(ca->raw())), 0);

  // The chain check a TLS server would run, at Debian's default security level.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_EQ(X509_STORE_add_cert(store.get(), ca->raw()), 1);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf->raw(), nullptr), 1);
  // The TLS client purpose requires the client-authentication extended key usage the spec adds.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // One hour after kNow lies inside both the leaf's and the authority's validity windows.
  X509_VERIFY_PARAM_set_time(param, system_clock::to_time_t(floor<seconds>(kNow) + 1h));
  // Level 2 refuses keys below 112 bits of security; P-256 and Ed25519 both pass it.
  X509_VERIFY_PARAM_set_auth_level(param, 2);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

  // The issuing key must belong to the named issuer.
  EXPECT_FALSE(issueCertificate(spec, leafKey->publicKey(), *otherCaKey, &*ca).ok());
}

TEST(PairingAuthorityCertificate, HasExactlyTheDescribedContents) {
  auto key = PrivateKey::ed25519FromSeed(Bytes(32, 9));
  ASSERT_TRUE(key.ok());
  WallTime notAfter = at(2024y / June / 8, 12h);
  auto ca = createPairingAuthorityCertificate(*key, kNow, notAfter);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  RawCert raw(*ca);
  X509* x = raw.x.get();
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_LE(BN_num_bits(serialOf(x).get()), 128);
  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  EXPECT_EQ(ca->commonName(), "zarn-connect invitation");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);
  // Only basic constraints and key usage: no extended key usage and no subject alternative names.
  EXPECT_EQ(X509_get_ext_count(x), 2);

  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(crit, 1);
  EXPECT_NE(bc->ca, 0);
  ASSERT_NE(bc->pathlen, nullptr);
  // Path length 0 lets the authority sign leaves only, never further CAs.
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_LT(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), 0);

  // notBefore is kNow minus 5 minutes with the fraction dropped, as for identities.
  EXPECT_TRUE(timeIs(X509_get0_notBefore(x), "20240310122956Z"));
  EXPECT_TRUE(timeIs(X509_get0_notAfter(x), "20240608120000Z"));
  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_TRUE(ca->publicKey().equals(key->publicKey()));

  auto p256 = PrivateKey::generateP256();
  ASSERT_TRUE(p256.ok());
  // The authority key must be Ed25519; a P-256 key is refused.
  EXPECT_FALSE(createPairingAuthorityCertificate(*p256, kNow, notAfter).ok());
  // kNow minus 10 minutes falls before the start, kNow minus 5 minutes, so the validity window
  // would be negative.
  EXPECT_FALSE(createPairingAuthorityCertificate(*key, kNow, kNow - 10min).ok());
}

TEST(Pem, SplitsTheFirstBlockStrictly) {
  // YWJj is the base64 of abc, the expected bytes of most cases below.
  const std::string block = "-----BEGIN X-----\nYWJj\n-----END X-----\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string type;
    std::string der;
    std::string rest;
  } cases[] = {
      {"one block", block, true, "X", "abc", ""},
      {"two blocks", block + "-----BEGIN Y-----\nZA==\n-----END Y-----\n", true, "X", "abc",
       "-----BEGIN Y-----\nZA==\n-----END Y-----\n"},
      {"trailing garbage is the rest", block + "garbage", true, "X", "abc", "garbage"},
      {"no final line break", "-----BEGIN X-----\nYWJj\n-----END X-----", true, "X", "abc", ""},
      {"text before the block", "note\r\n" + block, true, "X", "abc", ""},
      {"CRLF and body split over lines", "-----BEGIN A B-----\r\nYW\r\n Jj \r\n-----END A B-----\r\n\r\n",
       true, "A B", "abc", "\r\n"},
      {"padding", "-----BEGIN X-----\nYQ==\n-----END X-----\n", true, "X", "a", ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", true, "X", "", ""},
      {"mismatched END", "-----BEGIN X-----\nYWJj\n-----END Y-----\n", false, "", "", ""},
      {"END with trailing text", "-----BEGIN X-----\nYWJj\n-----END X-----junk\n", false, "", "", ""},
      {"bad base64 character", "-----BEGIN X-----\nYW*j\n-----END X-----\n", false, "", "", ""},
      {"bad padding", "-----BEGIN X-----\nYQ=\n-----END X-----\n", false, "", "", ""},
      {"padding in the middle", "-----BEGIN X-----\nYQ==YWJj\n-----END X-----\n", false, "", "", ""},
      {"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n", false, "", "", ""},
      {"no END", "-----BEGIN X-----\nYWJj\n", false, "", "", ""},
      {"BEGIN not at a line start", "x-----BEGIN X-----\nYWJj\n-----END X-----\n", false, "", "", ""},
      {"BEGIN line without dashes", "-----BEGIN X\nYWJj\n-----END X-----\n", false, "", "", ""},
      {"empty type", "-----BEGIN -----\nYWJj\n-----END -----\n", false, "", "", ""},
      {"empty text", "", false, "", "", ""},
      {"broken first block is not skipped", "-----BEGIN X-----\n!\n-----END X-----\n" + block, false, "", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = decodeFirstPem(c.text);
    // has_value is asserted, so a wrong decision stops the case before the fields are read.
    ASSERT_EQ(split.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(split->block.type, c.type);
      EXPECT_EQ(split->block.der, bytesOf(c.der));
      EXPECT_EQ(split->rest, c.rest);
    }
  }
}

TEST(Pem, EncodeRoundTripsWithShortLines) {
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The uint8_t cast wraps i * 7 modulo 256, giving varied byte values.
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::string pem = encodePem("CERTIFICATE", data);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  std::size_t start = 0;
  // Each line, BEGIN and END included, is at most 64 characters: 200 bytes give 268 base64
  // characters, four full lines of 64 and one of 12.
  for (std::size_t nl = pem.find('\n'); nl != std::string::npos; nl = pem.find('\n', start)) {
    EXPECT_LE(nl - start, 64u);
    start = nl + 1;
  }
  auto split = decodeFirstPem(pem);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->block.der, data);
  EXPECT_EQ(split->rest, "");
}

TEST(Pem, OnlyWhiteSpace) {
  EXPECT_TRUE(onlyWhiteSpace(""));
  EXPECT_TRUE(onlyWhiteSpace(" \t\r\n\v\f"));
  EXPECT_FALSE(onlyWhiteSpace(" x "));
  // A NUL byte is not white space.
  EXPECT_FALSE(onlyWhiteSpace(std::string_view("\0", 1)));
}

}  // namespace
}  // namespace zarn::crypto
