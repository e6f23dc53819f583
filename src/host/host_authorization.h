// The provider's host authorization record, host-authorization.json: which
// local account may be reached over SSH through this device, at which loopback
// address its SSH service listens and which engine serves the logins.
//
// Reading side only. Stateless free functions; thread-safe. A record is used
// only after every check here passed: the file must carry the protective
// ownership and mode, decode strictly and satisfy the record's invariants.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::host {

inline constexpr std::string_view kHostAuthorizationFileName = "host-authorization.json";
// Kept on the provider when a connection code with a grant was issued.
inline constexpr std::string_view kSSHGrantFileName = "ssh-grant.json";
// Only this much of the file is ever read; a record that does not fit is invalid.
inline constexpr std::size_t kHostAuthorizationReadLimit = 8192;

inline constexpr std::string_view kHostAuthorizationInvalidText = "HOST_AUTHORIZATION_INVALID";
inline constexpr std::string_view kHostAuthorizationUnprotectedText = "HOST_AUTHORIZATION_UNPROTECTED";
inline constexpr std::string_view kHostSetupRequiredText = "HOST_SETUP_REQUIRED";

// Engine of a version 2 record.
inline constexpr std::string_view kEmbeddedEngine = "embedded";

// The record, as on disk (keys in this order). Plain value.
struct HostAuthorization {
  // 1: logins served by the system's OpenSSH server; 2: by the embedded server.
  int version = 0;
  std::string profile;    // canonicalProfile of the directory the record belongs to
  std::string user;       // the authorized local account
  std::string address;    // loopback host:port of the SSH service
  std::string engine;     // "embedded" in version 2, else empty
  std::string sid;        // the account's security identifier (version 2)
  std::string privilege;  // "standard" or "administrator" (version 2)
};

// The absolute form of `path` with symbolic links resolved and cleaned
// lexically; when links cannot be resolved (the path does not exist, for
// example), the cleaned absolute path. Names profile directories in records.
std::string canonicalProfile(std::string_view path);

// Reads and validates host-authorization.json in `profileDir`. A missing file
// gives the system's not-found error unchanged (no account is authorized
// yet); a file without the protective ownership and mode gives
// kHostAuthorizationUnprotectedText; an address the loopback check refuses
// gives that check's own error; every other fault kHostAuthorizationInvalidText.
Result<HostAuthorization> readHostAuthorization(const std::string& profileDir);

// Whether a provider profile still holds its account authorization:
// `readHostAuthorization`, except that a missing record next to an
// ssh-grant.json (a connection code issued under an earlier setup) gives
// kHostSetupRequiredText, which does not carry the not-found error.
Result<HostAuthorization> savedHostAccount(const std::string& profileDir);

}  // namespace zarn::host
