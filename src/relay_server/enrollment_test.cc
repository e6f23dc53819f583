/*
 * Tests drive handleEnrollment through both of its calls against a real Store opened in a
 * temporary directory, then check each answer's status, code, outcome and body. They also read the
 * Store directly (authenticate, mayAccept, mayDial, deviceCount, revoke) to confirm what a call
 * wrote, or that a refused call wrote nothing. The fixture fixes a single now_ and derives an
 * authority and a provider device valid for 90 days from it. Most tests register "prov" at version
 * 1000 first, so any later registration of it that should succeed needs a higher version.
 */
#include "relay_server/enrollment.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "relay_server/enrollment_testing.h"
#include "relay_server/store.h"

namespace zarn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// One day as a chrono duration, so 90 * kDay is 2160h and adds directly to WallTime.
constexpr auto kDay = 24h;

class EnrollmentTest : public ::testing::Test {
 protected:
  // Each test gets a fresh store under its own temporary directory; orThrow turns a failed open
  // into a test failure instead of a null store.
  void SetUp() override { store_ = orThrow(Store::open(dir_.sub("data"))); }

  // Passes limits_ on every call, so a test that changes limits_.maxDevices before calling sees
  // the new limit.
  EnrollmentAnswer registerProvider(const std::string& body, WallTime at) {
    return handleEnrollment(*store_, EnrollmentCall::kProviderRegistration, body, at, limits_);
  }
  // The overloads without a time use now_, the same instant the certificates and authority were
  // made at.
  EnrollmentAnswer registerProvider(const std::string& body) { return registerProvider(body, now_); }
  EnrollmentAnswer enrollOrLookup(const std::string& body, WallTime at) {
    return handleEnrollment(*store_, EnrollmentCall::kLookupOrCallerEnrollment, body, at, limits_);
  }
  EnrollmentAnswer enrollOrLookup(const std::string& body) { return enrollOrLookup(body, now_); }

  // A registration expiring with the authority, carrying one ssh pairing entry with authority_'s
  // CA; callers enrolled with callerCert chain to that CA.
  ProviderBodySpec withAuthority(std::int64_t version) {
    ProviderBodySpec s;
    s.version = version;
    s.expiresAt = expiresAt_;
    s.pairing = {{"ssh", authority_.caPem, ""}};
    return s;
  }
  // A service certificate for the caller from authority_, valid from now_ to expiresAt_, which is
  // what the ssh pairing entry accepts.
  std::string callerCert(const TestDevice& caller) {
    return issueServiceCertificate(caller, authority_, now_, expiresAt_);
  }

  // Every refusal shares the outcome "refused"; a malformed body has an empty code and body "{}",
  // otherwise the body is {"code":"<code>"}, e.g. {"code":"TUNNEL_DEVICE_EXISTS"}.
  static void expectRefusal(const EnrollmentAnswer& a, unsigned status, const std::string& code) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.code, code);
    EXPECT_EQ(a.outcome, "refused");
    EXPECT_EQ(a.body, code.empty() ? "{}" : "{\"code\":\"" + code + "\"}");
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  EnrollmentLimits limits_;
  // Member order matters: now_ is initialised before expiresAt_, authority_ and provider_, which
  // are all built from it.
  WallTime now_ = WallTime(WallClock::now());
  WallTime expiresAt_ = now_ + 90 * kDay;
  TestAuthority authority_ = makeAuthority(now_, expiresAt_);
  TestDevice provider_ = makeDevice("prov", now_);
};

// The first registration answers 201 and later ones from the same device 200, so status alone
// tells a new device from a known one.
TEST_F(EnrollmentTest, ProviderRegistersAndIsLookedUp) {
  EnrollmentAnswer first = registerProvider(providerBody(provider_, withAuthority(1000)));
  EXPECT_EQ(first.status, 201u) << first.body;
  EXPECT_EQ(first.outcome, "registered");
  EXPECT_EQ(first.deviceId, "prov");
  EXPECT_EQ(first.body, "{\"id\":\"prov\",\"expiresAt\":\"" + formatRfc3339(expiresAt_) + "\"}");
  EXPECT_EQ(registerProvider(providerBody(provider_, withAuthority(1001))).status, 200u);

  EnrollmentAnswer lookup = enrollOrLookup(lookupBody("prov", "ssh"));
  ASSERT_EQ(lookup.status, 200u) << lookup.body;
  EXPECT_EQ(lookup.outcome, "lookup");
  json::Value answer = json::parse(lookup.body).value();
  // The lookup answer has exactly three fields: the provider's identity certificate, the pairing
  // CA and the registration expiry.
  EXPECT_EQ(answer["certificate"], provider_.certificatePem);
  EXPECT_EQ(answer["caCertificate"], authority_.caPem);
  EXPECT_EQ(answer["expiresAt"], formatRfc3339(expiresAt_));
  EXPECT_EQ(answer.size(), 3u);

  // Registration grants accepting only the shared, paired service and only until the registration
  // expires; expiresAt_ + 1s is already past it.
  EXPECT_TRUE(store_->mayAccept("prov", "ssh", now_).value());
  EXPECT_FALSE(store_->mayAccept("prov", "web", now_).value());
  EXPECT_FALSE(store_->mayAccept("prov", "ssh", expiresAt_ + 1s).value());
  std::optional<DeviceAuth> auth = store_->authenticate(provider_.tokenSha256).value();
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->deviceId, "prov");
  EXPECT_FALSE(auth->revoked);
}

TEST_F(EnrollmentTest, LookupAnswersOnlyForALiveProviderWithAnAuthority) {
  ProviderBodySpec spec = withAuthority(1000);
  spec.services = {"ssh", "web"};
  ASSERT_EQ(registerProvider(providerBody(provider_, spec)).status, 201u);
  struct Case {
    const char* name;
    std::string body;
    WallTime at;
  };
  // "web" is shared but has no pairing entry; all four failures answer the same 404 code.
  const Case cases[] = {
      {"unknown provider", lookupBody("nobody", "ssh"), now_},
      {"service not shared", lookupBody("prov", "rdp"), now_},
      {"service without authority", lookupBody("prov", "web"), now_},
      {"registration expired", lookupBody("prov", "ssh"), expiresAt_ + 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(enrollOrLookup(c.body, c.at), 404, "TUNNEL_INVITATION_UNAVAILABLE");
  }
  // Strict reading: an extra key or a missing service is a malformed body (400, "{}"), not an
  // unavailable invitation.
  expectRefusal(enrollOrLookup("{\"provider\":\"prov\",\"service\":\"ssh\",\"x\":1}"), 400, "");
  expectRefusal(enrollOrLookup("{\"provider\":\"prov\"}"), 400, "");
}

TEST_F(EnrollmentTest, ProviderRegistrationRefusals) {
  ASSERT_EQ(registerProvider(providerBody(provider_, withAuthority(1000))).status, 201u);
  TestDevice other = makeDevice("other", now_);
  ProviderBodySpec plain;
  plain.expiresAt = expiresAt_;
  // "other" registers with no pairing entries and the spec's default version; its certificate and
  // token are reused below to build conflicts.
  ASSERT_EQ(registerProvider(providerBody(other, plain)).status, 201u);

  // Same ID and copied token digest, but a fresh key: only the key differs, so the answer is
  // DEVICE_EXISTS rather than CREDENTIAL_CONFLICT.
  TestDevice sameIdNewKey = makeDevice("prov", now_);
  sameIdNewKey.tokenSha256 = provider_.tokenSha256;
  // "other"'s certificate and key presented under the ID "prov".
  TestDevice wearingOthersCert = other;
  wearingOthersCert.id = "prov";
  // Valid for one hour, so at now_ + 2h the pairing authority has expired.
  TestAuthority shortAuthority = makeAuthority(now_, now_ + 1h);

  struct Case {
    const char* name;
    std::function<std::string()> body;
    WallTime at;
    unsigned status;
    std::string code;
  };
  const std::string proof = "TUNNEL_PROVIDER_PROOF_INVALID";
  // Bodies are built lazily when each case runs; cases meant to fail on another check use versions
  // 2000 or 3000, above the stored 1000, so the version check does not refuse them first.
  const Case cases[] = {
      {"signed with another key",
       [&] {
         ProviderBodySpec s = withAuthority(2000);
         s.signer = &other.identity.key;
         return providerBody(provider_, s);
       },
       now_, 403, proof},
      {"services altered after signing",
       [&] {
         ProviderBodySpec s = plain;
         s.version = 2000;
         std::string body = providerBody(provider_, s);
         // The 18-character field is swapped for one of the same length, so the body stays well
         // formed and only signed content changes.
         body.replace(body.find("\"services\":[\"ssh\"]"), 18, "\"services\":[\"web\"]");
         return body;
       },
       now_, 403, proof},
      {"replayed version", [&] { return providerBody(provider_, withAuthority(1000)); }, now_, 403, proof},
      {"older version", [&] { return providerBody(provider_, withAuthority(999)); }, now_, 403, proof},
      {"identity certificate expired",
       [&] {
         // The registration itself asks for 500 days, so at day 400 only the identity
         // certificate's validity can fail, as the case name says.
         ProviderBodySpec s = plain;
         s.version = 2000;
         s.expiresAt = now_ + 500 * kDay;
         return providerBody(provider_, s);
       },
       now_ + 400 * kDay, 403, proof},
      {"certificate of another device", [&] { return providerBody(wearingOthersCert, withAuthority(2000)); },
       now_, 403, proof},
      {"pairing entry with another certificate",
       [&] {
         ProviderBodySpec s = withAuthority(2000);
         s.pairing[0].certificatePem = other.certificatePem;
         return providerBody(provider_, s);
       },
       now_, 403, proof},
      {"pairing authority expired",
       [&] {
         ProviderBodySpec s = withAuthority(2000);
         s.pairing[0].caPem = shortAuthority.caPem;
         return providerBody(provider_, s);
       },
       now_ + 2h, 403, proof},
      {"pairing authority is the device certificate, not a CA of its own",
       [&] {
         // A device certificate given where a CA is expected is refused as a bad proof, not as
         // malformed.
         ProviderBodySpec s = withAuthority(2000);
         s.pairing[0].caPem = other.certificatePem;
         return providerBody(provider_, s);
       },
       now_, 403, proof},
      {"registration already expired",
       [&] {
         // A registration whose expiry is already past at the time of the call is refused as a bad
         // proof.
         ProviderBodySpec s = plain;
         s.version = 2000;
         s.expiresAt = now_ - 1s;
         return providerBody(provider_, s);
       },
       now_, 403, proof},
      {"known ID with another key", [&] { return providerBody(sameIdNewKey, withAuthority(3000)); }, now_,
       409, "TUNNEL_DEVICE_EXISTS"},
      {"token digest of another device",
       [&] {
         // Reusing another device's token digest must not let this device take over its
         // credential.
         ProviderBodySpec s = withAuthority(2000);
         s.tokenSha256 = other.tokenSha256;
         return providerBody(provider_, s);
       },
       now_, 409, "TUNNEL_CREDENTIAL_CONFLICT"},
      {"not JSON", [] { return std::string("{\"certificate\":"); }, now_, 400, ""},
      {"unknown key",
       [&] {
         // Inserted before the closing brace, so the body is still valid JSON and only the unknown
         // key makes it malformed.
         std::string body = providerBody(provider_, withAuthority(2000));
         return body.insert(body.size() - 1, ",\"extra\":1");
       },
       now_, 400, ""},
      {"version missing",
       [&] {
         json::Value v = json::parse(providerBody(provider_, withAuthority(2000))).value();
         v.erase("version");
         return json::writeCompact(v);
       },
       now_, 400, ""},
      {"token digest in upper case",
       [&] {
         // An upper-case hex digest is malformed (400), not a bad proof, so the digest must arrive
         // in lower case.
         ProviderBodySpec s = withAuthority(2000);
         std::string upper = provider_.tokenSha256;
         for (char& c : upper) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         s.tokenSha256 = upper;
         return providerBody(provider_, s);
       },
       now_, 400, ""},
      {"pairing for a service not offered",
       [&] {
         // Pairing names ssh while services offers only web: an inconsistent body, answered 400.
         ProviderBodySpec s = withAuthority(2000);
         s.services = {"web"};
         return providerBody(provider_, s);
       },
       now_, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(registerProvider(c.body(), c.at), c.status, c.code);
  }

  // Nothing refused was written: the token, key and last version are the first registration's.
  EXPECT_EQ(store_->authenticate(provider_.tokenSha256).value()->deviceId, "prov");
  // The refused cases at versions 2000 and 3000 left no trace: version 1001 is still accepted, so
  // the stored last version is still 1000.
  EXPECT_EQ(store_->authenticate(other.tokenSha256).value()->deviceId, "other");
  EXPECT_EQ(registerProvider(providerBody(provider_, withAuthority(1001))).status, 200u);
}

TEST_F(EnrollmentTest, InvitedCallerEnrollsAndMayDial) {
  ASSERT_EQ(registerProvider(providerBody(provider_, withAuthority(1000))).status, 201u);
  TestDevice caller = makeDevice("laptop", now_);
  std::string cert = callerCert(caller);

  EnrollmentAnswer first = enrollOrLookup(callerBody(caller, "prov", "ssh", cert));
  EXPECT_EQ(first.status, 201u) << first.body;
  // A caller enrollment answers only its ID, with no expiry, unlike a provider registration.
  EXPECT_EQ(first.body, "{\"id\":\"laptop\"}");
  EXPECT_EQ(first.outcome, "enrolled");
  EXPECT_EQ(first.deviceId, "laptop");
  // Re-enrolling with the saved certificate, as recovery does.
  EXPECT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", cert)).status, 200u);

  EXPECT_EQ(store_->authenticate(caller.tokenSha256).value()->deviceId, "laptop");
  // The dial grant covers exactly caller, provider and service, one direction only, and ends when
  // the provider's registration expires.
  EXPECT_TRUE(store_->mayDial("laptop", "prov", "ssh", now_).value());
  EXPECT_FALSE(store_->mayDial("laptop", "prov", "web", now_).value());
  EXPECT_FALSE(store_->mayDial("laptop", "other", "ssh", now_).value());
  EXPECT_FALSE(store_->mayDial("prov", "laptop", "ssh", now_).value());
  EXPECT_FALSE(store_->mayDial("laptop", "prov", "ssh", expiresAt_ + 1s).value());
  // A caller is not a provider.
  EXPECT_FALSE(store_->mayAccept("laptop", "ssh", now_).value());

  // The provider re-creates its authority: enrollments under the old one no longer dial.
  TestAuthority fresh = makeAuthority(now_, expiresAt_);
  // Replacing the ssh pairing CA at version 1001 withdraws every enrollment issued under the old
  // CA.
  ProviderBodySpec s = withAuthority(1001);
  s.pairing[0].caPem = fresh.caPem;
  ASSERT_EQ(registerProvider(providerBody(provider_, s)).status, 200u);
  EXPECT_FALSE(store_->mayDial("laptop", "prov", "ssh", now_).value());
  expectRefusal(enrollOrLookup(callerBody(caller, "prov", "ssh", cert)), 403,
                "TUNNEL_ENROLLMENT_PROOF_INVALID");
  std::string freshCert = issueServiceCertificate(caller, fresh, now_, expiresAt_);
  // The known caller re-enrolls with a certificate from the new CA and answers 200, not 201.
  EXPECT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", freshCert)).status, 200u);
  EXPECT_TRUE(store_->mayDial("laptop", "prov", "ssh", now_).value());

  // Registration replaces the services: a dropped service is neither accepted nor dialled.
  ProviderBodySpec web;
  // A registration without pairing replaces the service list; ssh is dropped for both accepting
  // and dialling.
  web.version = 1002;
  web.expiresAt = expiresAt_;
  web.services = {"web"};
  ASSERT_EQ(registerProvider(providerBody(provider_, web)).status, 200u);
  EXPECT_FALSE(store_->mayAccept("prov", "ssh", now_).value());
  EXPECT_FALSE(store_->mayDial("laptop", "prov", "ssh", now_).value());
}

TEST_F(EnrollmentTest, CallerEnrollmentRefusals) {
  // ssh and web have pairing entries under authority_; rdp is shared without an authority.
  ProviderBodySpec spec = withAuthority(1000);
  spec.services = {"ssh", "web", "rdp"};
  spec.pairing.push_back({"web", authority_.caPem, ""});
  ASSERT_EQ(registerProvider(providerBody(provider_, spec)).status, 201u);
  TestDevice caller = makeDevice("laptop", now_);
  // "laptop" enrolls first so the 409 case below can reuse its ID with another key.
  ASSERT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", callerCert(caller))).status, 201u);

  TestDevice stranger = makeDevice("desk", now_);
  TestDevice laptopNewKey = makeDevice("laptop", now_);
  TestAuthority foreign = makeAuthority(now_, expiresAt_);

  struct Case {
    const char* name;
    std::function<std::string()> body;
    WallTime at;
    unsigned status;
    std::string code;
  };
  const std::string proof = "TUNNEL_ENROLLMENT_PROOF_INVALID";
  const std::string unavailable = "TUNNEL_INVITATION_UNAVAILABLE";
  const Case cases[] = {
      {"certificate from another authority",
       [&] {
         return callerBody(stranger, "prov", "ssh",
                           issueServiceCertificate(stranger, foreign, now_, expiresAt_));
       },
       now_, 403, proof},
      {"proof signed with another key",
       [&] { return callerBody(stranger, "prov", "ssh", callerCert(stranger), &caller.identity.key); }, now_,
       403, proof},
      {"proof for another service",
       [&] {
         std::string body = callerBody(stranger, "prov", "ssh", callerCert(stranger));
         // rfind changes only the last occurrence of the 15-character field; web is paired with
         // the same authority, so the refusal comes from the proof, not from availability.
         body.replace(body.rfind("\"service\":\"ssh\""), 15, "\"service\":\"web\"");
         return body;
       },
       now_, 403, proof},
      {"service certificate expired",
       [&] {
         // A one-hour certificate checked two hours later.
         return callerBody(stranger, "prov", "ssh",
                           issueServiceCertificate(stranger, authority_, now_, now_ + 1h));
       },
       now_ + 2h, 403, proof},
      {"service certificate names another device",
       [&] {
         return callerBody(stranger, "prov", "ssh",
                           issueServiceCertificate(stranger, authority_, now_, expiresAt_, false, "laptop"));
       },
       now_, 403, proof},
      {"service certificate is a CA",
       [&] {
         return callerBody(stranger, "prov", "ssh",
                           issueServiceCertificate(stranger, authority_, now_, expiresAt_, true));
       },
       now_, 403, proof},
      {"identity certificate instead of a service certificate",
       [&] { return callerBody(stranger, "prov", "ssh", stranger.certificatePem); }, now_, 403, proof},
      {"unknown provider", [&] { return callerBody(stranger, "nobody", "ssh", callerCert(stranger)); }, now_,
       404, unavailable},
      {"service without authority", [&] { return callerBody(stranger, "prov", "rdp", callerCert(stranger)); },
       now_, 404, unavailable},
      {"provider registration expired",
       [&] { return callerBody(stranger, "prov", "ssh", callerCert(stranger)); }, expiresAt_ + 1s, 404,
       unavailable},
      {"known caller ID with another key",
       [&] { return callerBody(laptopNewKey, "prov", "ssh", callerCert(laptopNewKey)); }, now_, 409,
       "TUNNEL_DEVICE_EXISTS"},
      {"token digest of the provider",
       [&] {
         return callerBody(stranger, "prov", "ssh", callerCert(stranger), nullptr, provider_.tokenSha256);
       },
       now_, 409, "TUNNEL_CREDENTIAL_CONFLICT"},
      {"unknown key in the registration",
       [&] {
         std::string body = callerBody(stranger, "prov", "ssh", callerCert(stranger));
         return body.replace(body.find("\"tokenSha256\""), 0, "\"extra\":\"x\",");
       },
       now_, 400, ""},
      {"signature not base64",
       [&] {
         json::Value v = json::parse(callerBody(stranger, "prov", "ssh", callerCert(stranger))).value();
         // A signature that is not base64 counts as a failed proof (403), not a malformed body.
         v["registration"]["signature"] = "not base64!";
         return json::writeCompact(v);
       },
       now_, 403, proof},
      {"registration not an object",
       [] { return std::string("{\"provider\":\"prov\",\"registration\":[],\"service\":\"ssh\"}"); }, now_,
       400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(enrollOrLookup(c.body(), c.at), c.status, c.code);
  }
  // The refused stranger was never recorded; the enrolled caller kept its binding.
  EXPECT_FALSE(store_->authenticate(stranger.tokenSha256).value().has_value());
  EXPECT_FALSE(store_->mayDial("desk", "prov", "ssh", now_).value());
  EXPECT_EQ(store_->authenticate(provider_.tokenSha256).value()->deviceId, "prov");
  EXPECT_TRUE(store_->mayDial("laptop", "prov", "ssh", now_).value());
}

// Revocation keeps the device's record and flags it; the device is then refused on both calls, and
// a revoked provider simply vanishes from lookup.
TEST_F(EnrollmentTest, RevokedDevicesAreRefusedEverywhere) {
  ASSERT_EQ(registerProvider(providerBody(provider_, withAuthority(1000))).status, 201u);
  TestDevice caller = makeDevice("laptop", now_);
  std::string cert = callerCert(caller);
  ASSERT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", cert)).status, 201u);

  // revoke answers true for a known device and false for an unknown one.
  ASSERT_TRUE(store_->revoke("laptop", now_).value());
  expectRefusal(enrollOrLookup(callerBody(caller, "prov", "ssh", cert)), 403, "TUNNEL_DEVICE_REVOKED");
  EXPECT_TRUE(store_->authenticate(caller.tokenSha256).value()->revoked);
  EXPECT_FALSE(store_->mayDial("laptop", "prov", "ssh", now_).value());

  ASSERT_TRUE(store_->revoke("prov", now_).value());
  expectRefusal(registerProvider(providerBody(provider_, withAuthority(1001))), 403, "TUNNEL_DEVICE_REVOKED");
  expectRefusal(enrollOrLookup(lookupBody("prov", "ssh")), 404, "TUNNEL_INVITATION_UNAVAILABLE");
  EXPECT_FALSE(store_->mayAccept("prov", "ssh", now_).value());
  EXPECT_FALSE(store_->revoke("nobody", now_).value());
}

TEST_F(EnrollmentTest, DeviceCapacityRefusesOnlyNewDevices) {
  // Two devices fill the relay: "prov" and "laptop" below.
  limits_.maxDevices = 2;
  ASSERT_EQ(registerProvider(providerBody(provider_, withAuthority(1000))).status, 201u);
  TestDevice caller = makeDevice("laptop", now_);
  ASSERT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", callerCert(caller))).status, 201u);

  TestDevice third = makeDevice("third", now_);
  // Capacity is checked on both calls and only for devices not yet known.
  expectRefusal(enrollOrLookup(callerBody(third, "prov", "ssh", callerCert(third))), 503,
                "TUNNEL_DEVICE_CAPACITY");
  ProviderBodySpec plain;
  plain.expiresAt = expiresAt_;
  expectRefusal(registerProvider(providerBody(third, plain)), 503, "TUNNEL_DEVICE_CAPACITY");
  // Known devices keep coming back.
  EXPECT_EQ(registerProvider(providerBody(provider_, withAuthority(1001))).status, 200u);
  EXPECT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", callerCert(caller))).status, 200u);
  // Known devices returning did not count twice: the store still holds two devices.
  EXPECT_EQ(store_->deviceCount().value(), 2u);
}

TEST_F(EnrollmentTest, RegistrationsSurviveARestart) {
  ASSERT_EQ(registerProvider(providerBody(provider_, withAuthority(1000))).status, 201u);
  TestDevice caller = makeDevice("laptop", now_);
  ASSERT_EQ(enrollOrLookup(callerBody(caller, "prov", "ssh", callerCert(caller))).status, 201u);

  // The old store is destroyed before a new one opens the same directory, so only what was
  // persisted is read back.
  store_.reset();
  store_ = orThrow(Store::open(dir_.sub("data")));
  EXPECT_EQ(store_->authenticate(provider_.tokenSha256).value()->deviceId, "prov");
  EXPECT_EQ(store_->authenticate(caller.tokenSha256).value()->deviceId, "laptop");
  EXPECT_TRUE(store_->mayAccept("prov", "ssh", now_).value());
  EXPECT_TRUE(store_->mayDial("laptop", "prov", "ssh", now_).value());
  EXPECT_EQ(enrollOrLookup(lookupBody("prov", "ssh")).status, 200u);
  // The last accepted version survived too: a replay is still refused.
  expectRefusal(registerProvider(providerBody(provider_, withAuthority(1000))), 403,
                "TUNNEL_PROVIDER_PROOF_INVALID");
}

}  // namespace
}  // namespace zarn::relay_server
