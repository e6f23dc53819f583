/*
 * Checks the operator commands against a temporary data directory, while a separately opened Store
 * plays the running relay, so each import or revoke is shown to reach a store that was already
 * open. The fixture writes each registration document to a file, calls importRegistration with one
 * fixed clock and can capture the printed summary; list() runs listState and fails the test on any
 * error. The tests cover a good import and its repetition, a table of refused documents,
 * revocation, and a listing that hides digests, certificates and grants.
 */
#include "relay_server/operator_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "relay_server/enrollment.h"
#include "relay_server/enrollment_testing.h"
#include "relay_server/store.h"

namespace zarn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// A device's registration.json, in the form it exports it.
json::Value registrationDocument(const TestDevice& d, WallTime expiresAt,
                                 const std::vector<std::string>& services,
                                 const std::vector<std::pair<std::string, std::string>>& pairing,
                                 const std::vector<std::pair<std::string, std::string>>& allow) {
  json::Value doc = json::Value::object();
  json::Value allowList = json::Value::array();
  for (const auto& [device, service] : allow) {
    json::Value entry = json::Value::object();
    entry["device"] = device;
    entry["service"] = service;
    allowList.push_back(std::move(entry));
  }
  doc["allow"] = std::move(allowList);
  doc["expiresAt"] = formatRfc3339(expiresAt);
  doc["id"] = d.id;
  // The pairing field is left out entirely when there are no entries, so a document without
  // pairing has no such key at all.
  if (!pairing.empty()) {
    json::Value entries = json::Value::array();
    for (const auto& [service, caPem] : pairing) {
      json::Value entry = json::Value::object();
      entry["caCertificate"] = caPem;
      // Every pairing entry repeats the device's own certificate; only the authority and service
      // differ between entries.
      entry["certificate"] = d.certificatePem;
      entry["service"] = service;
      entries.push_back(std::move(entry));
    }
    doc["pairing"] = std::move(entries);
  }
  doc["services"] = services;
  doc["tokenSha256"] = d.tokenSha256;
  return doc;
}

class OperatorCommandsTest : public ::testing::Test {
 protected:
  // Files sit beside the data directory rather than inside it, so only the commands themselves
  // write into the data directory.
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_.sub(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  Status import(const json::Value& doc, std::string* printed = nullptr) {
    std::ostringstream out;
    // Every call rewrites the same registration.json, which lets the expected error messages below
    // name that one path.
    Status s = importRegistration(data_, writeFile("registration.json", json::writeIndented(doc)), out, now_);
    if (printed != nullptr) {
      *printed = out.str();
    }
    return s;
  }
  std::string list() {
    std::ostringstream out;
    Status s = listState(data_, out);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void
    // and this one returns the text.
    EXPECT_TRUE(s.ok()) << s.error().message();
    return out.str();
  }

  TempDir dir_;
  // Declared after dir_, so member initialisation order guarantees dir_ exists when this path is
  // built from it.
  std::string data_ = dir_.sub("data");
  // One instant shared by every import and check, so validity comparisons do not drift between
  // calls.
  WallTime now_ = WallTime(WallClock::now());
  // 24h * 90 is 2160 hours, a ninety-day validity used for registrations and the authority.
  WallTime expiresAt_ = now_ + 24h * 90;
  TestAuthority authority_ = makeAuthority(now_, expiresAt_);
  TestDevice provider_ = makeDevice("prov", now_);
  // The IDs "prov" and "laptop" appear verbatim in the expected summaries and error messages.
  TestDevice caller_ = makeDevice("laptop", now_);
};

TEST_F(OperatorCommandsTest, ImportedAllowListGrantsDialingOnARunningRelay) {
  // Opened before any import, so every later check reads through a store that did not reopen after
  // the writes.
  std::unique_ptr<Store> running = orThrow(Store::open(data_));
  std::string printed;
  Status s = import(
      registrationDocument(provider_, expiresAt_, {"ssh", "web"}, {{"ssh", authority_.caPem}}, {}), &printed);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // services=2 counts ssh and web, pairing=1 the single ssh authority, allow=0 the empty allow
  // list.
  EXPECT_EQ(printed, "imported=prov services=2 pairing=1 allow=0\n");
  ASSERT_TRUE(import(registrationDocument(caller_, expiresAt_, {}, {}, {{"prov", "ssh"}}), &printed).ok());
  EXPECT_EQ(printed, "imported=laptop services=0 pairing=0 allow=1\n");

  // The allow entry (prov, ssh) grants only that pair: web on the same device is refused on the
  // next line.
  EXPECT_TRUE(running->mayDial("laptop", "prov", "ssh", now_).value());
  EXPECT_FALSE(running->mayDial("laptop", "prov", "web", now_).value());
  // Accepting needs only that prov offers the service; web has no pairing authority and is still
  // accepted.
  EXPECT_TRUE(running->mayAccept("prov", "web", now_).value());
  EXPECT_EQ(running->authenticate(caller_.tokenSha256).value()->deviceId, "laptop");
  // The imported authority and certificate serve invitations like a registration's.
  EnrollmentAnswer lookup = handleEnrollment(*running, EnrollmentCall::kLookupOrCallerEnrollment,
                                             lookupBody("prov", "ssh"), now_, EnrollmentLimits{});
  // The lookup succeeds only because the imported ssh authority and certificate are on record for
  // prov.
  ASSERT_EQ(lookup.status, 200u) << lookup.body;
  EXPECT_EQ(json::parse(lookup.body).value()["certificate"], provider_.certificatePem);

  // Importing the same documents again changes nothing.
  std::string before = list();
  ASSERT_TRUE(import(registrationDocument(caller_, expiresAt_, {}, {}, {{"prov", "ssh"}})).ok());
  EXPECT_EQ(list(), before);

  // A newer document replaces the allow list.
  ASSERT_TRUE(import(registrationDocument(caller_, expiresAt_, {}, {}, {})).ok());
  EXPECT_FALSE(running->mayDial("laptop", "prov", "ssh", now_).value());
}

TEST_F(OperatorCommandsTest, ImportRefusesDocumentsItCannotTrust) {
  // prov is recorded first so the last two cases have an existing key and token digest to collide
  // with.
  ASSERT_TRUE(
      import(registrationDocument(provider_, expiresAt_, {"ssh"}, {{"ssh", authority_.caPem}}, {})).ok());
  // Same ID as the recorded provider but a newly made identity key.
  TestDevice provNewKey = makeDevice("prov", now_);
  // An authority whose validity ran from two hours to one hour before now_.
  TestAuthority expiring = makeAuthority(now_ - 2h, now_ - 1h);
  struct Case {
    const char* name;
    std::function<json::Value()> doc;
    std::string error;
  };
  const Case cases[] = {
      {"unknown key",
       [&] {
         json::Value d = registrationDocument(caller_, expiresAt_, {}, {}, {});
         d["extra"] = 1;
         return d;
       },
       "invalid registration file " + dir_.sub("registration.json") + ": json: unknown field \"extra\""},
      {"expired", [&] { return registrationDocument(caller_, now_ - 1s, {}, {}, {}); },
       "registration of laptop expired at " + formatRfc3339(now_ - 1s)},
      {"token digest not hex",
       [&] {
         json::Value d = registrationDocument(caller_, expiresAt_, {}, {}, {});
         d["tokenSha256"] = std::string(64, 'z');
         return d;
       },
       "invalid tokenSha256 in registration of laptop"},
      {"pairing authority expired",
       [&] {
         return registrationDocument(caller_, expiresAt_, {"ssh"}, {{"ssh", expiring.caPem}}, {});
       },
       "pairing authority of laptop/ssh: invalid or expired pairing authority"},
      {"pairing authority that is an identity certificate",
       [&] {
         return registrationDocument(caller_, expiresAt_, {"ssh"}, {{"ssh", provider_.certificatePem}}, {});
       },
       "pairing authority of laptop/ssh is not an Ed25519 authority"},
      {"pairing for a service not offered",
       [&] {
         return registrationDocument(caller_, expiresAt_, {}, {{"ssh", authority_.caPem}}, {});
       },
       "pairing entry for unknown or repeated service \"ssh\" in registration of laptop"},
      {"allow entry with a bad name",
       [&] {
         return registrationDocument(caller_, expiresAt_, {}, {}, {{"Prov", "ssh"}});
       },
       "invalid allow entry in registration of laptop"},
      {"known device with another key",
       [&] {
         return registrationDocument(provNewKey, expiresAt_, {"ssh"}, {{"ssh", authority_.caPem}}, {});
       },
       "device prov is registered with another identity key"},
      {"token digest of another device",
       [&] {
         json::Value d = registrationDocument(caller_, expiresAt_, {}, {}, {});
         d["tokenSha256"] = provider_.tokenSha256;
         return d;
       },
       "the token digest of laptop belongs to another device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites registration.json, so a refused document never lingers for the next
    // case.
    Status s = import(c.doc());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  std::unique_ptr<Store> store = orThrow(Store::open(data_));
  // None of the refused laptop documents left a token digest behind that could authenticate.
  EXPECT_FALSE(store->authenticate(caller_.tokenSha256).value().has_value());

  std::ostringstream out;
  // A path that was never written fails on reading, before any parsing.
  Status missing = importRegistration(data_, dir_.sub("absent.json"), out, now_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot read " + dir_.sub("absent.json"));
  Status notJson = importRegistration(data_, writeFile("bad.json", "{\"id\":"), out, now_);
  ASSERT_FALSE(notJson.ok());
  // Truncated JSON yields just the file message, with no field detail after it.
  EXPECT_EQ(notJson.error().message(), "invalid registration file " + dir_.sub("bad.json"));
}

TEST_F(OperatorCommandsTest, RevokeTakesEffectOnTheRunningRelay) {
  std::unique_ptr<Store> running = orThrow(Store::open(data_));
  ASSERT_TRUE(
      import(registrationDocument(provider_, expiresAt_, {"ssh"}, {{"ssh", authority_.caPem}}, {})).ok());
  ASSERT_TRUE(running->mayAccept("prov", "ssh", now_).value());

  std::ostringstream out;
  // revokeDevice opens the data directory itself, while the running store stays open.
  ASSERT_TRUE(revokeDevice(data_, "prov", out, now_).ok());
  EXPECT_EQ(out.str(), "revoked=prov\n");
  // The device is still found by its digest, now flagged revoked, and can no longer accept.
  EXPECT_TRUE(running->authenticate(provider_.tokenSha256).value()->revoked);
  EXPECT_FALSE(running->mayAccept("prov", "ssh", now_).value());
  // A revoked device stays known and cannot be imported back.
  Status reimport = import(registrationDocument(provider_, expiresAt_, {"ssh"}, {}, {}));
  ASSERT_FALSE(reimport.ok());
  EXPECT_EQ(reimport.error().message(), "device prov is revoked");

  Status unknown = revokeDevice(data_, "nobody", out, now_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown device nobody");
  // A mistyped data directory is an error, not a new empty relay.
  Status noData = revokeDevice(dir_.sub("typo"), "prov", out, now_);
  ASSERT_FALSE(noData.ok());
  EXPECT_EQ(noData.error().message(), "no relay data in " + dir_.sub("typo"));
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("typo")));
}

TEST_F(OperatorCommandsTest, ListShowsStateWithoutSecretsOrGrants) {
  ASSERT_TRUE(
      import(registrationDocument(provider_, expiresAt_, {"ssh", "web"}, {{"ssh", authority_.caPem}}, {}))
          .ok());
  std::unique_ptr<Store> running = orThrow(Store::open(data_));
  // A service certificate for the caller, issued by the provider's ssh authority, as enrollment
  // requires.
  std::string cert = issueServiceCertificate(caller_, authority_, now_, expiresAt_);
  // 201 means the caller enrollment was recorded, giving laptop the one enrollment checked below.
  ASSERT_EQ(handleEnrollment(*running, EnrollmentCall::kLookupOrCallerEnrollment,
                             callerBody(caller_, "prov", "ssh", cert), now_, EnrollmentLimits{})
                .status,
            201u);
  // Revoked directly through the store, to show that the listing reports the flag.
  ASSERT_TRUE(running->revoke("laptop", now_).value());

  std::string text = list();
  EXPECT_EQ(text.back(), '\n');
  json::Value state = json::parse(text).value();
  ASSERT_EQ(state["devices"].size(), 2u);
  // laptop comes first although prov was recorded first, so the listing is expected in ID order.
  const json::Value& laptop = state["devices"][0];
  const json::Value& prov = state["devices"][1];
  EXPECT_EQ(laptop["id"], "laptop");
  EXPECT_EQ(laptop["revoked"], true);
  // Only the first 8 hex characters of the digest are shown.
  EXPECT_EQ(laptop["tokenSha256Prefix"], caller_.tokenSha256.substr(0, 8));
  ASSERT_EQ(laptop["enrollments"].size(), 1u);
  EXPECT_EQ(laptop["enrollments"][0]["provider"], "prov");
  EXPECT_EQ(laptop["enrollments"][0]["service"], "ssh");
  EXPECT_EQ(prov["id"], "prov");
  EXPECT_EQ(prov["revoked"], false);
  EXPECT_EQ(prov["expiresAt"], formatRfc3339(expiresAt_));
  EXPECT_EQ(prov["services"], json::Value::array({"ssh", "web"}));
  EXPECT_EQ(prov["pairingServices"], json::Value::array({"ssh"}));

  // PEM texts would appear escaped; a run of their base64 body shows up either way.
  auto body = [](const std::string& pem) { return pem.substr(pem.find('\n') + 1, 40); };
  for (const std::string& secret :
       {caller_.tokenSha256, provider_.tokenSha256, body(provider_.certificatePem),
        body(caller_.certificatePem), body(authority_.caPem), body(cert)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zarn::relay_server
