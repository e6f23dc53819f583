/*
 * Writes and parses connection keys: a JSON object with one-letter field names, written compactly,
 * base64url-encoded and preceded by the key prefix. Parsing trims the text, checks its prefix and
 * size, decodes it, reads the first JSON value, checks the size of each field and the relay URL,
 * and returns one generic error for most faults. readConnectionKey takes the text from a file, or
 * else one pasted line, in both cases limited to the read limit.
 */
#include "pairing/connection_key.h"

#include "base/encoding.h"
#include "pairing/first_json_value.h"
#include "platform/files.h"
#include "profile/config.h"
#include "profile/relay_url.h"

namespace zarn::pairing {

namespace {

// Decoded sizes: the seed and grant are base64url, the fingerprint is hex (64 digits for 32
// bytes).
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kFingerprintBytes = 32;
constexpr std::size_t kGrantBytes = 32;

Error invalidKey() { return Error("invalid connection key"); }

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  ab\n", first is 2 and the last non-space is 3, giving substr(2, 2) == "ab"; all-space
  // text gives an empty view.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool decodesTo(std::string_view base64, std::size_t size) {
  std::optional<Bytes> bytes = base64UrlDecode(base64);
  // True only for valid base64url that decodes to exactly `size` bytes.
  return bytes.has_value() && bytes->size() == size;
}

Status fromJson(const json::Value& value, ConnectionKey& key) {
  json::ObjectReader r(value);
  r.field("r", key.relay);
  r.field("p", key.provider);
  r.field("s", key.service);
  r.field("f", key.fingerprint);
  r.field("k", key.seed);
  r.field("a", key.grant);
  // Whether the object is accepted is decided by the reader's status from finish.
  return r.finish();
}

}  // namespace

json::Value toJson(const ConnectionKey& key) {
  json::Value out = json::Value::object();
  out["r"] = key.relay;
  out["p"] = key.provider;
  out["s"] = key.service;
  out["f"] = key.fingerprint;
  out["k"] = key.seed;
  // A key without a grant carries no "a" field.
  json::setUnlessEmpty(out, "a", key.grant);
  return out;
}

std::string connectionKeyText(const ConnectionKey& key) {
  const std::string compact = json::writeCompact(toJson(key));
  return std::string(kConnectionKeyPrefix) + base64UrlEncode(compact.data(), compact.size());
}

Result<ConnectionKey> parseConnectionKey(std::string_view text) {
  text = trimSpace(text);
  // The length limit is checked before decoding, so oversized input is rejected without decoding
  // it.
  if (text.size() < kConnectionKeyPrefix.size() || text.size() > kMaxConnectionKeyBytes ||
      !text.starts_with(kConnectionKeyPrefix)) {
    return invalidKey();
  }
  std::optional<Bytes> raw = base64UrlDecode(text.substr(kConnectionKeyPrefix.size()));
  if (!raw) {
    return invalidKey();
  }
  Result<json::Value> value =
      parseFirstJsonValue(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  ConnectionKey key;
  if (!value.ok() || !fromJson(*value, key).ok()) {
    return invalidKey();
  }
  std::optional<Bytes> fingerprint = hexDecode(key.fingerprint);
  if (!profile::isDeviceName(key.provider) || !profile::isDeviceName(key.service) ||
      !decodesTo(key.seed, kSeedBytes) || !fingerprint || fingerprint->size() != kFingerprintBytes) {
    return invalidKey();
  }
  // A grant is allowed only for the "ssh" service, and this failure gets its own message.
  if (!key.grant.empty() && (!decodesTo(key.grant, kGrantBytes) || key.service != "ssh")) {
    return Error("invalid SSH authorization code");
  }
  // The relay must pass relayURL; its error is returned unchanged.
  ZARN_TRY(profile::relayURL(key.relay));
  return key;
}

Result<ConnectionKey> readConnectionKey(const std::string& path, std::istream& in, std::ostream& err) {
  if (!path.empty()) {
    ZARN_ASSIGN(std::string text, platform::readFilePrefix(path, kConnectionKeyReadLimit));
    return parseConnectionKey(text);
  }
  err << "Paste connection key:\n";
  err.flush();
  std::string line;
  // Reads up to and including the first newline, stopping early at the limit or at end of input;
  // trimming then drops the newline.
  for (char c = 0; line.size() < kConnectionKeyReadLimit && in.get(c);) {
    line.push_back(c);
    if (c == '\n') {
      break;
    }
  }
  return parseConnectionKey(line);
}

std::string connectionKeyFileName(std::string_view service) {
  return "connection-key-" + std::string(service) + ".txt";
}

}  // namespace zarn::pairing
