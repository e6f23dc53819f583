/*
 * Implements the operator commands that import a device's exported registration into the relay
 * store, revoke a device and print the stored state as JSON. An import reads at most 1 MiB and
 * decodes the document into plain structs. It checks every field as a device's own registration
 * would be checked, and only then opens the store, mapping each write outcome to an error or a
 * one-line summary. Revoke and list open only an existing database, and now supplies the clock for
 * expiry checks and store updates.
 */
#include "relay_server/operator_commands.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "profile/config.h"
#include "profile/pairing_authority.h"
#include "relay_server/store.h"

namespace zarn::relay_server {
namespace {

// 1 << 20 is 1,048,576 bytes, the 1 MiB named in readLimited's error.
constexpr std::size_t kMaxRegistrationBytes = 1 << 20;
// Enough of a token digest to tell devices apart in a listing.
constexpr std::size_t kTokenPrefixLength = 8;

struct PairingEntry {
  std::string caCertificate;
  std::string certificate;
  std::string service;
};

struct AllowEntry {
  std::string device;
  std::string service;
};

// `registration.json` as a device exports it.
struct RegistrationDocument {
  std::vector<AllowEntry> allow;
  std::string expiresAt;
  std::string id;
  std::vector<PairingEntry> pairing;
  std::vector<std::string> services;
  std::string tokenSha256;
};

// Every field and list item goes through an ObjectReader, and the status comes from finish();
// nested allow and pairing entries report through their own reader's finish().
Status decodeDocument(const json::Value& v, RegistrationDocument& doc) {
  json::ObjectReader r(v);
  r.recordList("allow", doc.allow, [](const json::Value& item, AllowEntry& e) -> Status {
    json::ObjectReader er(item);
    er.field("device", e.device);
    er.field("service", e.service);
    return er.finish();
  });
  r.field("expiresAt", doc.expiresAt);
  r.field("id", doc.id);
  r.recordList("pairing", doc.pairing, [](const json::Value& item, PairingEntry& e) -> Status {
    json::ObjectReader er(item);
    er.field("caCertificate", e.caCertificate);
    er.field("certificate", e.certificate);
    er.field("service", e.service);
    return er.finish();
  });
  r.field("services", doc.services);
  r.field("tokenSha256", doc.tokenSha256);
  return r.finish();
}

// Reads one byte past the limit to detect oversize: a 1,048,576-byte file is accepted whole, while
// a larger one yields 1,048,577 bytes and is refused.
Result<std::string> readLimited(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error("cannot read " + path);
  }
  std::string text;
  text.resize(kMaxRegistrationBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read at end of file sets eofbit and failbit, not badbit, so only badbit counts as a
  // read error here.
  if (in.bad()) {
    return Error("cannot read " + path);
  }
  // gcount is the number of bytes actually read, which shrinks the buffer to the file's real size.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRegistrationBytes) {
    return Error("registration file " + path + " is larger than 1 MiB");
  }
  return text;
}

// Exactly 64 lowercase hex digits, the length of a hex SHA-256; uppercase digits are refused.
bool isTokenDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Turns the document into what the store records, checking every field the
// way the relay checks a device's own registration.
Result<ImportedRegistration> checkDocument(const RegistrationDocument& doc, WallTime now) {
  if (!profile::isDeviceName(doc.id)) {
    return Error("invalid device ID in registration");
  }
  if (!isTokenDigest(doc.tokenSha256)) {
    return Error("invalid tokenSha256 in registration of " + doc.id);
  }
  std::optional<WallTime> expiresAt = parseRfc3339(doc.expiresAt);
  if (!expiresAt) {
    return Error("invalid expiresAt in registration of " + doc.id);
  }
  // An expiry equal to now already counts as expired.
  if (*expiresAt <= now) {
    return Error("registration of " + doc.id + " expired at " + doc.expiresAt);
  }
  ImportedRegistration reg;
  reg.deviceId = doc.id;
  reg.tokenSha256 = doc.tokenSha256;
  reg.expiresAt = *expiresAt;

  std::set<std::string, std::less<>> services;
  for (const std::string& s : doc.services) {
    // insert reports false on a repeat, so an invalid name and a duplicate service produce the
    // same error.
    if (!profile::isDeviceName(s) || !services.insert(s).second) {
      return Error("invalid or repeated service \"" + s + "\" in registration of " + doc.id);
    }
    // CA fields start empty and are filled only for services that have a pairing entry.
    reg.services.push_back(ProviderService{s, "", ""});
  }
  std::set<std::string, std::less<>> paired;
  for (const PairingEntry& e : doc.pairing) {
    // A pairing entry must name a listed service, and each service may have at most one entry.
    if (!services.contains(e.service) || !paired.insert(e.service).second) {
      return Error("pairing entry for unknown or repeated service \"" + e.service + "\" in registration of " +
                   doc.id);
    }
    // Every entry carries the device's certificate: its key is the identity
    // the relay binds the ID to, as a registration of the device itself would.
    if (reg.identityCertificate.empty()) {
      Result<crypto::Certificate> cert = profile::peerCert(doc.id, e.certificate);
      if (!cert.ok()) {
        return Error::wrap("certificate in registration of " + doc.id + ": ", cert.error());
      }
      reg.identityCertificate = e.certificate;
      reg.identityKeySha256 = cert->publicKeySha256();
    } else if (e.certificate != reg.identityCertificate) {
      // Later entries are compared as exact text, not parsed again, so a differently encoded copy
      // of the same certificate is refused.
      return Error("pairing entries of " + doc.id + " carry different certificates");
    }
    // parseCA is given now, so the authority is judged against the import time.
    Result<crypto::Certificate> ca = profile::parseCA(e.caCertificate, now);
    if (!ca.ok()) {
      return Error::wrap("pairing authority of " + doc.id + "/" + e.service + ": ", ca.error());
    }
    if (ca->publicKey().type() != crypto::KeyType::kEd25519) {
      return Error("pairing authority of " + doc.id + "/" + e.service + " is not an Ed25519 authority");
    }
    // find_if always finds the service here, because every name in the services set was also
    // pushed onto reg.services.
    auto service = std::find_if(reg.services.begin(), reg.services.end(),
                                [&](const ProviderService& p) { return p.service == e.service; });
    service->caCertificate = e.caCertificate;
    service->caKeySha256 = ca->publicKeySha256();
  }
  for (const AllowEntry& a : doc.allow) {
    if (!profile::isDeviceName(a.device) || !profile::isDeviceName(a.service)) {
      return Error("invalid allow entry in registration of " + doc.id);
    }
    // Allow entries are checked only as names: they are not matched against this device's
    // services, and repeats are not removed here.
    reg.allow.emplace_back(a.device, a.service);
  }
  return reg;
}

// Revoking and listing never create a data directory: a mistyped path is an error.
Result<std::unique_ptr<Store>> openExisting(const std::string& dataDir) {
  std::error_code ec;
  // An error while checking existence leaves exists false, so it is reported the same as missing
  // data.
  if (!std::filesystem::exists(Store::databasePath(dataDir), ec)) {
    return Error("no relay data in " + dataDir);
  }
  return Store::open(dataDir);
}

}  // namespace

Status importRegistration(const std::string& dataDir, const std::string& file, std::ostream& out,
                          WallTime now) {
  ZARN_ASSIGN(std::string text, readLimited(file));
  Result<json::Value> value = json::parse(text);
  if (!value.ok()) {
    return Error("invalid registration file " + file);
  }
  RegistrationDocument doc;
  Status decoded = decodeDocument(*value, doc);
  if (!decoded.ok()) {
    return Error::wrap("invalid registration file " + file + ": ", decoded.error());
  }
  // The store is opened only after the whole document passes every check; unlike revoke and list,
  // import uses Store::open directly rather than openExisting.
  ZARN_ASSIGN(ImportedRegistration reg, checkDocument(doc, now));
  ZARN_ASSIGN(std::unique_ptr<Store> store, Store::open(dataDir));
  ZARN_ASSIGN(WriteOutcome outcome, store->importRegistration(reg, now));
  // Only kCreated and kUpdated count as success; every other outcome, including any not named
  // here, becomes an error.
  switch (outcome) {
    case WriteOutcome::kCreated:
    case WriteOutcome::kUpdated:
      break;
    case WriteOutcome::kRevoked:
      return Error("device " + reg.deviceId + " is revoked");
    case WriteOutcome::kIdentityMismatch:
      return Error("device " + reg.deviceId + " is registered with another identity key");
    case WriteOutcome::kTokenConflict:
      return Error("the token digest of " + reg.deviceId + " belongs to another device");
    default:
      return Error("device " + reg.deviceId + " was not imported");
  }
  // Counts services that received a CA certificate, which equals the number of pairing entries
  // since each service may have only one.
  std::size_t pairing = static_cast<std::size_t>(
      std::count_if(reg.services.begin(), reg.services.end(),
                    [](const ProviderService& s) { return !s.caCertificate.empty(); }));
  out << "imported=" << reg.deviceId << " services=" << reg.services.size() << " pairing=" << pairing
      << " allow=" << reg.allow.size() << "\n";
  return okStatus();
}

Status revokeDevice(const std::string& dataDir, const std::string& deviceId, std::ostream& out,
                    WallTime now) {
  ZARN_ASSIGN(std::unique_ptr<Store> store, openExisting(dataDir));
  // revoke reports whether the ID was known, and an unknown ID is turned into an error.
  ZARN_ASSIGN(bool known, store->revoke(deviceId, now));
  if (!known) {
    return Error("unknown device " + deviceId);
  }
  out << "revoked=" << deviceId << "\n";
  return okStatus();
}

Status listState(const std::string& dataDir, std::ostream& out) {
  ZARN_ASSIGN(std::unique_ptr<Store> store, openExisting(dataDir));
  ZARN_ASSIGN(std::vector<DeviceSummary> devices, store->listDevices());
  json::Value list = json::Value::array();
  for (const DeviceSummary& d : devices) {
    json::Value item = json::Value::object();
    item["id"] = d.id;
    // substr on a digest shorter than eight characters just returns what is there.
    item["tokenSha256Prefix"] = d.tokenSha256.substr(0, kTokenPrefixLength);
    // A device without an expiry gets no expiresAt key at all.
    if (d.expiresAt) {
      item["expiresAt"] = formatRfc3339(*d.expiresAt);
    }
    item["revoked"] = d.revoked;
    item["identityKnown"] = d.identityKnown;
    item["registrationVersion"] = d.lastVersion;
    item["services"] = d.services;
    item["pairingServices"] = d.pairingServices;
    json::Value enrollments = json::Value::array();
    for (const EnrollmentSummary& e : d.enrollments) {
      json::Value entry = json::Value::object();
      entry["provider"] = e.providerId;
      entry["service"] = e.service;
      entry["expiresAt"] = formatRfc3339(e.expiresAt);
      enrollments.push_back(std::move(entry));
    }
    item["enrollments"] = std::move(enrollments);
    item["allowEntries"] = d.allowCount;
    item["createdAt"] = formatRfc3339(d.createdAt);
    item["updatedAt"] = formatRfc3339(d.updatedAt);
    list.push_back(std::move(item));
  }
  json::Value state = json::Value::object();
  state["devices"] = std::move(list);
  // The whole document is serialized before anything reaches out, so a throw from writeIndented
  // leaves out untouched.
  try {
    out << json::writeIndented(state);
  } catch (const std::exception& e) {
    // Stored names were checked on the way in; a database edited by hand may hold anything.
    return Error(std::string("cannot print relay state: ") + e.what());
  }
  return okStatus();
}

}  // namespace zarn::relay_server
