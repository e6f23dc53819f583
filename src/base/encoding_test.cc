#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(EncodingTest, Base64Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = bytesOf(c.plain);
    EXPECT_EQ(base64Encode(plain), c.std);
    EXPECT_EQ(base64UrlEncode(plain), c.url);
    EXPECT_EQ(base64Decode(c.std), plain);
    EXPECT_EQ(base64UrlDecode(c.url), plain);
  }
}

TEST(EncodingTest, AlphabetsDifferInTheLastTwoSymbols) {
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64UrlEncode(b), "-_-_");
  EXPECT_EQ(base64Decode("+/+/"), b);
  EXPECT_EQ(base64UrlDecode("-_-_"), b);
}

TEST(EncodingTest, Base64RoundTripsEveryByteAndLength) {
  Bytes all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<std::uint8_t>(i));
  }
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const Bytes b(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64Decode(base64Encode(b)), b) << n;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(b)), b) << n;
  }
}

TEST(EncodingTest, Base64StdRejectsNonCanonicalText) {
  const char* rejects[] = {
      "Zg",           // padding missing
      "Zg=",          // padding short
      "Zg===",        // too much padding
      "Zm8==",        // padding where a symbol belongs
      "Zh==",         // non-zero bits after the last byte
      "Zm9=",         // same, two-byte group
      "Z===",         // one symbol cannot hold a byte
      "====",         // nothing but padding
      "Zg==Zg==",     // padding inside
      "Zm9v\n",       // white space
      " Zm9v",        // white space
      "Zm9-",         // URL-safe symbol
      "Zm9_",         // URL-safe symbol
      "Zm9\xc3\xa9",  // not ASCII
  };
  for (const char* r : rejects) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(base64Decode(r).has_value());
  }
}

TEST(EncodingTest, Base64UrlRejectsPaddingAndStandardSymbols) {
  const char* rejects[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "Z",      // one symbol cannot hold a byte
      "Zm9vY",  // same after a full group
      "Zh",     // non-zero bits after the last byte
      "+/+/",   // standard symbols
      "Zm9/",   // standard symbol
      "Zm 9",   // white space
  };
  for (const char* r : rejects) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(base64UrlDecode(r).has_value());
  }
}

TEST(EncodingTest, Hex) {
  const Bytes b = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hexEncode(b), "0001abcdefff");
  EXPECT_EQ(hexEncode(Bytes{}), "");
  EXPECT_EQ(hexDecode("0001abcdefff"), b);
  EXPECT_EQ(hexDecode("0001ABCDEFFF"), b);
  EXPECT_EQ(hexDecode("0001AbCdEfFf"), b);
  EXPECT_EQ(hexDecode(""), Bytes{});
  for (const char* r : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(hexDecode(r).has_value());
  }
}

}  // namespace
}  // namespace zarn
