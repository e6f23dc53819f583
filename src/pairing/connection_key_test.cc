/*
 * Tests the connection key text form from connection_key.h in three ways: a round trip with and
 * without an SSH grant that also pins the exact compact JSON, a table of texts that must parse or
 * fail with a given message, and reading a key from a file or from one pasted line. Each key is
 * built with random fingerprint, seed and grant bytes, so every run checks fresh values. Each
 * table case is derived from one good key by changing a single field or wrapping hand-made JSON.
 */
#include "pairing/connection_key.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "profile/profile_test_support.h"

namespace zarn::pairing {
namespace {

using profile::testing::TempDir;
using profile::testing::writeFile;

// A valid "ssh" key with no grant: 32 random bytes give a 64-character hex fingerprint and a
// 43-character unpadded base64 seed (32 × 8 / 6 = 42.7, rounded up).
ConnectionKey sampleKey() {
  ConnectionKey key;
  key.relay = "https://relay.example/zarn/device-tunnel";
  key.provider = "dev-a";
  key.service = "ssh";
  key.fingerprint = hexEncode(randomBytes(32));
  key.seed = base64UrlEncode(randomBytes(32));
  return key;
}

// A key text around arbitrary JSON, for records the encoder would never write.
std::string rawKey(const std::string& json) { return "zarn1." + base64UrlEncode(json.data(), json.size()); }

// The compact JSON the encoder places after the prefix, for cases that edit the record before
// wrapping it with rawKey.
std::string keyJson(const ConnectionKey& key) { return json::writeCompact(toJson(key)); }

TEST(ConnectionKeyTest, TextFormRoundTripsWithAndWithoutGrant) {
  ConnectionKey key = sampleKey();
  // Runs twice: once with an empty grant, which must be left out of the JSON, and once with a
  // 32-byte grant, which must come last as "a".
  for (std::string grant : {std::string(), base64UrlEncode(randomBytes(32))}) {
    key.grant = grant;
    const std::string text = connectionKeyText(key);
    ASSERT_TRUE(text.starts_with("zarn1."));
    // The JSON sits inside the base64, so an '=' could only come from padding, which the text form
    // never has.
    EXPECT_EQ(text.find('='), std::string::npos);
    Result<ConnectionKey> parsed = parseConnectionKey(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->relay, key.relay);
    EXPECT_EQ(parsed->provider, key.provider);
    EXPECT_EQ(parsed->service, key.service);
    EXPECT_EQ(parsed->fingerprint, key.fingerprint);
    EXPECT_EQ(parsed->seed, key.seed);
    EXPECT_EQ(parsed->grant, grant);
    // The grant key is left out when there is none; the order is fixed.
    std::optional<Bytes> json = base64UrlDecode(std::string_view(text).substr(6));
    ASSERT_TRUE(json);
    // String values here hold no characters JSON would escape, so they are spliced in as they are.
    const std::string expected = "{\"r\":\"" + key.relay + "\",\"p\":\"dev-a\",\"s\":\"ssh\",\"f\":\"" +
                                 key.fingerprint + "\",\"k\":\"" + key.seed + "\"" +
                                 (grant.empty() ? "" : ",\"a\":\"" + grant + "\"") + "}";
    EXPECT_EQ(std::string(json->begin(), json->end()), expected);
  }
}

TEST(ConnectionKeyTest, ParsingTable) {
  const ConnectionKey good = sampleKey();
  const std::string text = connectionKeyText(good);

  // The same record with base64 padding: pick a provider name whose JSON
  // length needs padding, then add it.
  ConnectionKey padded = good;
  std::string paddedText;
  // Base64 pads when the JSON length is not a multiple of 3: remainder 1 leaves two characters of
  // the last group missing ("=="), remainder 2 leaves one ("="). Three names of consecutive
  // lengths give three consecutive JSON lengths, so at least one of them needs padding.
  for (std::string name : {"dev-a", "dev-ab", "dev-abc"}) {
    padded.provider = name;
    const std::string json = keyJson(padded);
    if (json.size() % 3 != 0) {
      paddedText = connectionKeyText(padded) + std::string(json.size() % 3 == 1 ? "==" : "=");
      break;
    }
  }
  ASSERT_FALSE(paddedText.empty());

  // Upper-case hex is still accepted, as the table's "upper-case fingerprint" case expects.
  ConnectionKey upperFingerprint = good;
  for (char& c : upperFingerprint.fingerprint) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A grant on a service other than "ssh", and a grant of 31 bytes, fail with the SSH-specific
  // message rather than the generic one.
  ConnectionKey webGrant = good;
  webGrant.service = "web";
  webGrant.grant = base64UrlEncode(randomBytes(32));
  ConnectionKey shortGrant = good;
  shortGrant.grant = base64UrlEncode(randomBytes(31));
  // Plain HTTP is refused with the relay URL's own error, except for a loopback address such as
  // 127.0.0.1.
  ConnectionKey plainRelay = good;
  plainRelay.relay = "http://relay.example/zarn/device-tunnel";
  ConnectionKey loopbackRelay = good;
  loopbackRelay.relay = "http://127.0.0.1:8080/zarn/device-tunnel";
  ConnectionKey badProvider = good;
  badProvider.provider = "Dev_A";
  ConnectionKey shortSeed = good;
  shortSeed.seed = base64UrlEncode(randomBytes(31));
  ConnectionKey shortFingerprint = good;
  shortFingerprint.fingerprint = hexEncode(randomBytes(31));
  ConnectionKey hexlessFingerprint = good;
  hexlessFingerprint.fingerprint = std::string(64, 'g');

  // size() - 1 is the position of the closing '}', so the extra member lands inside the object.
  std::string extraKey = keyJson(good);
  extraKey.insert(extraKey.size() - 1, ",\"x\":\"1\"");
  std::string numberProvider = keyJson(good);
  // Seven characters are "dev-a" with its quotes, so the provider becomes the JSON number 7.
  numberProvider.replace(numberProvider.find("\"dev-a\""), 7, "7");

  const std::string kInvalid = "invalid connection key";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
  };
  // "too long" makes exactly 4097 bytes, one over kMaxConnectionKeyBytes; 'A' is a valid base64
  // character, so only the length rule can reject it. The "}garbage" case parses because only the
  // first JSON value is read.
  const Case cases[] = {
      {"plain", text, ""},
      {"spaces and trailing line break", "  \t" + text + " \r\n", ""},
      {"padding", paddedText, kInvalid},
      {"other prefix", "zarn2." + text.substr(6), kInvalid},
      {"prefix only", "zarn1.", kInvalid},
      {"empty", "", kInvalid},
      {"too long", text + std::string(4097 - text.size(), 'A'), kInvalid},
      {"not base64", "zarn1.!!!!", kInvalid},
      {"not JSON", rawKey("not json"), kInvalid},
      {"JSON array", rawKey("[]"), kInvalid},
      {"extra JSON key", rawKey(extraKey), kInvalid},
      {"wrong type", rawKey(numberProvider), kInvalid},
      {"bytes after the JSON value are not examined", rawKey(keyJson(good) + "}garbage"), ""},
      {"bad provider name", connectionKeyText(badProvider), kInvalid},
      {"seed of 31 bytes", connectionKeyText(shortSeed), kInvalid},
      {"fingerprint of 31 bytes", connectionKeyText(shortFingerprint), kInvalid},
      {"fingerprint not hex", connectionKeyText(hexlessFingerprint), kInvalid},
      {"upper-case fingerprint", connectionKeyText(upperFingerprint), ""},
      {"grant on web", connectionKeyText(webGrant), "invalid SSH authorization code"},
      {"grant of 31 bytes", connectionKeyText(shortGrant), "invalid SSH authorization code"},
      {"plain HTTP relay", connectionKeyText(plainRelay),
       "relay requires HTTPS; plaintext is limited to loopback tests"},
      {"plain HTTP loopback relay", connectionKeyText(loopbackRelay), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ConnectionKey> parsed = parseConnectionKey(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // from a failed result.
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    } else {
      // ASSERT_FALSE ends the whole test on the first case that wrongly parses, so error() is
      // never read from a successful result.
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(ConnectionKeyTest, ReadsFromFileOrFromOneLineOfInput) {
  TempDir dir;
  const std::string text = connectionKeyText(sampleKey());
  writeFile(dir.file("key.txt"), text + "\n");
  // With a path given, the input stream is never read; it stays empty throughout.
  std::istringstream unused;
  std::ostringstream err;
  Result<ConnectionKey> fromFile = readConnectionKey(dir.file("key.txt"), unused, err);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().message();
  // Reading from a file writes no prompt.
  EXPECT_EQ(err.str(), "");

  Result<ConnectionKey> missing = readConnectionKey(dir.file("missing.txt"), unused, err);
  ASSERT_FALSE(missing.ok());
  // The open error reaches the caller unchanged, including the system's text.
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing.txt") + ": No such file or directory");

  // A file longer than the limit is cut and then fails the length rule.
  writeFile(dir.file("long.txt"), text + std::string(5000, 'A'));
  Result<ConnectionKey> tooLong = readConnectionKey(dir.file("long.txt"), unused, err);
  ASSERT_FALSE(tooLong.ok());
  // The cut read itself succeeds, so the failure is the generic parse message, not a read error.
  EXPECT_EQ(tooLong.error().message(), "invalid connection key");

  // The leading space and the line break are ignored, and only the first line is consumed.
  std::istringstream in(" " + text + "\nsecond line\n");
  Result<ConnectionKey> pasted = readConnectionKey("", in, err);
  ASSERT_TRUE(pasted.ok()) << pasted.error().message();
  EXPECT_EQ(err.str(), "Paste connection key:\n");
  std::string rest;
  std::getline(in, rest);
  // The second line is still in the stream, proving the reader stopped at the first line break.
  EXPECT_EQ(rest, "second line");

  std::istringstream empty;
  // An empty stream yields empty text, which fails as an invalid key rather than as a read error.
  Result<ConnectionKey> nothing = readConnectionKey("", empty, err);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), "invalid connection key");
}

}  // namespace
}  // namespace zarn::pairing
