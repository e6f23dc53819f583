/*
 * Tests the key order of encodeHello, how leniently decodePaired reads, what it refuses, and its
 * exact size limit.
 */
#include "relay/pairing_messages.h"

#include <gtest/gtest.h>

namespace zarn::relay {
namespace {

TEST(HelloTest, CompactKeysInOrderAndTargetOnlyWhenSet) {
  EXPECT_EQ(encodeHello({"accept", "", "ssh"}), R"({"role":"accept","service":"ssh"})");
  EXPECT_EQ(encodeHello({"dial", "provider-1", "ssh"}),
            R"({"role":"dial","target":"provider-1","service":"ssh"})");
}

TEST(PairedTest, DecodesLeniently) {
  struct Case {
    std::string text;
    Paired want;
  };
  const Case cases[] = {
      {R"({"state":"paired","peer":"bob","service":"ssh","sessionId":"s-1"})",
       {"paired", "bob", "ssh", "s-1"}},
      {R"({"state":"waiting"})", {"waiting", "", "", ""}},
      {R"({"state":"paired","extra":{"a":[1,2]},"peer":"p","n":3})", {"paired", "p", "", ""}},
      {R"({"state":null,"peer":"p"})", {"", "p", "", ""}},
      {"  {}  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodePaired(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->state, c.want.state);
    EXPECT_EQ(got->peer, c.want.peer);
    EXPECT_EQ(got->service, c.want.service);
    EXPECT_EQ(got->sessionId, c.want.sessionId);
  }
}

TEST(PairedTest, RefusesWhatIsNotAPairedObject) {
  // A duplicated key and text after the object are refused along with non-objects and non-string
  // fields.
  const std::string refused[] = {
      "",
      "[]",
      "\"paired\"",
      "null",
      R"({"state":1})",
      R"({"state":"paired","peer":["a"]})",
      R"({"sessionId":{}})",
      R"({"state":"paired"} {})",
      R"({"state":"paired","state":"waiting"})",
      R"({"state":"paired")",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodePaired(text).ok());
  }
}

TEST(PairedTest, SizeLimitIsOneKibibyte) {
  const std::string head = R"({"state":"paired","peer":"bob","service":"ssh"})";
  std::string exact = head;
  // Pads with spaces just before the closing brace, so the JSON stays valid and reaches exactly
  // 1024 bytes; one more space goes over the limit.
  exact.insert(exact.size() - 1, std::string(kMaxPairedBytes - head.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxPairedBytes);
  EXPECT_TRUE(decodePaired(exact).ok());
  EXPECT_FALSE(decodePaired(exact + " ").ok());
}

}  // namespace
}  // namespace zarn::relay
