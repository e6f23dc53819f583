// The connection key: what a provider hands to a caller as one line of text
// ("zarn1." and the unpadded URL-safe base64 of the record's compact JSON).
// Plain values and pure functions, apart from `readConnectionKey`, which reads
// a file or the given streams; thread-safe on distinct streams.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zarn::pairing {

struct ConnectionKey {
  std::string relay;        // "r": the provider's relay base URL
  std::string provider;     // "p": the provider's device ID
  std::string service;      // "s"
  std::string fingerprint;  // "f": SHA-256 of the provider certificate's DER, lower-case hex
  std::string seed;         // "k": pairing authority seed, unpadded URL-safe base64 of 32 bytes
  std::string grant;        // "a": SSH authorization code, only for "ssh"; omitted when empty
};

inline constexpr std::string_view kConnectionKeyPrefix = "zarn1.";
// Longest accepted key text; readers take one byte more so a longer input
// fails the length rule instead of being cut into a valid-looking key.
inline constexpr std::size_t kMaxConnectionKeyBytes = 4096;
inline constexpr std::size_t kConnectionKeyReadLimit = kMaxConnectionKeyBytes + 1;

// Keys r, p, s, f, k, a in that order; `a` only when set.
json::Value toJson(const ConnectionKey& key);
// The text form, without a line break.
std::string connectionKeyText(const ConnectionKey& key);

// Checks and decodes a key text (white space around it is ignored).
// Errors: "invalid connection key", "invalid SSH authorization code", or the
// relay URL's own error.
Result<ConnectionKey> parseConnectionKey(std::string_view text);

// Reads a key from the file `path` (open errors unchanged), or, when `path` is
// empty, prompts "Paste connection key:" on `err` and reads one line of `in`.
Result<ConnectionKey> readConnectionKey(const std::string& path, std::istream& in, std::ostream& err);

// The key file of a service in the profile directory: "connection-key-<service>.txt".
std::string connectionKeyFileName(std::string_view service);

}  // namespace zarn::pairing
