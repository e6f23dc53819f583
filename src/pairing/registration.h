// The registration document, registration.json: how a device describes itself
// to the relay (its ID, token digest, services, trusted peers and pairing
// authorities), with no private key and not the token itself. Plain values and
// functions that read the profile's files; not synchronised with other writers
// of the same profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "profile/config.h"

namespace zarn::pairing {

struct RegistrationAllow {
  std::string device;
  std::string service;
};

struct RegistrationPairing {
  std::string service;
  std::string caCertificate;
  std::string certificate;  // the exact content of the device's certificate file
};

// The document read back as the record sent to the relay.
struct Registration {
  std::string id;
  std::string tokenSha256;
  std::string expiresAt;
  std::vector<std::string> services;
  std::vector<RegistrationAllow> allow;
  std::optional<std::vector<RegistrationPairing>> pairing;  // absent when no service has an authority
};

// The file form: keys allow, expiresAt, id, pairing (only when present),
// services, tokenSha256; entries' keys in ascending order.
json::Value toDocumentJson(const Registration& registration);
// The record form sent to the relay: id, tokenSha256, expiresAt, services,
// allow, pairing (null when absent); pairing entries as service, caCertificate, certificate.
json::Value toRecordJson(const Registration& registration);
// Strict decoding of the file form.
Status fromJson(const json::Value& value, Registration& registration);

// The document for `config`: services sorted, one pairing entry per service
// with an authority (reading the certificate file), one allow entry per peer
// and service of that peer.
Result<Registration> buildRegistration(const profile::Config& config);

// Writes the document for `config` to `outputPath` with private-file rules.
Status exportRegistration(const profile::Config& config, const std::string& outputPath);

// Lower-case hex SHA-256 of the token's text.
std::string tokenSha256(std::string_view token);

}  // namespace zarn::pairing
